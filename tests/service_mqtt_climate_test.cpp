// The thermostat, the battery guard and the run accounting on MQTT: the real
// kalvenord against the simulator on a pseudo-terminal (its thermal model
// sped up) and Debian's mosquitto on a free port of 127.0.0.1, short
// durations in its configuration. Home Assistant's side is a libmosquitto
// client: the discovery configs, the thermostat's and the accounting's
// topics, and the commands on <prefix>/set/<name>. What reaches the heater
// is read from the simulator's log.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTime>
#include <QtTest>

#include <memory>

#include "protocol/Commands.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/CoreSupport.h"
#include "support/ServiceFixture.h"

namespace {

const QString Prefix = QStringLiteral("kalvenor/heater");
const QString StateTopic = Prefix + QStringLiteral("/state");
const QString ThermostatTopic = Prefix + QStringLiteral("/thermostat");
const QString AccountingTopic = Prefix + QStringLiteral("/accounting");
const QString SensorTopic = QStringLiteral("cabin/temperature");

QString SetTopic(const QString& name)
{
    return Prefix + QStringLiteral("/set/") + name;
}

} // namespace

class ServiceMqttClimateTest : public QObject, MqttServiceFixture {
    Q_OBJECT

private:
    // kalvenord on the simulator and the broker, with config as its
    // configuration file.
    void StartService(const QByteArray& config)
    {
        QVERIFY(WriteConfigFile(config));
        RunService({QStringLiteral("--port"), QString::fromStdString(sim_->SlavePath()), QStringLiteral("--broker"),
                    QStringLiteral("127.0.0.1:%1").arg(broker_->Port()), QStringLiteral("--config"), ConfigPath(),
                    QStringLiteral("--verbose")});
        QVERIFY2(WaitUntil([&] {
            const QJsonObject s = Last(StateTopic);
            return s.value("connected").toBool() && s.value("run-time").isDouble() && !Thermostat().isEmpty();
        }, 15000), "the service did not get ready");
    }

    bool LogShows(const QString& text) const { return ServiceFixture::LogShows(text, 5000); }

    QJsonObject Last(const QString& topic) const
    {
        const std::optional<MqttMessage> last = probe_->Last(topic);
        return last ? JsonOf(last->payload) : QJsonObject();
    }
    QJsonObject Thermostat() const { return Last(ThermostatTopic); }
    QJsonObject Accounting() const { return Last(AccountingTopic); }

    void Thermal(double ambient, double cabin, double scale)
    {
        sim_->SetThermal(true);
        sim_->SetAmbient(ambient);
        sim_->SetCabinTemperature(cabin);
        sim_->SetTimeScale(scale);
    }

    // The discovery config of an entity, as a later client gets it.
    QJsonObject Config(MqttProbe& ha, const QString& key)
    {
        const std::optional<MqttMessage> m = ha.Last(QStringLiteral("homeassistant/%1/config").arg(key));
        return m ? JsonOf(m->payload) : QJsonObject();
    }

private slots:
    void initTestCase()
    {
        if (FindService())
            StartBroker();
    }

    void init() { OpenMqttFixture(Prefix + QStringLiteral("/#")); }

    void cleanup() { CloseMqttFixture(); }

    void cleanupTestCase() { broker_.reset(); }

