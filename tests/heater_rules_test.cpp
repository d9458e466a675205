// The mode locks the service applies before it queues a request
// (heater/CommandRules.h): a table of requests and modes, the words of a
// refusal, and the rule held against the window's own locking (ShowHeaterMode
// on a window-less view) for every mode a heater can report.
#include <QTest>

#include <cstdint>
#include <optional>
#include <string_view>

#include "heater/CommandRules.h"
#include "heater/ControlGroups.h"
#include "heater/MemoryView.h"
#include "heater/PanelView.h"
#include "heater/Readings.h"
#include "support/Requests.h"

namespace {

// Every request there is: each kind, each actuator on and off, each setting
// and the cabin fan mode.
QList<HeaterRequest> EveryRequest()
{
    QList<HeaterRequest> all;
    for (Kind kind : {Kind::Status, Kind::Settings, Kind::Start, Kind::Stop, Kind::WriteConfig, Kind::RestoreFactory})
        all << Plain(kind);
    for (const auto& a : ActuatorTable)
        all << Switch(Kind::On, a.name) << Switch(Kind::Off, a.name);
    for (const auto& s : SettingTable)
        all << Set(s.name, s.initial);
    all << Set(CabinFanSetting.name, CabinFanAbove50);
    return all;
}

// The window's control a request stands for; empty for the reads and the
// cabin fan mode, which have none the mode locks.
std::string_view ControlOf(const HeaterRequest& request)
{
    switch (request.kind) {
    case Kind::Start: return StartButton;
    case Kind::Stop: return StopButton;
    case Kind::On: return request.actuator->onButton;
    case Kind::Off: return request.actuator->offButton;
    case Kind::Set: return request.setting ? request.setting->upDown : std::string_view{};
    case Kind::WriteConfig: return WriteConfigButton;
    case Kind::RestoreFactory: return RestoreFactoryButton;
    case Kind::Status:
    case Kind::Settings: break;
    }
    return {};
}

QString Shown(const HeaterRequest& request)
{
    return QString::fromUtf8(RequestJson(request));
}

} // namespace

class HeaterRulesTest : public QObject {
    Q_OBJECT

private slots:
    void rule_data()
    {
        QTest::addColumn<HeaterRequest>("request");
        QTest::addColumn<int>("mode"); // -1: not read yet
        QTest::addColumn<bool>("allowed");
        struct Row {
            const char* name;
            HeaterRequest request;
            int mode;
            bool allowed;
        };
        const Row rows[] = {
            // Not read yet, stopped, or a mode without a rule: everything.
            {"start, mode not read", Plain(Kind::Start), -1, true},
            {"write-config, mode not read", Plain(Kind::WriteConfig), -1, true},
            {"start, stopped", Plain(Kind::Start), 0, true},
            {"on plug, stopped", Switch(Kind::On, "plug"), 0, true},
            {"run-time, stopped", Set("run-time", 30), 0, true},
            {"turbine-kindling, stopped", Set("turbine-kindling", 3), 0, true},
            {"restore-factory, stopped", Plain(Kind::RestoreFactory), 0, true},
            {"start, mode 5", Plain(Kind::Start), 5, true},
            {"write-config, mode 255", Plain(Kind::WriteConfig), 255, true},
            // Kindling and burning: stop and the running adjustments.
            {"status, kindling", Plain(Kind::Status), 1, true},
            {"settings, burning 2", Plain(Kind::Settings), 3, true},
            {"stop, kindling", Plain(Kind::Stop), 1, true},
            {"stop, burning 1", Plain(Kind::Stop), 2, true},
            {"start, burning 1", Plain(Kind::Start), 2, false},
            {"on fan, burning 2", Switch(Kind::On, "fan"), 3, false},
            {"off fuel-pump, kindling", Switch(Kind::Off, "fuel-pump"), 1, false},
            {"fuel-kindling, burning 1", Set("fuel-kindling", 60), 2, true},
            {"fuel-burning2, kindling", Set("fuel-burning2", 60), 1, true},
            {"turbine-burning1, burning 2", Set("turbine-burning1", 4), 3, true},
            {"turbine-kindling, burning 1", Set("turbine-kindling", 4), 2, false},
            {"run-time, burning 2", Set("run-time", 99), 3, false},
            {"cabin-fan, burning 1", Set(CabinFanSetting.name, CabinFanConstantly), 2, true},
            {"write-config, kindling", Plain(Kind::WriteConfig), 1, false},
            {"restore-factory, burning 2", Plain(Kind::RestoreFactory), 3, false},
            // Blowing: nothing but the reads and the cabin fan mode.
            {"status, blowing", Plain(Kind::Status), 4, true},
            {"settings, blowing", Plain(Kind::Settings), 4, true},
            {"cabin-fan, blowing", Set(CabinFanSetting.name, CabinFanAbove50), 4, true},
            {"stop, blowing", Plain(Kind::Stop), 4, false},
            {"start, blowing", Plain(Kind::Start), 4, false},
            {"fuel-kindling, blowing", Set("fuel-kindling", 60), 4, false},
            {"off plug, blowing", Switch(Kind::Off, "plug"), 4, false},
            {"write-config, blowing", Plain(Kind::WriteConfig), 4, false},
        };
        for (const Row& row : rows)
            QTest::newRow(row.name) << row.request << row.mode << row.allowed;
    }

