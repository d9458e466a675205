// kalvenord as it runs: the real binary, started with QProcess, against
// the simulator on a real pseudo-terminal and Debian's mosquitto on a free
// port of 127.0.0.1 (a configuration of its own, in a temporary folder).
// Topics are read and written with libmosquitto; what reaches the heater is
// read from the simulator's log.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <map>
#include <memory>
#include <set>

#include "kalvenor/Version.h"

#include "link/UucpLock.h"
#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/CoreSupport.h"
#include "support/LineClient.h"
#include "support/ServiceFixture.h"

namespace {

// The length is passed explicitly because a string_view need not end in a null character; the
// settings' and actuators' names come from the tables as such views.
QString Text(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The service's topics carry its id, and StartService passes none, so "heater" here is the id it
// takes by default. A test that sets another id, as configFileAndOptions does with van, cannot use
// these constants. Prefix has to stay above the three topics built from it: constants of one
// source file are initialized in the order they are written.
const QString Prefix = QStringLiteral("kalvenor/heater");
const QString StateTopic = Prefix + QStringLiteral("/state");
const QString AvailabilityTopic = Prefix + QStringLiteral("/availability");
const QString DiagnosticsTopic = Prefix + QStringLiteral("/diagnostics");

// The name is the hyphenated one of the tables: "fuel-kindling" gives
// kalvenor/heater/set/fuel-kindling. Discovery topics spell the same setting with underscores.
QString SetTopic(const QString& name)
{
    return Prefix + QStringLiteral("/set/") + name;
}

// The keys Home Assistant's MQTT documentation lists for each component
// (the ones shared by all, and each component's own). A discovery config
// may use these and nothing else.
const QStringList CommonKeys{"availability",          "availability_mode",     "availability_template",
                             "availability_topic",    "device",                "enabled_by_default",
                             "encoding",              "entity_category",       "entity_picture",
                             "icon",                  "json_attributes_template", "json_attributes_topic",
                             "name",                  "object_id",             "origin",
                             "payload_available",     "payload_not_available", "qos",
                             "unique_id"};
// Looked up by the first part of a discovery key: "sensor/heater/mode" is checked against the list
// under "sensor". A component missing here fails discoveryConfigs before its keys are looked at.
const std::map<QString, QStringList> ComponentKeys{
    {"sensor", {"state_topic", "value_template", "device_class", "unit_of_measurement", "state_class", "expire_after",
                "force_update", "last_reset_value_template", "options", "suggested_display_precision"}},
    {"binary_sensor", {"state_topic", "value_template", "device_class", "payload_on", "payload_off", "expire_after",
                       "force_update", "off_delay"}},
    {"switch", {"state_topic", "value_template", "command_topic", "command_template", "device_class", "payload_on",
                "payload_off", "state_on", "state_off", "optimistic", "retain"}},
    {"number", {"state_topic", "value_template", "command_topic", "command_template", "device_class", "min", "max",
                "step", "mode", "unit_of_measurement", "optimistic", "retain", "payload_reset"}},
    {"select", {"state_topic", "value_template", "command_topic", "command_template", "options", "optimistic",
                "retain"}},
    {"button", {"command_topic", "command_template", "device_class", "payload_press", "retain"}},
    {"climate", {"action_template", "action_topic", "current_temperature_template", "current_temperature_topic",
                 "max_temp", "min_temp", "modes", "mode_command_template", "mode_command_topic",
                 "mode_state_template", "mode_state_topic", "optimistic", "precision", "retain", "temp_step",
                 "temperature_command_template", "temperature_command_topic", "temperature_state_template",
                 "temperature_state_topic", "temperature_unit"}},
};
// Nothing the heater reports names its maker or its firmware; the service's
// version is the origin's.
const QStringList DeviceKeys{"identifiers", "name", "model"};

// The entities that stay available while the heater does not answer: the
// service's own.
const QStringList ServiceEntities{"binary_sensor/heater/connected",   "sensor/heater/link_answered",
                                  "sensor/heater/link_unanswered",    "sensor/heater/link_retries",
                                  "sensor/heater/link_damaged",       "sensor/heater/last_error",
                                  "sensor/heater/serial_port"};

// The thermostat's and the run accounting's: on topics of their own,
// available with the service (service_mqtt_climate_test looks at them).
const std::map<QString, QString> AutomationEntities{
    {"climate/heater/thermostat", "Thermostat"},
    {"sensor/heater/thermostat_reason", "Thermostat reason"},
    {"sensor/heater/battery_guard", "Battery guard"},
    {"sensor/heater/hours_kindling", "Hours kindling"},
    {"sensor/heater/hours_burning1", "Hours burning 1"},
    {"sensor/heater/hours_burning2", "Hours burning 2"},
    {"sensor/heater/hours_blowing", "Hours blowing"},
    {"sensor/heater/run_hours", "Run hours"},
    {"sensor/heater/starts", "Starts"},
    {"sensor/heater/failed_starts", "Failed starts"},
    {"sensor/heater/fuel_used", "Fuel used"},
    {"button/heater/refuelled", "Refuelled"},
    {"sensor/heater/next_start", "Next start"},
    {"sensor/heater/last_automatic_start", "Last automatic start"},
    {"sensor/heater/last_automatic_start_reason", "Last automatic start reason"},
    {"switch/heater/frost_protection", "Frost protection"},
    {"number/heater/frost_below", "Frost protection below"},
};

// The heater's values in the state object (all but connected).
QStringList HeaterValueKeys(bool withActuators)
{
    // The key connected is left out because it stays a plain true or false when the heater is
    // lost, while each key in this list has to turn null. lostHeaterIsNull adds one for it when it
    // counts the keys.
    QStringList keys{"mode", "mode_text", "voltage", "temperature", "cabin_fan"};
    for (const auto& s : SettingTable)
        keys << QString::fromUtf8(s.name.data(), qsizetype(s.name.size()));
    // The state object holds the actuators' keys only when their tests are exposed in the
    // configuration, so the caller has to pass what it configured.
    if (withActuators)
        for (const auto& a : ActuatorTable)
            keys << QString::fromUtf8(a.name.data(), qsizetype(a.name.size()));
    return keys;
}

// The poll's reads: what the heater gets when nobody commands anything.
bool IsPoll(std::uint8_t code)
{
    // The settings' read codes are deliberately not in here: they follow a write, so CommandsSince
    // still lists them and a test that expects silence has to allow for them, as OnlyMarkersSince
    // does.
    return code == ReadMode || code == ReadVoltage || code == ReadTemperature;
}

} // namespace

// A test sets up the simulator, starts the service with StartService and waits for WaitReady. It
// then notes how many commands the simulator has received, publishes to a set topic, and compares
// what arrived after that position with what the state topic says. The broker outlives the single
// tests; init() and cleanup() open and close the rest around each of them. QObject has to be the
// first base, since moc demands it.
class ServiceMqttTest : public QObject, MqttServiceFixture {
    Q_OBJECT

private:
    // Starts kalvenord on the simulator and the broker; config is the
    // text of a configuration file (none when empty).
    void StartService(const QStringList& extra = {}, const QByteArray& config = {})
    {
        // The port is given on the command line, which wins over the configuration file; a test
        // can therefore write another port into the file and still reach the simulator.
        QStringList args{QStringLiteral("--port"), QString::fromStdString(sim_->SlavePath()), QStringLiteral("--broker"),
                         QStringLiteral("127.0.0.1:%1").arg(broker_->Port()), QStringLiteral("--verbose")};
        // Always a file of our own: never the system's.
        args << QStringLiteral("--config") << ConfigFile(config);
        // The extra options come last, after a complete command line, so a test adds what it
        // needs, such as --id van, without repeating the rest.
        RunService(args + extra);
    }

    // Also writes a file for an empty text, which stands for a configuration that sets nothing.
    QString ConfigFile(const QByteArray& text)
    {
        // QVERIFY does not fit in here: on failure it returns without a value, which a function
        // returning a QString cannot do. So a file that cannot be written ends the whole run.
        if (!WriteConfigFile(text))
            qFatal("cannot write %s", qPrintable(ConfigPath()));
        return ConfigPath();
    }