    // The climate entity, the thermostat's and the guard's sensors, the
    // accounting's totals and the refuelled button, from the configuration.
    void discoveryConfigs()
    {
        StartService("[thermostat]\nmin=8\nmax=28\nstep=0.5\n[fuel]\ntank_litres=40\n");
        MqttProbe ha(broker_->Port());
        QVERIFY(ha.Connect());
        QVERIFY(ha.Subscribe(QStringLiteral("homeassistant/#")));
        QVERIFY(WaitUntil([&] { return !Config(ha, "button/heater/refuelled").isEmpty(); }, 5000));
        Serve(300);

        const QJsonObject climate = Config(ha, QStringLiteral("climate/heater/thermostat"));
        const std::map<QString, QJsonValue> fields{
            {"name", "Thermostat"},
            {"unique_id", "kalvenor_heater_thermostat"},
            {"modes", QJsonArray{"off", "heat"}},
            {"mode_command_topic", SetTopic("thermostat-mode")},
            {"mode_state_topic", ThermostatTopic},
            {"mode_state_template", "{{ value_json.mode }}"},
            {"temperature_command_topic", SetTopic("thermostat-target")},
            {"temperature_state_topic", ThermostatTopic},
            {"temperature_state_template", "{{ value_json.target }}"},
            {"current_temperature_topic", ThermostatTopic},
            {"current_temperature_template", "{{ value_json.current }}"},
            {"action_topic", ThermostatTopic},
            {"action_template", "{{ value_json.action }}"},
            {"min_temp", 8.0},
            {"max_temp", 28.0},
            {"temp_step", 0.5},
            {"temperature_unit", "C"},
            {"json_attributes_topic", ThermostatTopic},
        };
        for (const auto& [key, value] : fields)
            QVERIFY2(climate.value(key) == value,
                     qPrintable(key + QStringLiteral(": ") + QJsonDocument(QJsonArray{climate.value(key)}).toJson()));
        // Its commands need no heater: available with the service.
        QCOMPARE(climate.value("availability").toArray().size(), 1);

        QCOMPARE(Config(ha, "sensor/heater/thermostat_reason").value("value_template").toString(),
                 "{{ value_json.reason[:255] }}");
        QCOMPARE(Config(ha, "sensor/heater/battery_guard").value("value_template").toString(),
                 "{{ value_json.battery.last[:255] }}");

        // The accounting's counts only grow.
        for (const auto& [key, unit] : {std::pair{"hours_kindling", "h"}, std::pair{"hours_burning1", "h"},
                                        std::pair{"hours_burning2", "h"}, std::pair{"hours_blowing", "h"},
                                        std::pair{"run_hours", "h"}, std::pair{"starts", ""},
                                        std::pair{"failed_starts", ""}, std::pair{"fuel_used", "L"}}) {
            const QJsonObject c = Config(ha, QStringLiteral("sensor/heater/") + key);
            QCOMPARE(c.value("state_class").toString(), "total_increasing");
            QCOMPARE(c.value("state_topic").toString(), AccountingTopic);
            QCOMPARE(c.value("unit_of_measurement").toString(), QString::fromLatin1(unit));
        }
        const QJsonObject left = Config(ha, "sensor/heater/fuel_left");
        QCOMPARE(left.value("state_class").toString(), "measurement");
        QCOMPARE(left.value("unit_of_measurement").toString(), "L");
        QCOMPARE(left.value("value_template").toString(), "{{ value_json.fuel_left }}");
        const QJsonObject refuelled = Config(ha, "button/heater/refuelled");
        QCOMPARE(refuelled.value("command_topic").toString(), SetTopic("refuelled"));
        QCOMPARE(refuelled.value("payload_press").toString(), "PRESS");

        // The topics they read, retained.
        QCOMPARE(Thermostat().value("mode").toString(), "off");
        QCOMPARE(Thermostat().value("action").toString(), "off");
        QCOMPARE(Thermostat().value("battery").toObject().value("last").toString(), "none");
        QCOMPARE(Accounting().value("fuel_left").toDouble(), 40.0);
        // Kept by the broker for a client that comes later.
        MqttProbe later(broker_->Port());
        QVERIFY(later.Connect());
        QVERIFY(later.Subscribe(ThermostatTopic));
        QVERIFY(later.Subscribe(AccountingTopic));
        QVERIFY(WaitUntil([&] { return later.Last(ThermostatTopic) && later.Last(AccountingTopic); }, 5000));
        QVERIFY(later.Last(ThermostatTopic)->retained);
        QVERIFY(later.Last(AccountingTopic)->retained);
    }

