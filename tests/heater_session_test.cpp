// The heater control on its own: no window, a MemoryView keeping what would
// be shown, and the simulator answering over a real pseudo-terminal.
// Covers the connect sequence and the poll rotation, the transaction
// engine's retries, the mode rules, the number formats, the report text,
// the operator commands and the cabin fan mode's write-back.
#include <QLocale>
#include <QTest>
#include <QTimer>

#include <memory>

#include "support/ControlFixture.h"

namespace {

// The adjustments left unlocked while the heater runs.
constexpr std::string_view RunningAdjustments[] = {"UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"};

// A lock state no control rule produces: every other command control locked
// (STOP among them), so that any switching shows.
std::set<std::string> MixedLocks()
{
    // The test rows compute their expected lists from this same set, so the pattern must stay
    // deterministic. It takes the odd indexes of CommandControls, which means that reordering that
    // table changes which controls start locked.
    std::set<std::string> locked;
    for (std::size_t i = 0; i < std::size(CommandControls); ++i)
        if (i % 2 == 1)
            locked.emplace(CommandControls[i]);
    return locked;
}

// The list comes in by value, so removing a name leaves the caller's list whole. modeRules_data
// depends on this: it passes its mixed list here for the first row and uses it unchanged in the
// later ones.
QStringList Without(QStringList list, const QString& name)
{
    list.removeAll(name);
    return list;
}

// The lookup result is dereferenced unchecked, so pass only set codes that the settings table
// holds. The cabin fan mode is not looked up here; the tests check it through
// view.cabinFanAbove50.
const SettingInfo& Setting(std::uint8_t setCode)
{
    return *SettingBySetCode(setCode);
}

// Has the same precondition as Setting: the code must belong to an actuator in the table. The
// callers pass ON codes.
const ActuatorInfo& Actuator(std::uint8_t onCode)
{
    return *ActuatorByCode(onCode);
}

// Copies a frame into the vector type that PanelFrames yields, since QCOMPARE needs the same type
// on both sides.
std::vector<std::uint8_t> Bytes(const CommandFrame& frame)
{
    return {frame.begin(), frame.end()};
}

const QString NoConnection = QStringLiteral("NO CONNECTION WITH HEATER");

} // namespace

// Each test drives the control through free functions (PollTick, SendCommand, StartHeater and so
// on) and then checks three things: the frames the simulator received, what the view holds, and
// the flags Connected, Busy, Running and PollPhase. Those flags live outside the fixture pointer,
// so a test that needs a particular value sets it first. Commands return only when their
// transaction is over, which is why results can be checked straight after the call.
class HeaterSessionTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ControlFixture> fx;