    // Waits a while for every text to show in the log.
    bool LogShows(const QStringList& texts)
    {
        // The log is fetched anew on each turn, and the texts may stand in any order and on
        // different lines. A text logged before the step under test counts too, so it has to be
        // one that only this step can cause.
        return WaitUntil([&] {
            const QString log = Log();
            for (const QString& t : texts)
                if (!log.contains(t))
                    return false;
            return true;
        }, 5000);
    }

    // Before the first state message this is an empty object, whose missing connected reads as
    // false. A test waiting for connected to go false therefore waits for WaitReady first, or asks
    // whether the key is there at all.
    QJsonObject State() const
    {
        const std::optional<MqttMessage> last = probe_->Last(StateTopic);
        return last ? JsonOf(last->payload) : QJsonObject();
    }

    // The condition is asked about the newest state on each turn, so a state that held for a
    // moment and was replaced between two turns can be missed. Wait for values that last.
    bool WaitState(const std::function<bool(const QJsonObject&)>& holds, int timeoutMs)
    {
        return WaitUntil([&] { return holds(State()); }, timeoutMs);
    }

    // A connected heater, its settings read.
    bool WaitReady(int timeoutMs = 10000)
    {
        // The run time stands for the settings as a whole. isDouble() is needed because a null or
        // missing value would pass through toInt() as 0 and look like a reading.
        return WaitState(
            [](const QJsonObject& s) { return s.value("connected").toBool() && s.value("run-time").isDouble(); },
            timeoutMs);
    }

    // The position is the number of commands received earlier: with 12 received before a step,
    // from is 12 and the result starts at the thirteenth. The list is fetched once, so both
    // iterators belong to the same copy, and a position past the end gives an empty result.
    std::vector<ReceivedCommand> ReceivedSince(std::size_t from) const
    {
        const auto all = sim_->Received();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    // Commands other than the poll's, from the simulator's log position on.
    QStringList CommandsSince(std::size_t from) const
    {
        // The order of arrival and repeated commands are kept, so a test can compare the whole
        // list, its first entry or the positions of two frames.
        QStringList list;
        for (const ReceivedCommand& c : ReceivedSince(from))
            if (!IsPoll(c.code))
                list << CommandText(c.code, c.parameter);
        return list;
    }

    // A harmless command whose frame shows that everything published before
    // it has been handled: the service takes commands in order.
    bool Marker(std::size_t from)
    {
        // The last setting of the table is written with its smallest value, which the service's
        // range check lets through. A test using this should not send that same frame itself after
        // from, or the wait would end on its own command instead of the marker.
        const SettingInfo& s = SettingTable[SettingCount - 1];
        const QString expected = CommandText(s.setCode, static_cast<std::uint8_t>(s.min));
        if (!probe_->Publish(SetTopic(Text(s.name)), QByteArray::number(s.min)))
            return false;
        // Ten seconds rather than one or two, because the marker waits its turn behind everything
        // published before it; junkFloodLogsOnce puts 2,000 commands in front.
        return WaitUntil([&] { return CommandsSince(from).contains(expected); }, 10000);
    }

    // Since from, nothing but markers and the read-backs that follow a
    // setting's write (a read-back may still be under way from before).
    bool OnlyMarkersSince(std::size_t from) const
    {
        // Has to name the same setting and value as Marker(), otherwise the marker's own frame
        // would count as a forbidden one.
        const SettingInfo& marker = SettingTable[SettingCount - 1];
        QStringList allowed{CommandText(marker.setCode, static_cast<std::uint8_t>(marker.min)), CommandText(PreRead),
                            CommandText(CabinFanSetting.readCode)};
        // The read-back after a write goes through the settings, not just the one written, so the
        // read code of each is allowed.
        for (const auto& s : SettingTable)
            allowed << CommandText(s.readCode);
        for (const QString& c : CommandsSince(from))
            if (!allowed.contains(c)) {
                // QVERIFY in the caller would report only that the result was false; this line
                // tells which frame was sent.
                qWarning("sent: %s", qPrintable(c));
                return false;
            }
        return true;
    }

    // Looks in each folder a lock may be written to and gives the first file found, or an empty
    // string when there is none. sigtermPublishesOffline relies on both answers: a path while the
    // service runs, nothing once it has ended.
    QString LockFile() const
    {
        const std::string lock = UucpLockName(sim_->SlavePath());
        for (const auto& folder : LockFolders.write)
            if (QFile::exists(QString::fromStdString(folder + "/" + lock)))
                return QString::fromStdString(folder + "/" + lock);
        return {};
    }

private slots:
    void initTestCase()
    {
        // Runs once before the first test. Without the binary there is nothing to test, so the
        // broker is not started either.
        if (FindService())
            StartBroker();
    }

    // Qt Test calls this before each test function and again for each row of its data, so every
    // row has a fresh start. The probe listens below kalvenor/heater only; tests that look at
    // discovery topics connect a client of their own.
    void init()
    {
        if (!OpenMqttFixture(Prefix + QStringLiteral("/#")))
            return;
        // Timings long enough that the simulated heater does not go on to its next mode by itself
        // while a test looks at the one it set or commanded.
        sim_->SetModeTimings(600000, 600000, 600000);
    }

    // Called after a failed test as well. A failing QVERIFY leaves the test function at once, so
    // the closing has to stand here and not at the end of each test.
    void cleanup() { CloseMqttFixture(); }

    // The broker goes last, once no test needs it; between tests it stays up.
    void cleanupTestCase() { broker_.reset(); }

    void usage_data()
    {
        // The exit status tells the kinds apart: 0 for an answer such as the help, 2 for a wrong
        // word or configuration value, 1 when the words are right but a serial port is missing.
        // The message is looked for in the error output when the status is not 0, and at the start
        // of the normal output when it is.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("help") << QStringList{"--help"} << 0 << QString();
        QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << "unknown option '--colour'";
        // Where each word ends, and which of several is told: the first.
        QTest::newRow("help first") << QStringList{"--help", "--colour"} << 0 << QString();
        QTest::newRow("version") << QStringList{"--version"} << 0 << "kalvenord " KALVENOR_VERSION "\n";
        QTest::newRow("version first") << QStringList{"--version", "--colour"} << 0 << "kalvenord " KALVENOR_VERSION "\n";
        // The mirror of the row "help first": the words are taken from left to right and the first
        // that decides ends the reading. With --colour in front the result is 2, with --help in
        // front it is 0.
        QTest::newRow("unknown option first") << QStringList{"--colour", "--help"} << 2 << "unknown option '--colour'";
        QTest::newRow("a word") << QStringList{"heater"} << 2 << "unknown option 'heater'";
        QTest::newRow("--") << QStringList{"--", "--verbose"} << 2 << "unknown option '--'";
        // Nothing after the equals sign counts as a missing value. The unknown --colour behind it
        // goes unmentioned, since the first error is the one told.
        QTest::newRow("empty value") << QStringList{"--port=", "--colour"} << 2 << "--port needs a value";
        // A flag takes no value, so the word is reported whole, with =yes, as an option that does
        // not exist.
        QTest::newRow("flag with a value") << QStringList{"--verbose=yes"} << 2 << "unknown option '--verbose=yes'";
        // Here the value is missing because --id is the last word.
        QTest::newRow("value missing") << QStringList{"--verbose", "--id"} << 2 << "--id needs a value";
        // TCP ports end at 65535, so 99999 is a number but not a port.
        QTest::newRow("bad broker port") << QStringList{"--broker", "localhost:99999"} << 2 << "--broker needs";
        // A slash separates the levels of an MQTT topic: with the id a/b the state would land on
        // kalvenor/a/b/state, one level deeper than subscribers expect.
        QTest::newRow("bad id") << QStringList{"--id", "a/b"} << 2 << "the id must be";
        QTest::newRow("missing config") << QStringList{"--config", "/nonexistent/kalvenord.conf"} << 2 << "cannot read";
        // EMPTY, like BAD and LIST in the rows after it, is a placeholder that usage() replaces
        // with the path of a file it writes.
        QTest::newRow("no port") << QStringList{"--broker", "127.0.0.1:1", "--config", "EMPTY"} << 1 << "no serial port";
        QTest::newRow("bad config value") << QStringList{"--config", "BAD"} << 2 << "expose_actuator_tests must be";
        // An unquoted comma makes a list of the value: an error naming the
        // key, not a silent empty user (an anonymous connection).
        QTest::newRow("list value") << QStringList{"--config", "LIST"} << 2 << "[mqtt] user is a list";
    }

    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        // The files are written here and not in usage_data(), which Qt Test runs before init() has
        // opened the fixture. The loop changes the row's own copy of the arguments.
        for (QString& a : args)
            if (a == u"EMPTY")
                a = ConfigFile({});
            else if (a == u"BAD")
                a = ConfigFile("[heater]\nexpose_actuator_tests=maybe\n");
            else if (a == u"LIST")
                a = ConfigFile("[mqtt]\nuser=a,b\n");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A port set in the environment of whoever runs the tests would fill in the missing one,
        // and the row "no port" would not end with status 1.
        env.remove(QStringLiteral("KALVENOR_PORT"));
        // Points the search for a user's configuration at the fixture's folder, so that a real one
        // on this machine does not change the result.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folders_->ConfigHome());
        process.setProcessEnvironment(env);
        process.start(bin_, args);
        // Also catches a wrong command line that is accepted: the service would then keep running
        // and the wait would end without its exit.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), status);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        // Help prints the usage, --version one line.
        if (status == 0)
            QVERIFY(QString::fromUtf8(process.readAllStandardOutput())
                        .startsWith(message.isEmpty() ? QStringLiteral("Usage: kalvenord") : message));
        else
            QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY(sim_->Received().empty());
    }