    void targetCommands_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<double>("target"); // 0: dropped
        QTest::addColumn<QString>("why");
        QTest::newRow("in range") << "thermostat-target" << QByteArray("22") << 22.0 << QString();
        QTest::newRow("as Home Assistant writes it") << "thermostat-target" << QByteArray("21.5") << 21.5 << QString();
        QTest::newRow("above max") << "thermostat-target" << QByteArray("31") << 0.0
                                   << "dropped the command thermostat-target '31': 31 is outside 5..30";
        QTest::newRow("below min") << "thermostat-target" << QByteArray("-3") << 0.0
                                   << "dropped the command thermostat-target '-3': -3 is outside 5..30";
        QTest::newRow("no number") << "thermostat-target" << QByteArray("warm") << 0.0
                                   << "dropped the command thermostat-target 'warm': 'warm' is not a number";
        QTest::newRow("not a number") << "thermostat-target" << QByteArray("nan") << 0.0
                                      << "dropped the command thermostat-target 'nan': 'nan' is not a number";
        // Read as strictly as kalvenorctl reads a number.
        QTest::newRow("exponent") << "thermostat-target" << QByteArray("2e1") << 0.0
                                  << "dropped the command thermostat-target '2e1': '2e1' is not a number";
        QTest::newRow("plus sign") << "thermostat-target" << QByteArray("+21") << 0.0
                                   << "dropped the command thermostat-target '+21': '+21' is not a number";
        QTest::newRow("spaces around") << "thermostat-target" << QByteArray(" 21 ") << 0.0
                                       << "dropped the command thermostat-target ' 21 ': ' 21 ' is not a number";
        QTest::newRow("oversized") << "thermostat-target" << QByteArray(40, '2') << 0.0
                                   << "dropped the command thermostat-target '2222";
        QTest::newRow("unknown mode") << "thermostat-mode" << QByteArray("cool") << 0.0
                                      << "dropped the command thermostat-mode 'cool': 'cool' is neither heat nor off";
        QTest::newRow("refuelled without PRESS") << "refuelled" << QByteArray("yes") << 0.0
                                                 << "dropped the command refuelled 'yes': 'yes' is not PRESS";
    }

    // A target from MQTT within the range is the thermostat's; one outside
    // it, or no number, is dropped with the reason. Nothing reaches the
    // heater either way.
    void targetCommands()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, payload);
        QFETCH(double, target);
        QFETCH(QString, why);
        StartService("[thermostat]\ntarget=20\n");
        QCOMPARE(Thermostat().value("target").toDouble(), 20.0);
        const std::size_t from = sim_->Received().size();
        QVERIFY(probe_->Publish(SetTopic(name), payload));
        if (target > 0) {
            QVERIFY2(WaitUntil([&] { return Thermostat().value("target").toDouble() == target; }, 5000),
                     probe_->Last(ThermostatTopic)->payload.constData());
            QVERIFY(LogShows(QStringLiteral("thermostat target ")));
        } else {
            QVERIFY2(LogShows(why), qPrintable(why));
            QCOMPARE(Thermostat().value("target").toDouble(), 20.0);
            QCOMPARE(Thermostat().value("mode").toString(), "off");
            // Said on the diagnostics as the last error too (at most every
            // 5 s).
            QVERIFY(WaitUntil([&] { return Last(Prefix + "/diagnostics").value("last_error").toString().startsWith(why); },
                              8000));
        }
        for (std::size_t i = from; i < sim_->Received().size(); ++i)
            QVERIFY(sim_->Received()[i].code != Start && sim_->Received()[i].code != Stop);
    }

    // The timers' entities: the next start (a timestamp), the last
    // automatic start, frost protection's switch and number, commanded
    // through the same requests as the socket's.
    void timersEntities()
    {
        StartService("");
        MqttProbe ha(broker_->Port());
        QVERIFY(ha.Connect());
        QVERIFY(ha.Subscribe(QStringLiteral("homeassistant/#")));
        QVERIFY(WaitUntil([&] { return !Config(ha, "number/heater/frost_below").isEmpty(); }, 5000));
        const QString timersTopic = Prefix + QStringLiteral("/timers");
        const QJsonObject next = Config(ha, "sensor/heater/next_start");
        QCOMPARE(next.value("device_class").toString(), "timestamp");
        QCOMPARE(next.value("state_topic").toString(), timersTopic);
        QCOMPARE(next.value("value_template").toString(), "{{ value_json.next_start or None }}");
        QCOMPARE(Config(ha, "sensor/heater/last_automatic_start").value("value_template").toString(),
                 "{{ value_json.last_start.result }}");
        QCOMPARE(Config(ha, "sensor/heater/last_automatic_start_reason").value("state_topic").toString(), timersTopic);
        const QJsonObject frost = Config(ha, "switch/heater/frost_protection");
        QCOMPARE(frost.value("command_topic").toString(), SetTopic("frost"));
        QCOMPARE(frost.value("payload_on").toString(), "ON");
        const QJsonObject below = Config(ha, "number/heater/frost_below");
        QCOMPARE(below.value("command_topic").toString(), SetTopic("frost-below"));
        QCOMPARE(below.value("device_class").toString(), "temperature");

        const auto timers = [&] { return Last(timersTopic); };
        QVERIFY(WaitUntil([&] { return !timers().isEmpty(); }, 5000));
        QVERIFY(timers().value("next_start").isNull());
        QCOMPARE(timers().value("last_start").toObject().value("result").toString(), "none");
        QCOMPARE(timers().value("frost").toObject().value("on").toBool(), false);
        QVERIFY(probe_->Publish(SetTopic("frost-below"), "4"));
        QVERIFY(WaitUntil([&] { return timers().value("frost").toObject().value("below").toDouble() == 4.0; }, 5000));
        QVERIFY(probe_->Publish(SetTopic("frost"), "ON"));
        QVERIFY(WaitUntil([&] { return timers().value("frost").toObject().value("on").toBool(); }, 5000));
        QVERIFY(LogShows(QStringLiteral("frost protection on, below 4 °C")));
        QVERIFY(probe_->Publish(SetTopic("frost"), "OFF"));
        QVERIFY(WaitUntil([&] { return !timers().value("frost").toObject().value("on").toBool(); }, 5000));
    }

    // [safety] interlock_topic: ON stops a run at once and refuses a start.
    void interlockTopicStopsARun()
    {
        StartService("[safety]\ninterlock_topic=van/co\n");
        QVERIFY(probe_->Publish(QStringLiteral("van/co"), "OFF"));
        QVERIFY(probe_->Publish(SetTopic("heater"), "start"));
        QVERIFY(WaitUntil([&] { return Count(Start) == 1; }, 10000));
        QVERIFY(probe_->Publish(QStringLiteral("van/co"), "ON"));
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 10000), "the interlock did not stop the heater");
        QVERIFY(LogShows(QStringLiteral("interlock stops the heater: the interlock is active (mqtt)")));
        QVERIFY(WaitUntil([&] { return Last(Prefix + QStringLiteral("/timers")).value("interlock").toObject()
                                           .value("active").toBool(); }, 5000));

        // Kept over a restart with nothing more on the topic: a start is
        // refused until the topic says OFF.
        EndProcess(*service_);
        Log();
        service_.reset();
        QVERIFY(WaitUntil([&] { return sim_->Mode() == 0; }, 60000));
        const qsizetype answered = Log().count(QStringLiteral("state {\"cabin_fan\":\"constantly\""));
        StartService("[safety]\ninterlock_topic=van/co\n");
        QVERIFY(LogShows(QStringLiteral("the interlock is active (mqtt), as it was when the service stopped")));
        // The retained state is the last service's: ready once this one has read the heater.
        QVERIFY(WaitUntil([&] { return Log().count(QStringLiteral("state {\"cabin_fan\":\"constantly\"")) > answered; }, 15000));
        QVERIFY(probe_->Publish(SetTopic("heater"), "start"));
        QVERIFY(LogShows(QStringLiteral("refused start from MQTT: the interlock is active (mqtt)")));
        QCOMPARE(Count(Start), 1);
        QVERIFY(probe_->Publish(QStringLiteral("van/co"), "OFF"));
        QVERIFY(LogShows(QStringLiteral("interlock clear from mqtt")));
        QVERIFY(probe_->Publish(SetTopic("heater"), "start"));
        QVERIFY2(WaitUntil([&] { return Count(Start) == 2; }, 10000), "the heater did not start once the interlock was clear");
    }


    // Heat from MQTT: the heater starts while the cabin is cold, the cabin
    // warms, the heater stops above the band and starts again once it has
    // cooled; the climate's action follows.
    void heatFromMqtt()
    {
        Thermal(5, 12, 60);
        StartService("[thermostat]\nhysteresis=1\nmin_run=0s\nmin_pause=0s\ntarget=20\n");
        QCOMPARE(Count(Start), 0);
        QVERIFY(probe_->Publish(SetTopic("thermostat-mode"), "heat"));
        QVERIFY2(WaitUntil([&] { return Count(Start) == 1; }, 10000), "the thermostat did not start the heater");
        QVERIFY(WaitUntil([&] { return Thermostat().value("action").toString() == u"heating"; }, 5000));
        QCOMPARE(Thermostat().value("mode").toString(), "heat");
        QVERIFY(Thermostat().value("current").isDouble());
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 60000), "the thermostat did not stop the heater");
        QVERIFY(LogShows(QStringLiteral("is above 21 °C (target 20 °C + 1 °C)")));
        QVERIFY(WaitUntil([&] { return Thermostat().value("action").toString() == u"idle"; }, 10000));
        QVERIFY(Thermostat().value("current").toDouble() > 21.0);
        QVERIFY2(WaitUntil([&] { return Count(Start) == 2; }, 60000), "the thermostat did not start again");
        QVERIFY(LogShows(QStringLiteral("is below 19 °C (target 20 °C - 1 °C)")));
        // A run that ended: its counts at once on the accounting topic.
        QVERIFY(WaitUntil([&] { return Accounting().value("starts").toInt() >= 1; }, 5000));
        QVERIFY(Accounting().value("run_hours").toDouble() > 0);

        QVERIFY(probe_->Publish(SetTopic("thermostat-mode"), "off"));
        QVERIFY(WaitUntil([&] { return Thermostat().value("mode").toString() == u"off"; }, 5000));
        QVERIFY(WaitUntil([&] { return Count(Stop) == 2; }, 10000));
    }

    // source=mqtt: a retained reading (of unknown age) is not taken; one
    // reading starts the heater, and with nothing after it the reading gets
    // older than sensor_max_age: the heater stops and the reason says why.
    void staleSensorStops()
    {
        QVERIFY(probe_->Publish(SensorTopic, "15", true));
        StartService("[thermostat]\nsource=mqtt\nsensor_topic=cabin/temperature\nsensor_max_age=2s\n"
                    "min_run=0s\nmin_pause=0s\ntarget=20\n");
        QVERIFY(LogShows(QStringLiteral("ignored the retained sensor reading '15' on cabin/temperature")));
        QVERIFY(probe_->Publish(SetTopic("thermostat-mode"), "heat"));
        QVERIFY(WaitUntil([&] { return Thermostat().value("condition").toString() == u"sensor_stale"; }, 5000));
        Serve(1500);
        QCOMPARE(Count(Start), 0);

        QVERIFY(probe_->Publish(SensorTopic, "15"));
        QVERIFY2(WaitUntil([&] { return Count(Start) == 1; }, 5000), "the sensor's reading did not start the heater");
        QVERIFY(WaitUntil([&] { return Thermostat().value("current").toDouble() == 15.0; }, 3000));
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 10000), "a stale reading did not stop the heater");
        QVERIFY(WaitUntil([&] { return Thermostat().value("condition").toString() == u"sensor_stale"; }, 5000));
        const QString reason = Thermostat().value("reason").toString();
        QVERIFY2(reason.contains(QStringLiteral("more than sensor_max_age")) && reason.contains(QStringLiteral("stopped the heater")),
                 qPrintable(reason));
        QVERIFY(Thermostat().value("current").isNull());
        QVERIFY(LogShows(QStringLiteral("thermostat stops the heater: sensor stale: ")));
    }

    // Fuel burnt shows on the accounting topic when the run ends; the
    // refuelled button fills the tank again.
    void refuelledResetsFuelLeft()
    {
        StartService("[fuel]\ntank_litres=40\nml_per_stroke=10\n");
        QCOMPARE(Accounting().value("fuel_left").toDouble(), 40.0);
        QVERIFY(probe_->Publish(SetTopic("heater"), "start"));
        QVERIFY(WaitUntil([&] { return Last(StateTopic).value("mode").toInt() == 1; }, 5000));
        Serve(6000);
        QVERIFY(probe_->Publish(SetTopic("heater"), "stop"));
        QVERIFY2(WaitUntil([&] { return Accounting().value("fuel_left").toDouble() < 40.0; }, 10000),
                 probe_->Last(AccountingTopic)->payload.constData());
        QVERIFY(Accounting().value("litres").toDouble() > 0);
        QCOMPARE(Accounting().value("starts").toInt(), 1);
        QVERIFY(probe_->Publish(SetTopic("refuelled"), "PRESS"));
        QVERIFY(WaitUntil([&] { return Accounting().value("fuel_left").toDouble() == 40.0; }, 5000));
        QVERIFY(LogShows(QStringLiteral("refuelled")));
        // What was burnt in all is kept.
        QVERIFY(Accounting().value("litres").toDouble() > 0);
    }

    // A configured interlock topic that has sent nothing, or nothing for
    // longer than interlock_max_age, keeps the thermostat from starting the
    // heater, with the reason; a message clears the way.
    void quietInterlockBlocksAutomaticStarts()
    {
        Thermal(5, 12, 60);
        StartService("[thermostat]\nhysteresis=1\nmin_run=0s\nmin_pause=0s\ntarget=20\n"
                     "[safety]\ninterlock_topic=van/co\ninterlock_max_age=3s\n");
        QVERIFY(probe_->Publish(SetTopic("thermostat-mode"), "heat"));
        QVERIFY(LogShows(QStringLiteral("the interlock (van/co) has sent nothing yet")));
        Serve(2000);
        QCOMPARE(Count(Start), 0);
        QVERIFY(probe_->Publish(QStringLiteral("van/co"), "OFF"));
        QVERIFY2(WaitUntil([&] { return Count(Start) == 1; }, 10000), "the thermostat did not start the heater");
        QVERIFY2(WaitUntil([&] { return Count(Stop) == 1; }, 60000), "the thermostat did not stop the heater");
        // Nothing more on the topic: when the cabin has cooled, the start
        // waits for it.
        QVERIFY2(WaitUntil([&] { return Log().contains(QStringLiteral("the interlock (van/co) is stale")); }, 90000),
                 "no start was refused for the quiet interlock");
        QCOMPARE(Count(Start), 1);
        QVERIFY(probe_->Publish(QStringLiteral("van/co"), "OFF"));
        QVERIFY2(WaitUntil([&] { return Count(Start) == 2; }, 10000), "the thermostat did not start once the interlock spoke");
    }

    // A timer added on the socket gets a switch of its own in Home
    // Assistant, commanded through the same timer request; removed, its
    // switch goes.
    void timerSwitch()
    {
        StartService("");
        LineClient client;
        QVERIFY(client.Connect(socket_));
        // Hours away, so that it does not start during the test.
        const QString at = QTime::currentTime().addSecs(6 * 3600).toString(QStringLiteral("HH:mm"));
        const QJsonObject added = client.Ask(QStringLiteral(R"({"request":"timer","action":"add","days":"daily","at":"%1","for":"30min"})")
                                                 .arg(at).toUtf8());
        QVERIFY2(!added.contains("error"), added.value("error").toString().toUtf8().constData());
        MqttProbe ha(broker_->Port());
        QVERIFY(ha.Connect());
        QVERIFY(ha.Subscribe(QStringLiteral("homeassistant/#")));
        QVERIFY(WaitUntil([&] { return !Config(ha, "switch/heater/timer_1").isEmpty(); }, 5000));
        const QJsonObject sw = Config(ha, "switch/heater/timer_1");
        QCOMPARE(sw.value("command_topic").toString(), SetTopic("timer-1"));
        QCOMPARE(sw.value("state_topic").toString(), Prefix + QStringLiteral("/timers"));
        const auto on = [&] {
            const QJsonArray list = Last(Prefix + QStringLiteral("/timers")).value("timers").toArray();
            return list.size() == 1 && list[0].toObject().value("id").toInt() == 1 ? list[0].toObject().value("on")
                                                                                   : QJsonValue();
        };
        QVERIFY(WaitUntil([&] { return on() == QJsonValue(true); }, 5000));
        QVERIFY(probe_->Publish(SetTopic("timer-1"), "OFF"));
        QVERIFY(WaitUntil([&] { return on() == QJsonValue(false); }, 5000));
        const QJsonArray listed = client.Ask(R"({"request":"timer"})").value("timers").toObject().value("timers").toArray();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].toObject().value("on").toBool(), false);
        QVERIFY(probe_->Publish(SetTopic("timer-1"), "ON"));
        QVERIFY(WaitUntil([&] { return on() == QJsonValue(true); }, 5000));
        QVERIFY(!client.Ask(R"({"request":"timer","action":"remove","id":1})").contains("error"));
        QVERIFY2(WaitUntil([&] {
                     const std::optional<MqttMessage> m = ha.Last(QStringLiteral("homeassistant/switch/heater/timer_1/config"));
                     return m && m->payload.isEmpty();
                 }, 5000),
                 "the removed timer's switch is still configured");
    }
};

QTEST_GUILESS_MAIN(ServiceMqttClimateTest)
#include "service_mqtt_climate_test.moc"