    void rule()
    {
        QFETCH(HeaterRequest, request);
        QFETCH(int, mode);
        QFETCH(bool, allowed);
        const std::optional<std::uint8_t> read
            = mode < 0 ? std::nullopt : std::optional(static_cast<std::uint8_t>(mode));
        const std::optional<QString> refusal = RefusalInMode(request, read);
        QVERIFY2(refusal.has_value() == !allowed, qPrintable(refusal.value_or(QStringLiteral("allowed"))));
        if (refusal)
            QVERIFY(IsLockable(request));
    }

    // IsLockable: some mode refuses the request, or none does.
    void lockable()
    {
        for (const HeaterRequest& request : EveryRequest()) {
            bool refused = false;
            for (int mode = 0; mode <= 255; ++mode)
                refused = refused || RefusalInMode(request, static_cast<std::uint8_t>(mode)).has_value();
            QVERIFY2(IsLockable(request) == refused, qPrintable(Shown(request)));
        }
        QVERIFY(!IsLockable(Plain(Kind::Status)));
        QVERIFY(!IsLockable(Set(CabinFanSetting.name, CabinFanAbove50)));
    }

    void words_data()
    {
        QTest::addColumn<HeaterRequest>("request");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("words");
        const QString running = QStringLiteral(
            "; while it runs only stop and changes to fuel-kindling, fuel-burning1, fuel-burning2, "
            "turbine-burning1, turbine-burning2 and cabin-fan are allowed");
        QTest::newRow("kindling") << Plain(Kind::Start) << 1
                                  << QStringLiteral("refused: the heater is kindling (mode 1, KINDLING)") + running;
        QTest::newRow("burning 1") << Set("run-time", 10) << 2
                                   << QStringLiteral("refused: the heater is burning (mode 2, BURNING 1)") + running;
        QTest::newRow("burning 2") << Switch(Kind::On, "turbine") << 3
                                   << QStringLiteral("refused: the heater is burning (mode 3, BURNING 2)") + running;
        QTest::newRow("blowing") << Plain(Kind::Stop) << 4
                                 << QStringLiteral("refused: the heater is blowing before it stops (mode 4, BLOWING); "
                                                   "until it has stopped only status, settings and changes to "
                                                   "cabin-fan are allowed");
    }

    void words()
    {
        QFETCH(HeaterRequest, request);
        QFETCH(int, mode);
        QFETCH(QString, words);
        QCOMPARE(RefusalInMode(request, static_cast<std::uint8_t>(mode)).value_or(QString()), words);
    }

    // For every mode a heater can report, a request is allowed exactly when
    // the window leaves its control enabled after that mode is read, from a
    // window with every control enabled.
    void followsTheWindow()
    {
        MemoryView view;
        SetPanelView(&view);
        for (int mode = 0; mode <= 255; ++mode) {
            view.disabled.clear();
            ShowHeaterMode(static_cast<std::uint8_t>(mode));
            for (const HeaterRequest& request : EveryRequest()) {
                const std::string_view control = ControlOf(request);
                const bool enabled = control.empty() || !view.disabled.contains(std::string(control));
                const bool allowed = !RefusalInMode(request, static_cast<std::uint8_t>(mode));
                QVERIFY2(allowed == enabled,
                         qPrintable(QStringLiteral("mode %1, %2: the window %3 it")
                                        .arg(mode)
                                        .arg(Shown(request), enabled ? QStringLiteral("allows")
                                                                     : QStringLiteral("locks"))));
            }
        }
        SetPanelView(nullptr);
    }
};

QTEST_GUILESS_MAIN(HeaterRulesTest)
#include "heater_rules_test.moc"