    void discoveryConfigs_data()
    {
        QTest::addColumn<bool>("expose");
        QTest::newRow("actuator tests not exposed") << false;
        QTest::newRow("actuator tests exposed") << true;
    }

    void discoveryConfigs()
    {
        QFETCH(bool, expose);
        // Without exposing, the configuration file is empty, which tests the default and not an
        // explicit false.
        StartService({}, expose ? QByteArray("[heater]\nexpose_actuator_tests=true\n") : QByteArray());
        QVERIFY(WaitReady());

        // A client that comes later gets them from the broker: retained.
        MqttProbe ha(broker_->Port());
        QVERIFY(ha.Connect());
        // Subscribes after the service is ready. A broker marks as retained what it hands to a new
        // subscription from its store, so the check of that flag below proves the configs were
        // stored and not merely seen passing by.
        QVERIFY(ha.Subscribe(QStringLiteral("homeassistant/#")));
        // Maps each discovery key to the name the entity must carry. The text null demands a JSON
        // null, and an empty string accepts any name that is not empty.
        std::map<QString, QString> expected{
            {"sensor/heater/mode", "Mode"},
            {"sensor/heater/voltage", "Voltage"},
            {"sensor/heater/temperature", "Temperature"},
            {"binary_sensor/heater/connected", "Heater connected"},
            {"switch/heater/heater", "null"}, // the device's own entity: the device's name
            {"select/heater/cabin_fan", "Cabin fan"},
            {"button/heater/write_config", "Write config to heater"},
            {"button/heater/restore_factory", "Restore factory settings"},
            {"sensor/heater/link_answered", "Answers in the last minute"},
            {"sensor/heater/link_unanswered", "Unanswered in the last minute"},
            {"sensor/heater/link_retries", "Retries in the last minute"},
            {"sensor/heater/link_damaged", "Damaged blocks in the last minute"},
            {"sensor/heater/last_error", "Last error"},
            {"sensor/heater/serial_port", "Serial port"},
        };
        // Discovery keys use underscores: fuel-kindling becomes number/heater/fuel_kindling. The
        // names are left open here; the one of the run time is checked further down.
        for (const auto& s : SettingTable)
            expected[QStringLiteral("number/heater/") + Text(s.name).replace(u'-', u'_')] = QString();
        // When not exposed, the switches are simply not expected, and the comparison of the key
        // sets further down fails if one turns up.
        if (expose)
            for (const auto& a : ActuatorTable)
                expected[QStringLiteral("switch/heater/") + Text(a.name).replace(u'-', u'_') + QStringLiteral("_test")] =
                    QString();
        expected.insert(AutomationEntities.begin(), AutomationEntities.end());
        QVERIFY(WaitUntil([&] { return ha.Messages().size() >= expected.size(); }, 5000));
        // The wait ends as soon as enough messages are there; these 300 ms let a surplus one
        // arrive, which would otherwise go unnoticed.
        Serve(300);

        std::set<QString> topics, uniqueIds;
        for (const MqttMessage& m : ha.Messages()) {
            QVERIFY2(m.retained, qPrintable(m.topic));
            QVERIFY2(m.topic.startsWith("homeassistant/") && m.topic.endsWith("/config"), qPrintable(m.topic));
            // Cuts the 14 characters of "homeassistant/" and the 7 of "/config":
            // homeassistant/sensor/heater/mode/config leaves sensor/heater/mode.
            const QString key = m.topic.mid(14).chopped(7);
            topics.insert(key);
            const QString component = key.section(u'/', 0, 0);
            const QJsonObject c = JsonOf(m.payload);
            QVERIFY2(!c.isEmpty(), qPrintable(m.topic));

            // Only documented keys.
            QVERIFY(ComponentKeys.count(component));
            for (const QString& k : c.keys())
                QVERIFY2(CommonKeys.contains(k) || ComponentKeys.at(component).contains(k),
                         qPrintable(m.topic + ": " + k));
            // What every entity has.
            QVERIFY(c.value("unique_id").toString().startsWith("kalvenor_heater_"));
            uniqueIds.insert(c.value("unique_id").toString());
            if (expected.at(key) == u"null") {
                QVERIFY2(c.contains("name") && c.value("name").isNull(), qPrintable(key));
            } else {
                QVERIFY(!c.value("name").toString().isEmpty());
                if (!expected.at(key).isEmpty())
                    QCOMPARE(c.value("name").toString(), expected.at(key));
            }
            const QJsonObject device = c.value("device").toObject();
            // Equal counts together with the loop below mean exactly these keys. A maker or
            // firmware version added to the device would make the count differ.
            QCOMPARE(device.keys().size(), DeviceKeys.size());
            for (const QString& k : DeviceKeys)
                QVERIFY2(device.contains(k), qPrintable(k));
            QCOMPARE(device.value("identifiers").toArray(), QJsonArray{"kalvenor_heater"});
            QCOMPARE(device.value("model").toString(), "Calidor");
            QCOMPARE(c.value("origin").toObject(),
                     (QJsonObject{{"name", "kalvenord"}, {"sw_version", KALVENOR_VERSION}}));

            // Available with the service; the heater's entities also only
            // while the heater answers.
            const QJsonArray availability = c.value("availability").toArray();
            // The order of the entries matters to the checks below: the service's own availability
            // comes first, the heater's second.
            QVERIFY2(!availability.isEmpty(), qPrintable(key));
            const QJsonObject service = availability.at(0).toObject();
            QCOMPARE(service.value("topic").toString(), AvailabilityTopic);
            QCOMPARE(service.value("payload_available").toString(), "online");
            QCOMPARE(service.value("payload_not_available").toString(), "offline");
            // These entities have one availability and state topics of their own, so the checks of
            // topics, categories and components below do not apply to them. Keys, name, device and
            // origin have been checked by now.
            if (AutomationEntities.count(key)) {
                QCOMPARE(availability.size(), 1);
                continue;
            }
            if (ServiceEntities.contains(key)) {
                QCOMPARE(availability.size(), 1);
            } else {
                QCOMPARE(availability.size(), 2);
                // With "all" an entity is available only while both entries say online. Both are
                // needed: the state message is retained and may still say connected after the
                // service has gone, while the service stays online when the heater falls silent.
                QCOMPARE(c.value("availability_mode").toString(), "all");
                const QJsonObject heater = availability.at(1).toObject();
                QCOMPARE(heater.value("topic").toString(), StateTopic);
                QCOMPARE(heater.value("value_template").toString(),
                         "{{ 'online' if value_json.connected else 'offline' }}");
                QCOMPARE(heater.value("payload_available").toString(), "online");
                QCOMPARE(heater.value("payload_not_available").toString(), "offline");
            }
            // A button has no state to show, so it has neither a state topic nor a template.
            if (component != u"button") {
                // Of the service's entities, connected alone is read from the state topic; the
                // link counts, the last error and the serial port come from the diagnostics.
                QCOMPARE(c.value("state_topic").toString(),
                         key.startsWith("sensor/heater/link_") || key == u"sensor/heater/last_error"
                                 || key == u"sensor/heater/serial_port"
                             ? DiagnosticsTopic
                             : StateTopic);
                QVERIFY(c.value("value_template").toString().contains("value_json"));
            }
            if (ServiceEntities.contains(key))
                QCOMPARE(c.value("entity_category").toString(), "diagnostic");
            // Everything that is not a sensor of either kind can be commanded, and each command
            // has to go below the topic the service listens on.
            if (component != u"sensor" && component != u"binary_sensor")
                QVERIFY(c.value("command_topic").toString().startsWith(Prefix + "/set/"));

            // Each component's own.
            if (key == u"sensor/heater/mode") {
                // Never a text Home Assistant does not expect.
                QCOMPARE(c.value("device_class").toString(), "enum");
                QCOMPARE(c.value("options").toArray(),
                         (QJsonArray{"STOP", "KINDLING", "BURNING 1", "BURNING 2", "BLOWING"}));
                QVERIFY(c.value("value_template").toString().contains("else None"));
            } else if (key == u"sensor/heater/voltage") {
                QCOMPARE(c.value("device_class").toString(), "voltage");
                QCOMPARE(c.value("unit_of_measurement").toString(), "V");
                QCOMPARE(c.value("suggested_display_precision").toInt(-1), 2);
            } else if (key == u"sensor/heater/temperature") {
                QCOMPARE(c.value("device_class").toString(), "temperature");
                QCOMPARE(c.value("unit_of_measurement").toString(), QStringLiteral("\u00b0C"));
            } else if (component == u"binary_sensor") {
                QCOMPARE(c.value("device_class").toString(), "connectivity");
            } else if (key.startsWith("sensor/heater/link_")) {
                QCOMPARE(c.value("state_class").toString(), "measurement");
                // The 19 characters cut are "sensor/heater/link_", so sensor/heater/link_retries
                // must read value_json.retries. The entity's name thus has to match a key of the
                // diagnostics object.
                QCOMPARE(c.value("value_template").toString(), "{{ value_json." + key.mid(19) + " }}");
            } else if (key == u"sensor/heater/last_error") {
                QCOMPARE(c.value("value_template").toString(), "{{ value_json.last_error }}");
                QCOMPARE(c.value("json_attributes_topic").toString(), DiagnosticsTopic);
                QVERIFY(c.value("json_attributes_template").toString().contains("value_json.last_error_at"));
            } else if (key == u"sensor/heater/serial_port") {
                QCOMPARE(c.value("value_template").toString(), "{{ value_json.port }}");
            } else if (key == u"switch/heater/heater") {
                // The words sent are those the service accepts for the heater. The payload on is
                // refused there, as a row of badInputSendsNothing shows.
                QCOMPARE(c.value("payload_on").toString(), "start");
                QCOMPARE(c.value("payload_off").toString(), "stop");
                QCOMPARE(c.value("command_topic").toString(), SetTopic("heater"));
            } else if (component == u"switch") {
                QCOMPARE(c.value("payload_on").toString(), "on");
                QCOMPARE(c.value("entity_category").toString(), "config");
            } else if (component == u"number") {
                // The last level of the command topic is the setting's name with its hyphens, the
                // form SettingByName is asked for. Looking it up from the topic also shows that
                // the command would reach an existing setting.
                const QString name = c.value("command_topic").toString().section(u'/', -1);
                const SettingInfo* s = SettingByName(name.toStdString());
                QVERIFY2(s, qPrintable(name));
                // A fuel pump period in milliseconds, sent in the heater's
                // hundredths of a second, its frequency alongside.
                const int scale = s->kind == SettingKind::FuelPeriod ? 10 : 1;
                // With a scale of 10, the range 10..100 of fuel-kindling is shown as 100..1000 ms
                // in steps of 10. The other kinds are shown as they are sent, in steps of 1.
                QCOMPARE(c.value("min").toInt(), s->min * scale);
                QCOMPARE(c.value("max").toInt(), s->max * scale);
                QCOMPARE(c.value("step").toInt(), scale);
                QCOMPARE(c.value("mode").toString(), "box");
                QVERIFY(c.value("value_template").toString().contains(name));
                QCOMPARE(c.value("entity_category").toString(), "config");
                switch (s->kind) {
                case SettingKind::FuelPeriod:
                    QCOMPARE(c.value("unit_of_measurement").toString(), "ms");
                    QCOMPARE(c.value("device_class").toString(), "duration");
                    // The heater's 40 is shown as 400 ms. The null of a lost heater has to be
                    // passed on as None, since multiplying it would make the template fail. The
                    // name stands in brackets and quotes because after a dot its hyphen would be
                    // read as a minus.
                    QCOMPARE(c.value("value_template").toString(),
                             QStringLiteral("{{ value_json['%1'] * 10 if value_json['%1'] is not none else None }}").arg(name));
                    // The way back: 400 / 10 is 40.0 in a template, and the final int makes it 40.
                    // Without that the service would get a number with a decimal point, and it
                    // takes whole numbers only.
                    QCOMPARE(c.value("command_template").toString(), "{{ (value / 10) | round | int }}");
                    QCOMPARE(c.value("json_attributes_topic").toString(), StateTopic);
                    // With the period in hundredths of a second, 100 divided by it is the
                    // frequency: a period of 40 is 0.4 s, or 2.5 Hz.
                    QVERIFY(c.value("json_attributes_template").toString().contains("'frequency_hz': ((100 / value_json['" + name));
                    break;
                case SettingKind::RunTime:
                    QCOMPARE(c.value("unit_of_measurement").toString(), "min");
                    QCOMPARE(c.value("name").toString(), "Time to WORK (above 90: constantly)");
                    QCOMPARE(c.value("json_attributes_topic").toString(), StateTopic);
                    QVERIFY(c.value("json_attributes_template").toString().contains("'constantly_above': 90"));
                    // The minutes are sent as shown, so a template that recalculates them would be
                    // wrong here; the same holds for the turbine's level below, which has no unit
                    // either.
                    QVERIFY(!c.contains("command_template"));
                    break;
                case SettingKind::TurbineLevel:
                    QVERIFY(!c.contains("unit_of_measurement"));
                    QVERIFY(!c.contains("command_template"));
                    break;
                }
            } else if (component == u"select") {
                // The options are sent as they stand, so they have to be the very words the
                // cabin-fan command accepts.
                QCOMPARE(c.value("options").toArray(), (QJsonArray{"constantly", "above-50"}));
                QCOMPARE(c.value("command_topic").toString(), SetTopic("cabin-fan"));
            } else if (component == u"button") {
                QCOMPARE(c.value("entity_category").toString(), "config");
                // The payload the service insists on for a button: badInputSendsNothing sends yes
                // to restore-factory and sees it dropped.
                QCOMPARE(c.value("payload_press").toString(), "PRESS");
            }
        }
        std::set<QString> wanted;
        for (const auto& [k, v] : expected)
            wanted.insert(k);
        // Comparing the sets finds both a missing entity and one too many.
        QCOMPARE(topics, wanted);
        // As many different ids as entities means that no two share one; Home Assistant would
        // accept just one of a pair.
        QCOMPARE(uniqueIds.size(), wanted.size());
        QCOMPARE(probe_->Last(AvailabilityTopic)->payload, QByteArray("online"));

        // Home Assistant restarted: discovery and state come again.
        ha.Clear();
        // Emptied so that a state found afterwards is one published in answer to the status
        // message and not the one from before.
        probe_->Clear();
        QVERIFY(ha.Publish(QStringLiteral("homeassistant/status"), "online"));
        QVERIFY(WaitUntil([&] { return ha.Messages().size() >= wanted.size() && probe_->Last(StateTopic); }, 5000));
        for (const MqttMessage& m : ha.Messages())
            QVERIFY2(!m.retained, qPrintable(m.topic)); // live, to a subscriber
    }