private slots:
    void initTestCase()
    {
        // Voltage texts take their decimal separator from the default locale, so it is pinned
        // here; otherwise "13.18v" would depend on the machine running the test.
        QLocale::setDefault(QLocale::c());
    }
    void init()
    {
        // Qt Test calls init and cleanup around every data row, not just around each test
        // function, so no row sees the simulator log or the view of the row before it.
        fx = std::make_unique<ControlFixture>();
    }
    void cleanup()
    {
        // Destroys the old fixture before the next init builds one. The assignment in init alone
        // would construct the new fixture while the old one still existed.
        fx.reset();
        // Restores the locale here rather than at the end of the test that changes it, because a
        // failing QCOMPARE returns from the test function at once and would skip any later line.
        QLocale::setDefault(QLocale::c());
    }

    // --- Connect sequence and poll rotation -----------------------------

    void connectSequence_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("locked");

        QTest::newRow("stopped") << 0 << "HEATER MODE 0 STOP" << QStringList{};
        // The frame list checked below is the same for every row, so the actuator OFF codes are
        // expected even when the heater is found burning. Only the status text and the final locks
        // depend on the mode.
        QTest::newRow("found burning") << 2 << "HEATER MODE 2 BURNING 1"
                                       << AllBut({"Button2", "UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"});
        QTest::newRow("found blowing") << 4 << "HEATER MODE 4 BLOWING" << AllBut();
        // A mode without a name shows its number alone and brings no locks, so what remains is the
        // fully unlocked state the connect sequence leaves.
        QTest::newRow("unnamed mode") << 7 << "HEATER MODE 7" << QStringList{};
    }
    void connectSequence()
    {
        QFETCH(int, mode);
        QFETCH(QString, status);
        QFETCH(QStringList, locked);

        HeaterSim& sim = fx->Sim();
        sim.SetMode(static_cast<std::uint8_t>(mode));
        sim.SetVoltage(160);
        sim.SetTemperature(40);
        // The values are all different, so a reading shown in the wrong slot fails the comparison.
        // 95 is above 90 and therefore also exercises the "Constantly" label.
        const std::pair<std::uint8_t, std::uint8_t> held[] = {
            {SetFuelKindling, 33}, {SetFuelBurning1, 44}, {SetFuelBurning2, 55}, {SetTurbineKindling, 7},
            {SetTurbineBurning1, 8}, {SetTurbineBurning2, 9}, {SetTimeToWork, 95},
        };
        for (const auto& [code, value] : held)
            sim.SetSetting(code, value);
        // 0 agrees with the button shown, so the read-back has no change to write to the heater
        // and no SetCabinFanMode frame is expected after ReadCabinFanMode.
        sim.SetSetting(SetCabinFanMode, 0); // as the constantly button shows
        DisableAllControls();               // the sequence unlocks them

        QVERIFY(!Connected);
        // One tick while not connected carries out the whole connect sequence and ends with an
        // ordinary phase-0 mode poll, which is why ReadMode stands both first and last in the
        // expected frames.
        PollTick();

        // The OFF codes in the order the actuators are listed, the read-back
        // in the order of the settings table, and the phase-0 poll.
        QCOMPARE(fx->Sent(), Commands({ReadMode, PlugOff, WaterPumpOff, FuelPumpOff, TurbineOff, FanOff, ReadVoltage,
                                       ReadTemperature, PreRead, ReadFuelKindling, ReadFuelBurning1,
                                       ReadFuelBurning2, ReadTurbineKindling, ReadTurbineBurning1,
                                       ReadTurbineBurning2, ReadTimeToWork, ReadCabinFanMode, ReadMode}));
        QVERIFY(Connected);
        QVERIFY(!Busy);
        QVERIFY(fx->view.blinking);
        // Phase 0 reads the mode, 1 the voltage and 2 the temperature. The tick has already done
        // phase 0, so the next one starts with the voltage.
        QCOMPARE(PollPhase, 1);
        QCOMPARE(fx->view.status, status);
        QCOMPARE(Locked(fx->view), locked);

        // What the heater holds is shown.
        for (const auto& [code, value] : held)
            QCOMPARE(fx->view.positions[Setting(code).slot], int(value));
        QVERIFY(!fx->view.cabinFanAbove50);
        QCOMPARE(fx->view.voltageText, QStringLiteral("14.19v")); // 160 * 43/512 = 13.4375 -> 13.44 + 0.75
        QCOMPARE(fx->view.voltageBar, 160);
        QCOMPARE(fx->view.temperatureText, QStringLiteral("40c"));
        QCOMPARE(fx->view.temperatureBar, 40);
        // The label is 100 divided by the setting: 100/33 = 3.03, 100/44 = 2.27 and 100/55 = 1.82.
        QCOMPARE(fx->view.labels[Setting(SetFuelKindling).slot], QStringLiteral("3.03 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetFuelBurning1).slot], QStringLiteral("2.27 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetFuelBurning2).slot], QStringLiteral("1.82 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetTimeToWork).slot], QStringLiteral("Constantly"));

        // Then one reading a tick: voltage, temperature, mode.
        sim.ClearLog();
        sim.SetVoltage(192);
        sim.SetTemperature(130);
        PollTick();
        QCOMPARE(fx->Sent(), Commands({ReadVoltage}));
        // 192 * 43/512 = 16.125 is a tie, which goes to the even 16.12; adding 0.75 gives 16.87.
        QCOMPARE(fx->view.voltageText, QStringLiteral("16.87v"));
        QCOMPARE(fx->view.voltageBar, 192);
        PollTick();
        QCOMPARE(fx->Sent(), Commands({ReadVoltage, ReadTemperature}));
        QCOMPARE(fx->view.temperatureText, QStringLiteral("130c"));
        // The text keeps the full reading, while the bar stops at 100.
        QCOMPARE(fx->view.temperatureBar, 100);
        PollTick();
        QCOMPARE(fx->Sent(), Commands({ReadVoltage, ReadTemperature, ReadMode}));
        // Three ticks take the phase from 1 through 2 and 0 back to 1, so the rotation is closed
        // and the connect sequence is not repeated.
        QCOMPARE(PollPhase, 1);
        QVERIFY(Connected);
    }

    void pollTickDoesNothingWhileBusy()
    {
        // With Connected true and phase 2, a tick that ignored Busy would send a temperature read,
        // so the empty log shows that the flag alone held it back.
        Connected = true;
        PollPhase = 2;
        Busy = true;
        PollTick();
        Busy = false;
        Serve(30);
        QVERIFY(fx->Sent().isEmpty());
        // The phase has not advanced: a tick that falls on a busy moment postpones its reading
        // rather than skipping it.
        QCOMPARE(PollPhase, 2);
    }

    // --- Transaction engine ---------------------------------------------

    void sendCommandAttempts_data()
    {
        QTest::addColumn<QString>("heater");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("frames");

        QTest::newRow("answers") << "answers" << true << 1;
        QTest::newRow("wrong code, then the right one") << "wrong code" << true << 2;
        QTest::newRow("bad checksum, then a good reply") << "bad checksum" << true << 2;
        // Three frames is the limit: the first attempt and two retries. The bad replies above use
        // up one attempt each, so the second frame gets the good answer.
        QTest::newRow("silent") << "silent" << false << 3;
    }
    void sendCommandAttempts()
    {
        QFETCH(QString, heater);
        QFETCH(bool, answered);
        QFETCH(int, frames);

        HeaterSim& sim = fx->Sim();
        sim.SetVoltage(148);
        if (heater == u"wrong code")
            sim.PushScript({FrameAction::WrongCode, 0});
        else if (heater == u"bad checksum")
            sim.PushScript({FrameAction::BadChecksum, 0});
        else if (heater == u"silent")
            sim.SetSilent(true);
        Connected = true;
        // Status, blinking and locks are given values that differ from the no-connection state. A
        // successful command must leave them alone and a failed one must replace them, so either
        // outcome shows.
        fx->view.status = QStringLiteral("HEATER MODE 0 STOP");
        fx->view.blinking = true;
        DisableAllControls();

        const std::optional<std::uint8_t> answer = SendCommand(ReadVoltage, 0);
        QCOMPARE(answer.has_value(), answered);

        // The same frame on every attempt.
        const auto sent = PanelFrames(sim);
        QCOMPARE(int(sent.size()), frames);
        for (const auto& bytes : sent)
            QCOMPARE(bytes, Bytes(EncodeCommand(ReadVoltage, 0)));
        QVERIFY(!Busy);
        // The timer must be stopped on both paths, or a timeout belonging to this command could
        // fire during a later one.
        QVERIFY(!fx->ReplyTimer().isActive());
        if (answered) {
            QCOMPARE(*answer, std::uint8_t{148});
            QCOMPARE(ReplyValue.load(), std::uint8_t{148});
            QVERIFY(Connected);
            QCOMPARE(fx->view.status, QStringLiteral("HEATER MODE 0 STOP"));
            QCOMPARE(Locked(fx->view), AllBut());
        } else {
            // The heater is lost: the no-connection state.
            QVERIFY(!Connected);
            QCOMPARE(fx->view.status, NoConnection);
            QVERIFY(!fx->view.blinking);
            // Losing the heater releases the controls locked above, STOP included, so the operator
            // is not left with a locked window.
            QCOMPARE(Locked(fx->view), QStringList{});
        }
    }

    void sendCommandWhileBusySendsNothing()
    {
        Connected = true;
        Busy = true;
        // An empty result here means refused, not lost. Connected stays true, and Busy stays set
        // because it belongs to the transaction already under way.
        QVERIFY(!SendCommand(ReadMode, 0));
        Serve(30);
        QVERIFY(fx->Sent().isEmpty());
        QVERIFY(Busy); // nothing changed, not even the flag
        QVERIFY(Connected);
        QVERIFY(!fx->ReplyTimer().isActive());
        Busy = false;
        // Sends the same command once the flag is clear, which shows that the refusal left nothing
        // behind that blocks the next transaction.
        QVERIFY(SendCommand(ReadMode, 0));
    }

    // --- Mode display and rules -----------------------------------------

    void modeRules_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("locked");

        const QStringList mixed = ControlList(MixedLocks());
        const QStringList running =
            AllBut({"Button2", "UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"});
        // Stopped releases Button2 and touches no other lock. This is visible only because the
        // mixed state has Button2 locked beforehand.
        QTest::newRow("0 stop") << 0 << "HEATER MODE 0 STOP" << Without(mixed, QStringLiteral("Button2"));
        // Modes 1 to 3 set the locks outright: whatever was locked before, exactly the controls
        // named in running end up open.
        QTest::newRow("1 kindling") << 1 << "HEATER MODE 1 KINDLING" << running;
        QTest::newRow("2 burning 1") << 2 << "HEATER MODE 2 BURNING 1" << running;
        QTest::newRow("3 burning 2") << 3 << "HEATER MODE 3 BURNING 2" << running;
        QTest::newRow("4 blowing") << 4 << "HEATER MODE 4 BLOWING" << AllBut();
        // Modes without a rule change the status text but keep every lock as it was, so the
        // expected list is the starting one.
        QTest::newRow("5") << 5 << "HEATER MODE 5" << mixed;
        QTest::newRow("7") << 7 << "HEATER MODE 7" << mixed;
        QTest::newRow("255") << 255 << "HEATER MODE 255" << mixed;
    }
    void modeRules()
    {
        QFETCH(int, mode);
        QFETCH(QString, status);
        QFETCH(QStringList, locked);

        fx->view.disabled = MixedLocks();
        Running = true;
        ShowHeaterMode(static_cast<std::uint8_t>(mode));
        QCOMPARE(fx->view.status, status);
        QCOMPARE(Locked(fx->view), locked);
        QVERIFY(Running); // no reported mode touches it
        QVERIFY(fx->Sent().isEmpty());
    }

    // --- Number formats -------------------------------------------------

    void voltage_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");

        // The reading is raw * 43/512, rounded to hundredths with ties to even, and only then
        // raised by 0.75. For 148 that is 12.4297, then 12.43, then 13.18.
        QTest::newRow("148") << 148 << "13.18v";
        QTest::newRow("0") << 0 << "0.75v";
        QTest::newRow("255") << 255 << "22.17v";
        // The order of rounding and adding matters: 16.125 rounds to 16.12 and gives 16.87,
        // whereas adding first would make 16.875 and round to 16.88. The row for 64 pins the same
        // order from the other side: 5.375 becomes 5.38, then 6.13.
        QTest::newRow("192, half to even down") << 192 << "16.87v";
        QTest::newRow("64, half to even up") << 64 << "6.13v";
        // Trailing zeros are dropped: 22 gives 1.85 + 0.75 = 2.60, shown as 2.6. When both
        // decimals are zero the separator goes too, as in the next rows.
        QTest::newRow("22, one decimal") << 22 << "2.6v";
        QTest::newRow("3, whole") << 3 << "1v";
        QTest::newRow("122, whole") << 122 << "11v";
    }
    void voltage()
    {
        QFETCH(int, raw);
        QFETCH(QString, text);
        ShowVoltage(static_cast<std::uint8_t>(raw));
        QCOMPARE(fx->view.voltageText, text);
        QCOMPARE(fx->view.voltageBar, raw);
    }

    void voltageWithCommaSeparator()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        ShowVoltage(148);
        QCOMPARE(fx->view.voltageText, QStringLiteral("13,18v"));
        // FormatHundredths takes a whole number of hundredths and the separator as arguments, so
        // these calls do not depend on the default locale.
        QCOMPARE(FormatHundredths(1318, u','), QStringLiteral("13,18"));
        QCOMPARE(FormatHundredths(260, u','), QStringLiteral("2,6"));
        QCOMPARE(FormatHundredths(100, u','), QStringLiteral("1"));
    }

    void temperature_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar");

        QTest::newRow("25") << 25 << "25c" << 25;
        QTest::newRow("100") << 100 << "100c" << 100;
        QTest::newRow("130, bar at its top") << 130 << "130c" << 100;
        QTest::newRow("0") << 0 << "0c" << 0;
    }
    void temperature()
    {
        QFETCH(int, raw);
        QFETCH(QString, text);
        QFETCH(int, bar);
        ShowTemperature(static_cast<std::uint8_t>(raw));
        QCOMPARE(fx->view.temperatureText, text);
        QCOMPARE(fx->view.temperatureBar, bar);
    }

    void frequency_data()
    {
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("text");

        QTest::newRow("70") << 70 << "1.43 Hz";
        // 100/32 = 3.125 is a tie and goes to the even hundredth, 3.12.
        QTest::newRow("32, half to even") << 32 << "3.12 Hz";
        QTest::newRow("10") << 10 << "10 Hz";
        QTest::newRow("20") << 20 << "5 Hz";
        QTest::newRow("40") << 40 << "2.5 Hz";
        QTest::newRow("30") << 30 << "3.33 Hz";
        QTest::newRow("100") << 100 << "1 Hz";
    }
    void frequency()
    {
        QFETCH(int, period);
        QFETCH(QString, text);
        QCOMPARE(FrequencyText(period), text);
    }

    void settingLabels_data()
    {
        QTest::addColumn<int>("runTime");
        QTest::addColumn<QString>("unit");

        // 90 is the last value shown as minutes; 91 is the first that means running without a time
        // limit.
        QTest::newRow("90") << 90 << "Minutes";
        QTest::newRow("91") << 91 << "Constantly";
        QTest::newRow("0") << 0 << "Minutes";
    }
    void settingLabels()
    {
        QFETCH(int, runTime);
        QFETCH(QString, unit);
        // The labels are computed from the positions in the view, so setting those is enough and
        // no heater reading is needed.
        fx->view.positions[Setting(SetFuelKindling).slot] = 70;
        fx->view.positions[Setting(SetFuelBurning1).slot] = 32;
        fx->view.positions[Setting(SetFuelBurning2).slot] = 10;
        fx->view.positions[Setting(SetTimeToWork).slot] = runTime;
        ShowSettingLabels();
        QCOMPARE(fx->view.labels[Setting(SetFuelKindling).slot], QStringLiteral("1.43 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetFuelBurning1).slot], QStringLiteral("3.12 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetFuelBurning2).slot], QStringLiteral("10 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetTimeToWork).slot], unit);
    }

    // --- The settings report --------------------------------------------

    void reportWithInitialPositions()
    {
        const QStringList expected = {
            QStringLiteral("Options"),
            QStringLiteral("Fuel Pump Mode Kindling = 70"),
            QStringLiteral("Fuel Pump Mode Burning 1 = 70"),
            QStringLiteral("Fuel Pump Mode Burning 2 = 70"),
            QStringLiteral("Turbine Mode Kindling = 5"),
            QStringLiteral("Turbine Mode Burning 1 = 5"),
            QStringLiteral("Turbine Mode Burning 2 = 5"),
            QStringLiteral("Time to WORK = 60"),
        };
        QCOMPARE(SettingsReportLines(), expected);
        FillSettingsLog();
        FillSettingsLog();
        QCOMPARE(fx->view.report, expected); // rebuilt, not appended to
        QVERIFY(fx->Sent().isEmpty());       // the heater is not asked
    }

    void reportShowsOnScreenPositionsAndRefreshesLabels()
    {
        fx->view.positions[Setting(SetFuelBurning2).slot] = 32;
        fx->view.positions[Setting(SetTurbineKindling).slot] = 0;
        fx->view.positions[Setting(SetTimeToWork).slot] = 99;
        FillSettingsLog();
        QCOMPARE(fx->view.report.size(), 8);
        QCOMPARE(fx->view.report[3], QStringLiteral("Fuel Pump Mode Burning 2 = 32"));
        QCOMPARE(fx->view.report[4], QStringLiteral("Turbine Mode Kindling = 0"));
        QCOMPARE(fx->view.report[7], QStringLiteral("Time to WORK = 99"));
        QCOMPARE(fx->view.labels[Setting(SetFuelBurning2).slot], QStringLiteral("3.12 Hz"));
        QCOMPARE(fx->view.labels[Setting(SetTimeToWork).slot], QStringLiteral("Constantly"));
    }

    // --- Operator commands ----------------------------------------------

    void switchActuatorOnAnswered_data()
    {
        QTest::addColumn<int>("onCode");
        for (const auto& a : ActuatorTable)
            QTest::newRow(a.name.data()) << int(a.onCode);
    }
    void switchActuatorOnAnswered()
    {
        QFETCH(int, onCode);
        const ActuatorInfo& actuator = Actuator(static_cast<std::uint8_t>(onCode));
        Connected = true;

        SwitchActuatorOn(actuator);

        QCOMPARE(fx->Sent(), Commands({actuator.onCode}));
        QVERIFY(fx->Sim().ActuatorOn(actuator.onCode));
        QCOMPARE(fx->view.indicators[std::string(actuator.bar)], 255);
        // Locked down to its OFF button and the running adjustments.
        std::set<std::string> open{std::string(actuator.offButton)};
        // Button2 is not added here, unlike in the list expected after a start: with an actuator
        // switched on by hand, its own OFF button takes that place.
        for (const std::string_view n : RunningAdjustments)
            open.emplace(n);
        QStringList expected = AllBut();
        // Removing names keeps the order of the full list, so the result can be compared directly
        // with what Locked returns.
        for (const auto& n : open)
            expected.removeAll(QString::fromStdString(n));
        QCOMPARE(Locked(fx->view), expected);
        QVERIFY(Connected);
    }

    void plugOnFrame()
    {
        Connected = true;
        SwitchActuatorOn(Actuator(PlugOn));
        const auto sent = PanelFrames(fx->Sim());
        QCOMPARE(sent.size(), std::size_t{1});
        // The bytes are written out instead of coming from EncodeCommand, so a change in the
        // encoder cannot alter both sides of the comparison together.
        QCOMPARE(sent[0], (std::vector<std::uint8_t>{0xFA, 0x35, 0x0F, 0x0F, 0x4D, 0x0D}));
    }

    void switchActuatorOnSilent()
    {
        const ActuatorInfo& plug = Actuator(PlugOn);
        Connected = true;
        // Starts the bar at a value that is neither 0 nor 255, so the drop to 0 after the failed
        // command has to come from the code under test.
        fx->view.indicators[std::string(plug.bar)] = 128;
        fx->Sim().SetSilent(true);

        SwitchActuatorOn(plug);

        QCOMPARE(fx->Sent(), Repeat(CommandText(PlugOn, 0), 3));
        QCOMPARE(fx->view.indicators[std::string(plug.bar)], 0);
        QCOMPARE(fx->view.status, NoConnection);
        QCOMPARE(Locked(fx->view), QStringList{}); // the lost heater unlocks all
        QVERIFY(!Connected);
    }

    void switchActuatorOffDropsTheBarBeforeSending()
    {
        const ActuatorInfo& fan = Actuator(FanOn);
        const std::string bar(fan.bar);
        Connected = true;
        fx->view.indicators[bar] = 255;
        DisableAllControls();
        // The delay keeps the transaction open long enough for the probe timer to fire inside the
        // wait. The final state alone could not show whether the bar fell before or after the
        // answer.
        fx->Sim().SetDelayMs(100); // the heater takes its time to answer

        // Looks at the view while the command waits for its answer.
        int barWhileWaiting = -1;
        // This text and the -1 above match no expected value, so the test fails if the probe never
        // gets to look.
        QStringList lockedWhileWaiting{QStringLiteral("not looked")};
        QTimer probe;
        probe.setInterval(1);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (fx->Sim().Received().empty())
                return;
            // The probe reaches this point only once the simulator has the frame, so the values
            // belong to the time between sending and answering.
            barWhileWaiting = fx->view.indicators[bar];
            lockedWhileWaiting = Locked(fx->view);
            probe.stop();
        });
        probe.start();

        SwitchActuatorOff(fan);

        QCOMPARE(barWhileWaiting, 0);
        QCOMPARE(lockedWhileWaiting, QStringList{});
        QCOMPARE(fx->Sent(), Commands({FanOff}));
        QCOMPARE(fx->view.indicators[bar], 0);
        QCOMPARE(Locked(fx->view), QStringList{});
    }

    void startHeater_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("answered") << false;
        QTest::newRow("silent") << true;
    }
    void startHeater()
    {
        QFETCH(bool, silent);
        Connected = true;
        fx->Sim().SetSilent(silent);

        StartHeater();

        QVERIFY(Running); // whatever the heater answered
        if (silent) {
            QCOMPARE(fx->Sent(), Repeat(CommandText(Start, 0), 3));
            QCOMPARE(fx->view.status, NoConnection);
            // The start locks do not survive a failed command: the lost heater opens every
            // control, even though Running stays set.
            QCOMPARE(Locked(fx->view), QStringList{});
            QVERIFY(!Connected);
        } else {
            QCOMPARE(fx->Sent(), Commands({Start}));
            QCOMPARE(fx->Sim().Mode(), std::uint8_t{1});
            // These are the locks of mode 1, already in place when StartHeater returns, without
            // waiting for a poll to report the mode.
            QCOMPARE(Locked(fx->view),
                     AllBut({"Button2", "UpDown1", "UpDown4", "UpDown5", "UpDown3", "UpDown6"}));
            QVERIFY(Connected);
        }
    }

    void stopHeater()
    {
        Connected = true;
        Running = true;
        // Hides the flame, sets Running and locks everything first, so each change StopHeater
        // makes is visible.
        fx->view.flameVisible = false;
        DisableAllControls();

        StopHeater();

        QCOMPARE(fx->Sent(), Commands({Stop}));
        QVERIFY(!Running);
        QVERIFY(fx->view.flameVisible);
        QCOMPARE(Locked(fx->view), QStringList{});
    }

    void commandsDoNothingWhileNotConnected()
    {
        Connected = false;
        fx->view.disabled = MixedLocks();
        const QStringList locked = Locked(fx->view);
        StartHeater();
        StopHeater();
        for (const auto& a : ActuatorTable) {
            SwitchActuatorOn(a);
            SwitchActuatorOff(a);
        }
        Serve(30);
        QVERIFY(fx->Sent().isEmpty());
        QVERIFY(!Running);
        // The view gains an indicator entry as soon as a bar is written, so an empty collection
        // also rules out SwitchActuatorOff setting one to 0.
        QVERIFY(fx->view.indicators.empty());
        QCOMPARE(Locked(fx->view), locked);
    }

    // --- Cabin fan mode written back after its read-back ----------------

    void cabinFanWriteBack_data()
    {
        QTest::addColumn<int>("heaterMode");
        QTest::addColumn<bool>("above50Before");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("above50After");
        QTest::addColumn<QStringList>("after");

        const QStringList none;
        QTest::newRow("255 while constantly shown") << 255 << false << true << true
                                                    << QStringList{CommandText(SetCabinFanMode, 255)};
        // Any nonzero value selects above 50, and what goes back is 255, not the 1 that was read.
        QTest::newRow("1 while constantly shown") << 1 << false << true << true
                                                  << QStringList{CommandText(SetCabinFanMode, 255)};
        QTest::newRow("0 while above 50 shown") << 0 << true << true << false
                                                << QStringList{CommandText(SetCabinFanMode, 0)};
        // The write follows from a change of the button shown, so a value that agrees with it
        // sends nothing.
        QTest::newRow("0 while constantly shown") << 0 << false << true << false << none;
        QTest::newRow("255 while above 50 shown") << 255 << true << true << true << none;
        // The button still changes without a connection, but nothing is written.
        QTest::newRow("255 while not connected") << 255 << false << false << true << none;
    }
    void cabinFanWriteBack()
    {
        QFETCH(int, heaterMode);
        QFETCH(bool, above50Before);
        QFETCH(bool, connected);
        QFETCH(bool, above50After);
        QFETCH(QStringList, after);

        fx->Sim().SetSetting(SetCabinFanMode, static_cast<std::uint8_t>(heaterMode));
        fx->view.cabinFanAbove50 = above50Before;
        Connected = connected;

        ReadAllSettings();

        const QStringList readBack = Commands({PreRead, ReadFuelKindling, ReadFuelBurning1, ReadFuelBurning2,
                                               ReadTurbineKindling, ReadTurbineBurning1, ReadTurbineBurning2,
                                               ReadTimeToWork, ReadCabinFanMode});
        // The reads are expected on the unconnected row too, since ReadAllSettings, unlike the
        // operator commands, does not need Connected. The write-back comes after the last read.
        QCOMPARE(fx->Sent(), readBack + after);
        QCOMPARE(fx->view.cabinFanAbove50, above50After);
        // Asks about the opposite choice, so that both cabin fan buttons can never appear selected
        // together.
        QCOMPARE(fx->view.CabinFanChecked(!above50After), false);
        QCOMPARE(Connected, connected);
    }
};

// Runs on a QCoreApplication, which supplies the event loop that the timers need without requiring
// a display.
QTEST_GUILESS_MAIN(HeaterSessionTest)
#include "heater_session_test.moc"