    void stateFollowsHeater()
    {
        sim_->SetMode(2);
        // The raw reading 148 has to come out as 13.18 V, and the 22 set further down as 2.6 V.
        // The two are not in proportion (22 x 13.18 / 148 would be about 1.96), so together they
        // check more of the conversion than a plain factor.
        sim_->SetVoltage(148);
        sim_->SetTemperature(30);
        StartService();
        QVERIFY(WaitReady());
        const QJsonObject s = State();
        QCOMPARE(s.value("mode").toInt(), 2);
        QCOMPARE(s.value("mode_text").toString(), "BURNING 1");
        QCOMPARE(s.value("voltage").toDouble(), 13.18);
        QCOMPARE(s.value("temperature").toInt(), 30);
        // The simulator files its settings under the code that sets them, so that code serves as
        // the key for comparing each with the state.
        for (const auto& st : SettingTable)
            QCOMPARE(s.value(Text(st.name)).toInt(), int(sim_->Setting(st.setCode)));
        QCOMPARE(s.value("cabin_fan").toString(), "constantly");
        QVERIFY(probe_->Last(StateTopic)->retained == false); // live, to a subscriber
        // Written compact with its keys in alphabetical order, byte for byte
        // as Qt writes the same object.
        const QByteArray payload = probe_->Last(StateTopic)->payload;
        QCOMPARE(payload, QJsonDocument(JsonOf(payload)).toJson(QJsonDocument::Compact));

        // Readings follow within one rotation (three seconds).
        sim_->SetTemperature(41);
        // Both readings are waited for in one condition, so the test needs a state that holds the
        // two new values together.
        sim_->SetVoltage(22);
        QVERIFY(WaitState([](const QJsonObject& s) { return s.value("temperature").toInt() == 41 && s.value("voltage").toDouble() == 2.6; }, 5000));

        // Silenced: false after the three tries of the next poll (a tick a
        // second, 3 x 300 ms), not at the end of a longer sequence.
        sim_->SetSilent(true);
        const std::size_t silencedAt = sim_->Received().size();
        QVERIFY(WaitState([](const QJsonObject& s) { return !s.value("connected").toBool(); }, 10000));
        // One read tried three times makes three frames. Six leaves room for as many again, while
        // working through a whole list of unanswered reads would go beyond it.
        QVERIFY(sim_->Received().size() - silencedAt <= 6);
        // And true again once it answers.
        sim_->SetSilent(false);
        QVERIFY(WaitReady(20000));
    }

    void lostHeaterIsNull_data()
    {
        // The word chooses how the heater is lost: silent uses SetSilent, limit sets the number of
        // answers to 0. Each has its own way back in the test, false for the one and -1 for the
        // other.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("expose");
        QTest::newRow("silent") << "silent" << false;
        QTest::newRow("silent, actuator tests exposed") << "silent" << true;
        QTest::newRow("answers no more") << "limit" << false;
    }

    void lostHeaterIsNull()
    {
        QFETCH(QString, how);
        QFETCH(bool, expose);
        sim_->SetMode(2);
        StartService({}, expose ? QByteArray("[heater]\nexpose_actuator_tests=true\n") : QByteArray());
        QVERIFY(WaitReady());
        const QStringList keys = HeaterValueKeys(expose);
        // Makes sure the values were there before the loss; otherwise a null that had been there
        // from the start would pass for one caused by it.
        for (const QString& k : keys)
            QVERIFY2(!State().value(k).isNull(), qPrintable(k));

        if (how == u"silent")
            sim_->SetSilent(true);
        else
            sim_->SetAnswerLimit(0);
        // Asks for the key as well, because an object without connected would also read as not
        // connected.
        QVERIFY(WaitState([](const QJsonObject& s) { return s.contains("connected") && !s.value("connected").toBool(); },
                          10000));
        // Nothing it reported before stands: every value null, every key
        // still there. The heater's entities go unavailable on connected.
        const QJsonObject lost = State();
        for (const QString& k : keys)
            QVERIFY2(lost.contains(k) && lost.value(k).isNull(), qPrintable(k));
        // The one more is connected. Any further key would be a value that outlived the heater
        // without being in the list.
        QCOMPARE(lost.keys().size(), keys.size() + 1);
        // Also for whoever comes later, while the service stays online.
        MqttProbe later(broker_->Port());
        QVERIFY(later.Connect());
        QVERIFY(later.Subscribe(Prefix + QStringLiteral("/#")));
        // Both messages have to be in before the lines below take them apart, since a message that
        // has not arrived gives an empty optional.
        QVERIFY(WaitUntil([&] { return later.Last(StateTopic) && later.Last(AvailabilityTopic); }, 5000));
        QCOMPARE(JsonOf(later.Last(StateTopic)->payload), lost);
        QCOMPARE(later.Last(AvailabilityTopic)->payload, QByteArray("online"));

        // Back: its values again.
        if (how == u"silent")
            sim_->SetSilent(false);
        else
            sim_->SetAnswerLimit(-1);
        // Waiting for the run time again shows that the settings were read anew and not just
        // connected set back.
        QVERIFY(WaitReady(20000));
        QCOMPARE(State().value("mode").toInt(), 2);
        QCOMPARE(State().value("mode_text").toString(), "BURNING 1");
    }

    // The panel's mode locks hold on MQTT too: while the heater burns a
    // locked command is refused without reaching it, logged with the
    // reason and kept as the last error; what the panel allows goes out.
    void modeLocks_data()
    {
        // The modes are the heater's numbers: 1 kindling, 3 burning 2, 4 blowing. A row with a
        // frame expects exactly that command on the wire; one without expects a refusal.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("frame"); // empty: refused
        // Taken from the table by position, so the row follows the table if the name changes.
        const ActuatorInfo& plug = ActuatorTable[0];
        QTest::newRow("plug on while burning") << 3 << Text(plug.name) << QByteArray("on") << QString();
        QTest::newRow("turbine kindling while burning") << 3 << QStringLiteral("turbine-kindling") << QByteArray("5")
                                                        << QString();
        QTest::newRow("write config while kindling") << 1 << QStringLiteral("write-config") << QByteArray("PRESS")
                                                     << QString();
        QTest::newRow("start while blowing") << 4 << QStringLiteral("heater") << QByteArray("start") << QString();
        // This row and the next guard the other side: a lock that refused everything while the
        // heater burns would pass the refusals above but fail here.
        QTest::newRow("fuel while burning") << 3 << QStringLiteral("fuel-burning2") << QByteArray("30")
                                            << CommandText(SetFuelBurning2, 30);
        QTest::newRow("stop while burning") << 3 << QStringLiteral("heater") << QByteArray("stop")
                                            << CommandText(Stop, 0);
    }

    void modeLocks()
    {
        QFETCH(int, mode);
        QFETCH(QString, name);
        QFETCH(QByteArray, payload);
        QFETCH(QString, frame);
        sim_->SetModeTimings(600000, 600000, 600000);
        sim_->SetMode(static_cast<std::uint8_t>(mode));
        // Exposed in each row, so that the plug is refused because of the mode. Unexposed it would
        // be dropped earlier, for another reason.
        StartService({}, QByteArray("[heater]\nexpose_actuator_tests=true\n"));
        QVERIFY(WaitReady());
        // The service decides by the mode it has read, so the command must wait until that mode
        // shows. The default of -1 keeps a missing value from being taken for mode 0.
        QVERIFY(WaitState([&](const QJsonObject& s) { return s.value("mode").toInt(-1) == mode; }, 10000));
        const std::size_t from = sim_->Received().size();
        QVERIFY(probe_->Publish(SetTopic(name), payload));
        if (!frame.isEmpty()) {
            QVERIFY(WaitUntil([&] { return CommandsSince(from).contains(frame); }, 10000));
            return;
        }
        // Between the two pieces stands the command, which differs from row to row, so they are
        // looked for separately.
        QVERIFY(LogShows({QStringLiteral("refused "), QStringLiteral(" from MQTT: the heater is")}));
        const auto diagnostics = [&] {
            const auto last = probe_->Last(DiagnosticsTopic);
            return last ? JsonOf(last->payload) : QJsonObject();
        };
        // Diagnostics are published at most every 5 s, so the error may show in the log well
        // before it shows here.
        QVERIFY(WaitUntil([&] { return diagnostics().value("last_error").toString().startsWith("refused "); }, 10000));
        // Polls only: nothing of the command reached the heater.
        QTest::qWait(500);
        // No marker is used in this test: its own frame and the read-backs after it would show up
        // in the list, which has to be empty. The wait above takes its place.
        QVERIFY2(CommandsSince(from).isEmpty(), qPrintable(CommandsSince(from).join(u' ')));
    }

    void diagnostics()
    {
        // The simulator will hold at most 50, while the service accepts up to 100. Asking for 60
        // below therefore passes the service's check and comes back as 50.
        sim_->SetSettingRange(SetFuelKindling, 0, 50);
        StartService();
        QVERIFY(WaitReady());
        const auto diagnostics = [&] {
            const auto last = probe_->Last(DiagnosticsTopic);
            return last ? JsonOf(last->payload) : QJsonObject();
        };
        // The port, the polls answered, nothing wrong yet.
        QVERIFY(WaitUntil([&] { return diagnostics().value("answered").toInt() > 0; }, 10000));
        QJsonObject d = diagnostics();
        QCOMPARE(d.value("port").toString(), QString::fromStdString(sim_->SlavePath()));
        // With the default of -1 a missing key fails; plain toInt() would turn it into the 0 that
        // is expected.
        QCOMPARE(d.value("unanswered").toInt(-1), 0);
        QCOMPARE(d.value("damaged").toInt(-1), 0);
        QVERIFY(d.value("last_error").isNull());
        QVERIFY(d.value("last_error_at").isNull());
        QCOMPARE(QStringList(d.keys()),
                 (QStringList{"answered", "damaged", "last_error", "last_error_at", "port", "retries", "unanswered"}));

        // Spoilt replies, each one followed by a good one: damaged blocks
        // and the transmissions again, every transaction answered.
        for (int i = 0; i < 3; ++i) {
            // The spoilt reply is followed by a good one for the repeated request. Three pairs
            // thus give three damaged blocks and three retries, and no request uses up its tries,
            // so unanswered stays 0.
            sim_->PushScript({FrameAction::BadChecksum, 0});
            sim_->PushScript({FrameAction::Normal, 0});
        }
        QVERIFY(WaitUntil([&] { return diagnostics().value("damaged").toInt() >= 3; }, 15000));
        QVERIFY(diagnostics().value("retries").toInt() >= 3);
        QCOMPARE(diagnostics().value("unanswered").toInt(-1), 0);

        // The heater holding another value than asked: the last error, with
        // its time.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        QVERIFY(probe_->Publish(SetTopic("fuel-kindling"), "60"));
        QVERIFY(WaitUntil([&] { return diagnostics().value("last_error").toString().contains("asked 60, the heater holds 50"); },
                          15000));
        const QDateTime at = QDateTime::fromString(diagnostics().value("last_error_at").toString(), Qt::ISODate);
        QVERIFY(at.isValid());
        QVERIFY(at >= before && at <= QDateTime::currentDateTimeUtc().addSecs(1));
        // A command dropped is one too.
        QVERIFY(probe_->Publish(SetTopic("boost"), "1"));
        QVERIFY(WaitUntil([&] { return diagnostics().value("last_error").toString().contains("boost"); }, 15000));

        // Retained, for whoever comes later.
        MqttProbe later(broker_->Port());
        QVERIFY(later.Connect());
        QVERIFY(later.Subscribe(DiagnosticsTopic));
        QVERIFY(WaitUntil([&] { return later.Last(DiagnosticsTopic).has_value(); }, 5000));
        QVERIFY(later.Last(DiagnosticsTopic)->retained);

        // Published on change, but never more often than every 5 s.
        const std::vector<MqttMessage> sent = probe_->On(DiagnosticsTopic);
        // Three messages give at least two gaps to measure. The changes made above, from the first
        // counts to the two errors, are what causes them.
        QVERIFY(sent.size() >= 3);
        // Measured by arrival at the probe, so 200 ms of the 5 s are given away to delays on the
        // way.
        for (std::size_t i = 1; i < sent.size(); ++i)
            QVERIFY2(sent[i].time - sent[i - 1].time >= std::chrono::milliseconds(4800),
                     qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    sent[i].time - sent[i - 1].time)
                                                    .count())));

        // Lost: the transactions left unanswered count; the diagnostics
        // stay available.
        sim_->SetSilent(true);
        QVERIFY(WaitUntil([&] { return diagnostics().value("unanswered").toInt() >= 1; }, 15000));
    }

    void statusFlood()
    {
        StartService();
        QVERIFY(WaitReady());
        MqttProbe ha(broker_->Port());
        QVERIFY(ha.Connect());
        // This filter takes in the configs but not homeassistant/status, so the status messages
        // this client sends do not come back to it and spoil the count.
        QVERIFY(ha.Subscribe(QStringLiteral("homeassistant/+/+/+/config")));
        QVERIFY(WaitUntil([&] { return ha.Messages().size() >= 20; }, 5000));
        // The number of configs is not written down here: the wait asks for a good part of them,
        // and this half second lets the rest arrive before they are counted.
        Serve(500);
        const std::size_t retained = ha.Messages().size();
        ha.Clear();

        // Fifty at once: the configs once at once and once more when the
        // 10 s are up, however many came in between. (Live, the removals of
        // the actuator test switches and of the fuel left, without
        // tank_litres, come too.)
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 50; ++i)
            QVERIFY(ha.Publish(QStringLiteral("homeassistant/status"), "online"));
        QVERIFY(WaitUntil([&] { return ha.Messages().size() >= retained; }, 3000));
        QVERIFY(clock.elapsed() < 3000);
        // The removals come on top of the retained count, so the wait above can end before the
        // round is complete.
        Serve(1000);
        const std::size_t configs = ha.Messages().size();
        // A removal is an empty message that a connected client sees pass but the broker does not
        // keep. So a live round is longer than the first count by one for each actuator and one
        // for the fuel left.
        QCOMPARE(configs, retained + ActuatorCount + 1);
        QVERIFY(WaitUntil([&] { return ha.Messages().size() >= 2 * configs; }, 15000));
        const qint64 second = clock.elapsed();
        // Nine seconds instead of ten, to leave room for the clock having started before the first
        // round went out.
        QVERIFY2(second >= 9000, qPrintable(QString::number(second)));
        Serve(2000);
        // Exactly two rounds for fifty status messages; a third would have begun to arrive in the
        // two seconds before.
        QCOMPARE(ha.Messages().size(), 2 * configs);

        // After a quiet period, the next comes at once again.
        Serve(9000);
        ha.Clear();
        clock.restart();
        QVERIFY(ha.Publish(QStringLiteral("homeassistant/status"), "online"));
        QVERIFY(WaitUntil([&] { return ha.Messages().size() >= configs; }, 3000));
        QVERIFY(clock.elapsed() < 3000);
    }

    void setNumber_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("answer");
        // For fuel-kindling with 10..100 the first row asks 99 and expects 98, the second asks 10
        // and gets 10. Asking one less than the maximum keeps the value within the service's
        // range, so that it is the heater that changes it.
        for (const auto& s : SettingTable) {
            // The heater holds at most max - 2: asking max - 1 gets that.
            QTest::addRow("%s answers less", s.name.data()) << Text(s.name) << s.max - 1 << s.max - 2;
            QTest::addRow("%s as asked", s.name.data()) << Text(s.name) << s.min << s.min;
        }
    }

    void setNumber()
    {
        QFETCH(QString, name);
        QFETCH(int, asked);
        QFETCH(int, answer);
        const SettingInfo* s = SettingByName(name.toStdString());
        // Set before the service starts, so the settings it reads first already come from a heater
        // with this limit.
        sim_->SetSettingRange(s->setCode, 0, static_cast<std::uint8_t>(s->max - 2));
        StartService();
        QVERIFY(WaitReady());
        const std::size_t from = sim_->Received().size();
        QVERIFY(probe_->Publish(SetTopic(name), QByteArray::number(asked)));
        const QString frame = CommandText(s->setCode, static_cast<std::uint8_t>(asked));
        QVERIFY(WaitUntil([&] { return CommandsSince(from).contains(frame); }, 5000));
        // The state has to show what the heater reads back, not what was asked: 98 after a request
        // for 99.
        QVERIFY(WaitState([&](const QJsonObject& st) { return st.value(name).toInt() == answer; }, 5000));
        QCOMPARE(int(sim_->Setting(s->setCode)), answer);
        // The set, then the settings read again.
        const QStringList sent = CommandsSince(from);
        // The write comes before any read-back. A read sent first would show the old value and say
        // nothing about the new one.
        QCOMPARE(sent.first(), frame);
        QVERIFY(sent.contains(CommandText(PreRead)));
        if (answer != asked)
            QVERIFY(LogShows({QStringLiteral("asked %1, the heater holds %2").arg(asked).arg(answer)}));
    }

    void commands_data()
    {
        // The code and parameter make the frame that must reach the heater; the key and value are
        // what the state has to show afterwards. An empty key, as for write-config, means the
        // state has nothing to show for it.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("parameter");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("start") << "heater" << QByteArray("start") << int(Start) << 0 << "mode" << "1";
        QTest::newRow("stop") << "heater" << QByteArray("stop") << int(Stop) << 0 << "mode" << "4";
        // The words stand for two parameters, 255 for above-50 and 0 for constantly.
        QTest::newRow("cabin fan above 50") << "cabin-fan" << QByteArray("above-50") << int(SetCabinFanMode) << 255
                                            << "cabin_fan" << "above-50";
        QTest::newRow("cabin fan constantly") << "cabin-fan" << QByteArray("constantly") << int(SetCabinFanMode) << 0
                                              << "cabin_fan" << "constantly";
        QTest::newRow("write config") << "write-config" << QByteArray("PRESS") << int(WriteConfig) << 0 << "" << "";
        QTest::newRow("restore factory") << "restore-factory" << QByteArray("PRESS") << int(RestoreFactory) << 0
                                         << "fuel-kindling" << QString::number(HeaterSim::FactorySetting(SetFuelKindling));
    }

    void commands()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, payload);
        QFETCH(int, code);
        QFETCH(int, parameter);
        QFETCH(QString, key);
        QFETCH(QString, value);
        // Running for stop; the other cabin fan mode; settings off factory.
        sim_->SetMode(payload == "stop" ? 2 : 0);
        // Starts from the opposite of what will be asked, so that the state can only match because
        // the command worked.
        sim_->SetSetting(SetCabinFanMode, payload == "constantly" ? 255 : 0);
        // 77 serves two rows: restoring has to replace it with the factory value, and write-config
        // has to carry it into the permanent settings.
        sim_->SetSetting(SetFuelKindling, 77);
        StartService();
        QVERIFY(WaitReady());
        const std::size_t from = sim_->Received().size();
        QVERIFY(probe_->Publish(SetTopic(name), payload));
        const QString frame = CommandText(static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(parameter));
        QVERIFY(WaitUntil([&] { return CommandsSince(from).contains(frame); }, 10000));
        // Both sides are compared as text, which lets one column hold numbers and words: mode 1
        // becomes "1", the cabin fan is "above-50" as it stands.
        if (!key.isEmpty())
            QVERIFY2(WaitState([&](const QJsonObject& s) { return s.value(key).toVariant().toString() == value; }, 10000),
                     qPrintable(QJsonDocument(State()).toJson()));
        if (code == WriteConfig) {
            // Every setting as the heater held it (read first, as
            // kalvenorctl write-config does), then stored.
            QVERIFY(WaitUntil([&] { return sim_->PermanentSetting(SetFuelKindling) == 77; }, 10000));
            const QStringList sent = CommandsSince(from);
            const qsizetype written = sent.indexOf(CommandText(SetFuelKindling, 77));
            // indexOf gives -1 for a frame that was not sent. The first half catches that for the
            // setting, and the second fails by itself if the store command is missing, as no
            // position is below -1.
            QVERIFY2(written >= 0 && written < sent.indexOf(CommandText(WriteConfig, 0)), qPrintable(sent.join(u' ')));
        }
    }

    void actuatorsOnlyWhenExposed_data()
    {
        QTest::addColumn<bool>("expose");
        QTest::newRow("not exposed") << false;
        QTest::newRow("exposed") << true;
    }

    void actuatorsOnlyWhenExposed()
    {
        QFETCH(bool, expose);
        // Written yes here and true in the other tests, so both spellings of the switch are tried.
        StartService({}, expose ? QByteArray("[heater]\nexpose_actuator_tests=yes\n") : QByteArray());
        QVERIFY(WaitReady());
        for (const auto& a : ActuatorTable) {
            const std::size_t from = sim_->Received().size();
            QVERIFY(probe_->Publish(SetTopic(Text(a.name)), "on"));
            QVERIFY(probe_->Publish(SetTopic(Text(a.name)), "off"));
            if (expose) {
                const QStringList both{CommandText(a.onCode), CommandText(a.offCode)};
                // Equal to the two commands and nothing else: on first, off second, and no
                // settings read after them.
                QVERIFY(WaitUntil([&] { return CommandsSince(from) == both; }, 5000));
                QVERIFY(WaitState([&](const QJsonObject& s) { return s.value(Text(a.name)).toString() == "off"; }, 5000));
            } else {
                // Silence cannot be waited for. Once the marker's frame has arrived, the two
                // commands published before it have been dealt with.
                QVERIFY(Marker(from));
                QVERIFY(OnlyMarkersSince(from));
                QVERIFY(LogShows({QStringLiteral("dropped the command %1 'on': actuator tests are not exposed").arg(Text(a.name))}));
                // Without exposing, the key is absent, not null as it is for a lost heater.
                QVERIFY(!State().contains(Text(a.name)));
            }
        }
    }

    void badInputSendsNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("why");
        QTest::newRow("unknown name") << "boost" << QByteArray("1") << "unknown command";
        // One step beyond the range at the top, as -1 in the next row is at the bottom; the limits
        // named in the log have to be the setting's own.
        QTest::newRow("above the range") << "fuel-kindling" << QByteArray("101") << "outside 10..100";
        QTest::newRow("below the range") << "turbine-burning1" << QByteArray("-1") << "outside 0..10";
        QTest::newRow("not a number") << "run-time" << QByteArray("sixty") << "not a whole number";
        QTest::newRow("a fraction") << "run-time" << QByteArray("12.5") << "not a whole number";
        QTest::newRow("empty") << "heater" << QByteArray() << "empty payload";
        // The log names the size here, not the 4096 characters.
        QTest::newRow("oversized") << "heater" << QByteArray(4096, 's') << "payload of 4096 bytes";
        QTest::newRow("heater word") << "heater" << QByteArray("on") << "neither start nor stop";
        QTest::newRow("cabin fan word") << "cabin-fan" << QByteArray("fast") << "neither above-50 nor constantly";
        QTest::newRow("button payload") << "restore-factory" << QByteArray("yes") << "is not PRESS";
        // Numbers read as strictly as kalvenorctl reads them.
        QTest::newRow("exponent") << "fuel-kindling" << QByteArray("4e1") << "not a whole number";
        // As in the row above, where 4e1 is 40, the value meant in each of these rows is 40 (0x28
        // is 2 x 16 + 8). That lies within 10..100, so strict reading alone can refuse it.
        QTest::newRow("plus sign") << "fuel-kindling" << QByteArray("+40") << "not a whole number";
        QTest::newRow("spaces around") << "fuel-kindling" << QByteArray(" 40 ") << "not a whole number";
        QTest::newRow("newline after") << "fuel-kindling" << QByteArray("40\n") << "not a whole number";
        QTest::newRow("hexadecimal") << "fuel-kindling" << QByteArray("0x28") << "not a whole number";
    }

    void badInputSendsNothing()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, payload);
        QFETCH(QString, why);
        StartService();
        QVERIFY(WaitReady());
        const std::size_t from = sim_->Received().size();
        QVERIFY(probe_->Publish(SetTopic(name), payload));
        QVERIFY(Marker(from));
        // Proves more than the log line below: a command could be reported as dropped and still
        // have been sent.
        QVERIFY(OnlyMarkersSince(from));
        // The space after the name ends it, so a longer name that begins the same way does not
        // match.
        QVERIFY(LogShows({QStringLiteral("dropped the command %1 ").arg(name), why}));
    }

    // 2,000 junk commands: one line in the log, the rest counted (the
    // count comes when the minute is over), and one problem event for a
    // watcher of the socket; commands go on working.
    void junkFloodLogsOnce()
    {
        StartService();
        QVERIFY(WaitReady());
        LineClient watcher;
        QVERIFY(watcher.Connect(folders_->RuntimeDir() + QStringLiteral("/kalvenor/kalvenord.sock")));
        // The answer is awaited before the flood starts, so the watcher is sure to be there for
        // the first junk command.
        QCOMPARE(watcher.Ask(R"({"request":"watch"})").value(QStringLiteral("watching")), QJsonValue(true));
        const std::size_t from = sim_->Received().size();
        // Each payload differs, from junk 0 to junk 1999, so the log is kept short by the command
        // and not by recognizing a repeated text.
        for (int i = 0; i < 2000; ++i)
            QVERIFY(probe_->Publish(SetTopic("heater"), QByteArray("junk ") + QByteArray::number(i)));
        QVERIFY(Marker(from));
        QVERIFY(OnlyMarkersSince(from));
        QVERIFY(LogShows({"dropped the command heater 'junk 0'"}));
        QCOMPARE(Log().count(QStringLiteral("dropped the command heater")), 1);
        // A general ceiling beside the exact count above: even if the drops were worded
        // differently, 2,000 lines could not hide, while the start and the polling have room.
        QVERIFY(Log().count('\n') < 200);
        QStringList problems;
        // Reads on until 1.5 s pass without a line; events of other kinds are passed over.
        while (const std::optional<QByteArray> line = watcher.ReadLine(1500)) {
            const QJsonObject event = QJsonDocument::fromJson(*line).object();
            if (event.value(QStringLiteral("event")).toString() == u"problem")
                problems << event.value(QStringLiteral("text")).toString();
        }
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems[0].startsWith(QStringLiteral("dropped the command heater 'junk 0'")), qPrintable(problems[0]));
    }

    // Bidirectional controls in a payload are escaped in the log.
    void bidiEscaped()
    {
        StartService();
        QVERIFY(WaitReady());
        // U+202E turns the direction of the text after it, and U+2066 opens an isolated run.
        // Printed as they are, they could make a log line read differently from what it holds, so
        // the log has to spell them out with a backslash.
        QVERIFY(probe_->Publish(SetTopic("heater"), QStringLiteral("a\u202eb\u2066c").toUtf8()));
        QVERIFY(LogShows({"dropped the command heater 'a\\u202eb\\u2066c'"}));
        QVERIFY(!Log().contains(QChar(0x202e)));
    }

    void retainedCommandIgnored()
    {
        // Left on the broker before the service starts.
        QVERIFY(probe_->Publish(SetTopic("heater"), "start", true));
        QVERIFY(probe_->Publish(SetTopic("fuel-kindling"), "33", true));
        StartService();
        QVERIFY(WaitReady());
        // Counts from the first command ever received, because a retained command would have been
        // carried out during the start, before any position taken now.
        QVERIFY(Marker(0));
        for (const ReceivedCommand& c : sim_->Received())
            QVERIFY2(c.code != Start && c.code != SetFuelKindling, qPrintable(CommandText(c.code, c.parameter)));
        QVERIFY(LogShows({"ignored the retained command heater 'start'", "ignored the retained command fuel-kindling '33'"}));
        QCOMPARE(sim_->Mode(), std::uint8_t(0));
    }

    void commandsWhileSilentAreDropped()
    {
        StartService();
        QVERIFY(WaitReady());
        sim_->SetSilent(true);
        // The command must wait until the service has noticed the silence; before that it would
        // still regard the heater as connected.
        QVERIFY(WaitState([](const QJsonObject& s) { return !s.value("connected").toBool(); }, 5000));
        QVERIFY(probe_->Publish(SetTopic("heater"), "start"));
        QVERIFY(LogShows({"dropped the command heater start: the heater is not connected"}));
        sim_->SetSilent(false);
        QVERIFY(WaitReady(20000));
        // Time for a command that had been kept back to go out once the heater answers. It has to
        // be dropped for good: a heater starting long after it was asked to would surprise whoever
        // asked.
        Serve(1500);
        for (const ReceivedCommand& c : sim_->Received())
            QVERIFY(c.code != Start);
        QCOMPARE(sim_->Mode(), std::uint8_t(0));
    }

    void brokerRestart()
    {
        StartService();
        QVERIFY(WaitReady());
        // Kills the broker with the service connected, and the 3 s that follow leave it without
        // one for a while.
        broker_->Kill();
        Serve(3000);
        QVERIFY(broker_->Start());
        QElapsedTimer back;
        back.start();
        // The old probe belonged to the broker that was killed. The new one listens to everything,
        // because the discovery topic checked below lies outside kalvenor/heater.
        probe_ = std::make_unique<MqttProbe>(broker_->Port());
        QVERIFY(probe_->Connect());
        QVERIFY(probe_->Subscribe(QStringLiteral("#")));
        // The broker kept nothing: all of it is published again.
        QVERIFY(WaitUntil([&] {
            const auto a = probe_->Last(AvailabilityTopic);
            return a && a->payload == "online" && probe_->Last(StateTopic)
                && probe_->Last(QStringLiteral("homeassistant/switch/heater/heater/config"));
        }, 35000));
        qInfo("back %lld ms after the broker started again", back.elapsed());
        // The heater was there all along, so the state published again has to say connected.
        QVERIFY(JsonOf(probe_->Last(StateTopic)->payload).value("connected").toBool());
        // And commands work again.
        const std::size_t from = sim_->Received().size();
        // A broker that kept nothing has also forgotten the service's subscription. The marker
        // gets through only if the service subscribed again.
        QVERIFY(Marker(from));
    }

    void brokerDownAtStart()
    {
        // The probe goes before its broker does; init() had connected it.
        probe_.reset();
        broker_->Kill();
        StartService();
        // It polls the heater meanwhile.
        QVERIFY(sim_->WaitForReceived(20, 10000));
        QVERIFY(broker_->Start());
        probe_ = std::make_unique<MqttProbe>(broker_->Port());
        QVERIFY(probe_->Connect());
        QVERIFY(probe_->Subscribe(Prefix + QStringLiteral("/#")));
        // The wait is long because the service comes back in its own time once the broker is up;
        // it is not told.
        QVERIFY(WaitReady(35000));
    }

    void sigtermPublishesOffline()
    {
        StartService();
        QVERIFY(WaitReady());
        // Checked while the service runs, so that the missing file at the end means it was removed
        // and not that it was looked for in the wrong place.
        QVERIFY2(!LockFile().isEmpty(), "the port's lock file is not there");
        ::kill(static_cast<pid_t>(service_->processId()), SIGTERM);
        QVERIFY(service_->waitForFinished(10000));
        // QProcess reports a process ended by a signal as a crash. A normal exit with 0 shows that
        // the service caught SIGTERM and finished by itself.
        QCOMPARE(service_->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service_->exitCode(), 0);
        QVERIFY(WaitUntil([&] {
            const auto a = probe_->Last(AvailabilityTopic);
            return a && a->payload == "offline";
        }, 5000));
        QCOMPARE(LockFile(), QString());
        // Retained for whoever comes later.
        MqttProbe later(broker_->Port());
        QVERIFY(later.Connect());
        QVERIFY(later.Subscribe(AvailabilityTopic));
        QVERIFY(WaitUntil([&] { return later.Last(AvailabilityTopic).has_value(); }, 5000));
        QCOMPARE(later.Last(AvailabilityTopic)->payload, QByteArray("offline"));
        // If it were not kept, a client connecting later would find the last state, still
        // connected, and nothing to say that the service has gone.
        QVERIFY(later.Last(AvailabilityTopic)->retained);
    }

    void configFileAndOptions()
    {
        // The file names another port and id; the command line wins.
        StartService({QStringLiteral("--id"), QStringLiteral("van")},
                    "# comment\n[mqtt]\nid=cabin\ndiscovery_prefix=ha\n[heater]\nport=/nonexistent/ttyUSB9\n");
        // The fixture's probe listens below kalvenor/heater, and WaitReady looks there too, so
        // both are of no use with the id van.
        MqttProbe ha(broker_->Port());
        QVERIFY(ha.Connect());
        QVERIFY(ha.Subscribe(QStringLiteral("kalvenor/van/state")));
        QVERIFY(ha.Subscribe(QStringLiteral("ha/switch/van/heater/config")));
        // Each part proves one source: connected needs the port of the command line, as the file's
        // does not exist; van in the topics is the option's id instead of cabin; and ha comes from
        // the file, where no option competes with it.
        QVERIFY(WaitUntil([&] {
            const auto s = ha.Last(QStringLiteral("kalvenor/van/state"));
            return s && JsonOf(s->payload).value("connected").toBool()
                && ha.Last(QStringLiteral("ha/switch/van/heater/config"));
        }, 10000));
    }
};

// Runs without a graphical display, on a QCoreApplication, which is enough for QProcess and the
// waiting. The include below brings in moc's output, needed here because the class is declared in
// a source file and not in a header.
QTEST_GUILESS_MAIN(ServiceMqttTest)
#include "service_mqtt_test.moc"
