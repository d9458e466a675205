// The heater simulator, driven through the panel's real serial link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/PortUnit.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "sim/HeaterSim.h"
#include "sim/PortRegistration.h"
#include "support/PosixSupport.h"

// Exercises a simulated heater from two sides: most tests send real frames through the panel's
// serial port code to the simulator's pseudo-terminal, the later ones start the heater-sim program
// and treat it as a separate process. In both cases a transaction clears the shared reply slot,
// sets the global TxFrame, sends it and polls until the slot is published, so only one exchange
// may run at a time. In-process fixtures open the simulator before the panel's port and close the
// port before the simulator goes. Registration tests check the symbolic link and its lock file,
// whose flock, not its mere presence, marks a name as in use. Command tests read the first output
// line as the sign that the link is ready, then stop the child and reap it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous for replies that must come (they return as soon as they do),
// short for replies that must not.
constexpr int AnswerMs = 2000;
// Each expected silence costs this whole time, since only the timeout can prove that no reply
// came. Raising it slows every such check; lowering it risks calling a late reply silence.
constexpr int QuietMs = 200;

// Uses the steady clock and a fractional result, so a wall clock change cannot disturb a timeout
// and lower bounds such as 5.5 ms keep their fraction.
double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// An empty reply means that the timeout ran out; ms is then about the timeout itself, so check
// reply before reading anything into the time.
struct Outcome {
    std::optional<Reply> reply;
    double ms = 0; // from sending to the reply (or to giving up)
};

// One transaction the way the panel makes it: clear the slot, send TxFrame,
// wait for a published reply.
Outcome Transact(std::uint8_t code, std::uint8_t parameter, int timeoutMs = AnswerMs)
{
    // Must come before sending. Cleared later, it could wipe out a quick answer; not cleared at
    // all, the reply to the previous command would be taken for this one's.
    ReplyReady.store(false, std::memory_order_release);
    TxFrame = EncodeCommand(code, parameter);
    // Taken before SendFrame, so the measured time includes the sending as well as the simulator's
    // delay. The fault tests compare it with a lower bound.
    const auto t0 = Clock::now();
    SendFrame();
    Outcome out;
    while (MsSince(t0) < timeoutMs) {
        // The acquire load is what lets the two relaxed loads below see the code and value written
        // before the flag was set with release. Reading them before the flag could give a mix of
        // old and new.
        if (ReplyReady.load(std::memory_order_acquire)) {
            out.reply = Reply{ReplyCode.load(std::memory_order_relaxed), ReplyValue.load(std::memory_order_relaxed)};
            break;
        }
        // Adds at most a little over 0.2 ms to the measured time in the usual case, small beside
        // the millisecond bounds the tests check, while keeping the wait from spinning.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    out.ms = MsSince(t0);
    return out;
}

std::optional<Reply> Ask(std::uint8_t code, std::uint8_t parameter = 0)
{
    // The time is dropped here. Callers may compare the result directly with a Reply: an empty
    // optional is unequal to any Reply, so a missing answer fails the comparison instead of being
    // dereferenced.
    return Transact(code, parameter).reply;
}

// For a command that must go unanswered: waits QuietMs only.
bool Unanswered(std::uint8_t code, std::uint8_t parameter = 0)
{
    // A reply of any kind within QuietMs makes this false, also one with the wrong code. Frames
    // the panel rejects, such as those with a bad checksum, are never published and count as no
    // answer.
    return !Transact(code, parameter, QuietMs).reply.has_value();
}

// A scratch folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so the string has to be a writable local
        // and is stored only after the call.
        std::string pattern = (fs::temp_directory_path() / "kalvenor-sim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        // The error_code form keeps a failed removal from throwing a filesystem error out of a
        // destructor. remove_all deletes symbolic links themselves and does not follow them, so a
        // leftover link to a device does not touch the device.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// The whole program runs with its own XDG_RUNTIME_DIR, so that nothing here
// (the heater-sim command included) can touch the user's.
class IsolatedRuntime : public ::testing::Environment {
public:
    // Runs before the first test. Child programs get the same folder because Spawn hands them this
    // process's environment.
    void SetUp() override
    {
        dir_.emplace();
        ::setenv("XDG_RUNTIME_DIR", dir_->Path().c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }

private:
    // Optional so that the folder is made in SetUp and removed in TearDown, not while static
    // objects are being built or destroyed.
    std::optional<TempDir> dir_;
};
// The initialiser does the work: it registers the environment before main starts the tests.
// GoogleTest takes ownership of the object and deletes it, so it must not be deleted here as well.
[[maybe_unused]] ::testing::Environment* const isolatedRuntime =
    ::testing::AddGlobalTestEnvironment(new IsolatedRuntime);

// Gives an empty string when the path is missing or is not a link. Comparing that with SlavePath()
// proves something only while the simulator is plugged in, since SlavePath() is empty too when it
// is not.
std::string Readlink(const fs::path& link)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

bool IsSymlink(const fs::path& p)
{
    std::error_code ec;
    // Looks at the entry itself without following it, so a link whose device has vanished still
    // counts. A missing path gives false.
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// True if some other open file description holds a flock on path: ours
// cannot take it.
bool LockHeld(const fs::path& path)
{
    // A flock belongs to the open file description, not to the process. This fresh open therefore
    // conflicts with a lock held by a simulator in this very process just as with one held by a
    // child. A missing file or a symbolic link fails to open and counts as not held.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // Without LOCK_NB the call would wait for the holder to let go. Only EWOULDBLOCK means that
    // somebody holds the lock; any other failure does not count. If the lock is obtained, closing
    // the descriptor gives it back at once.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// A regular file (not a link) with exactly these permission bits.
bool RegularWithMode(const fs::path& path, mode_t mode)
{
    struct stat st{};
    // lstat does not follow links, so a link to a suitable file fails. The mask 07777 includes the
    // set-id and sticky bits: 0600 matches 0600 exactly, but not 01600.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode;
}

// Keeps a device open for as long as it lives. A pty's number is not handed
// out again while any descriptor on its slave is open, so this makes a
// replugged simulator's new slave differ from the old one even though the
// panel lets go of a hung-up device at once.
class Holder {
public:
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. Open the
    // holder before the panel opens the same device, because the panel's exclusive mode can turn
    // later opens away.
    explicit Holder(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Holder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor number twice, and by the second time that number
    // might belong to another file.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // A failed open is not reported by the constructor, so tests have to check this before relying
    // on the device number staying taken.
    bool Holds() const { return fd_ >= 0; }

private:
    int fd_;
};

fs::path LockOf(const fs::path& link)
{
    // The suffix is added to the whole name: "ports/p" becomes "ports/p.lock", in the same folder
    // as the link.
    return link.string() + ".lock";
}

// A simulator with the panel's port open on it.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slave path exists only once the pair is open, so the order is open, check the path,
        // then let the panel open it. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_TRUE(sim.Open());
        ASSERT_FALSE(sim.SlavePath().empty());
        ASSERT_TRUE(OpenPort(sim.SlavePath()));
    }
    // Runs before the fixture, and with it the simulator, is destroyed. Several tests have already
    // closed the port by then, so ClosePort has to accept being called again with nothing open.
    void TearDown() override { ClosePort(); }

    // The entries the simulator wrote, in order.
    std::vector<SimFrame> Written() const
    {
        // Leaves out what the panel sent, so sizes and indexes here count replies and raw writes
        // only. A reply with noise around it is still one entry.
        std::vector<SimFrame> out;
        for (const auto& f : sim.Log())
            if (!f.fromPanel)
                out.push_back(f);
        return out;
    }

    // The reply is logged as it is written, just after the command was
    // received: wait for it rather than look at once.
    std::size_t WaitWritten(std::size_t count) const
    {
        // Returns the number found even when the time runs out, so the caller compares it and sees
        // the shortfall. It can also return more than asked for.
        const auto t0 = Clock::now();
        while (Written().size() < count && MsSince(t0) < AnswerMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Written().size();
    }

    // A new simulator for each test, so each parameter case starts with factory settings, mode 0
    // and no faults whatever ran before it.
    HeaterSim sim;
};

// --- reading values ------------------------------------------------------

struct ReadCase {
    const char* name;
    // May be empty; the test then reads the simulator's defaults. A null pointer turns into an
    // empty std::function, which tests as false.
    std::function<void(HeaterSim&)> setup;
    std::uint8_t code;
    std::uint8_t expected;
};

// SimTest supplies the simulator and the open port, WithParamInterface the table row. It is used
// instead of TestWithParam because the fixture already derives from Test.
class SimRead : public SimTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SimRead, AnswersWithItsCodeAndValue)
{
    const ReadCase& c = GetParam();
    if (c.setup)
        c.setup(sim);
    const auto reply = Ask(c.code);
    // An ASSERT, since the lines below dereference the reply.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(reply->value, c.expected);
}

// The defaults listed here are those of a fresh simulator. Mode 9 shows that SetMode passes on a
// value outside the known modes, and code 100 that an unknown command is answered with its own
// code and value 0. The lambda turns each row's name into the test name, so names have to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Reads, SimRead,
    ::testing::Values(ReadCase{"ModeStopped", nullptr, ReadMode, 0},
                      ReadCase{"ModeSet", [](HeaterSim& s) { s.SetMode(3); }, ReadMode, 3},
                      ReadCase{"ModeOutOfTable", [](HeaterSim& s) { s.SetMode(9); }, ReadMode, 9},
                      ReadCase{"VoltageDefault", nullptr, ReadVoltage, 148},
                      ReadCase{"VoltageSet", [](HeaterSim& s) { s.SetVoltage(131); }, ReadVoltage, 131},
                      ReadCase{"TemperatureDefault", nullptr, ReadTemperature, 25},
                      ReadCase{"TemperatureSet", [](HeaterSim& s) { s.SetTemperature(200); }, ReadTemperature, 200},
                      ReadCase{"PreRead", nullptr, PreRead, 0},
                      ReadCase{"FuelKindlingFactory", nullptr, ReadFuelKindling, 50},
                      ReadCase{"FuelBurning1Factory", nullptr, ReadFuelBurning1, 45},
                      ReadCase{"FuelBurning2Factory", nullptr, ReadFuelBurning2, 40},
                      ReadCase{"TurbineKindlingFactory", nullptr, ReadTurbineKindling, 3},
                      ReadCase{"TurbineBurning1Factory", nullptr, ReadTurbineBurning1, 4},
                      ReadCase{"TurbineBurning2Factory", nullptr, ReadTurbineBurning2, 6},
                      ReadCase{"TimeToWorkFactory", nullptr, ReadTimeToWork, 30},
                      ReadCase{"CabinFanFactory", nullptr, ReadCabinFanMode, 0},
                      ReadCase{"SettingSetDirectly", [](HeaterSim& s) { s.SetSetting(SetTimeToWork, 200); },
                               ReadTimeToWork, 200},
                      ReadCase{"UnknownCodeEchoed", nullptr, 100, 0},
                      ReadCase{"StartRepliesZero", nullptr, Start, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- settings ------------------------------------------------------------

struct SettingCase {
    const char* name;
    std::uint8_t setCode;
    std::uint8_t readCode;
    // What the panel asks for, next to what the simulator is to keep. They differ where the range
    // clips: 5 sent for the kindling fuel is stored as 10, 120 for the time to work as 99.
    std::uint8_t sent;
    std::uint8_t stored;
};

class SimSetting : public SimTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SimSetting, StoresClampedValueAndRepliesWithIt)
{
    const SettingCase& c = GetParam();
    const auto reply = Ask(c.setCode, c.sent);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.setCode);
    EXPECT_EQ(reply->value, c.stored);
    // The value is checked three ways: in the reply to the setting command, in the simulator's own
    // state, and by asking with the matching read code. Note that Setting() is keyed by the set
    // code, not by the read code.
    EXPECT_EQ(sim.Setting(c.setCode), c.stored);
    const auto back = Ask(c.readCode);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, c.readCode);
    EXPECT_EQ(back->value, c.stored);
}

// Rows cover values inside, below, above and exactly on a limit. Fuel runs from 10 to 100 and
// turbine speed from 0 to 10, so 150 becomes 100, 12 becomes 10 and 0 stays 0. The cabin fan mode
// is not clipped: 17 comes back as 17.
INSTANTIATE_TEST_SUITE_P(
    Settings, SimSetting,
    ::testing::Values(SettingCase{"FuelKindlingInRange", SetFuelKindling, ReadFuelKindling, 70, 70},
                      SettingCase{"FuelKindlingBelow", SetFuelKindling, ReadFuelKindling, 5, 10},
                      SettingCase{"FuelBurning1Above", SetFuelBurning1, ReadFuelBurning1, 150, 100},
                      SettingCase{"FuelBurning2Top", SetFuelBurning2, ReadFuelBurning2, 100, 100},
                      SettingCase{"TurbineKindlingAbove", SetTurbineKindling, ReadTurbineKindling, 12, 10},
                      SettingCase{"TurbineBurning1Zero", SetTurbineBurning1, ReadTurbineBurning1, 0, 0},
                      SettingCase{"TurbineBurning2InRange", SetTurbineBurning2, ReadTurbineBurning2, 7, 7},
                      SettingCase{"TimeToWorkInRange", SetTimeToWork, ReadTimeToWork, 60, 60},
                      SettingCase{"TimeToWorkAbove", SetTimeToWork, ReadTimeToWork, 120, 99},
                      SettingCase{"CabinFanAbove50", SetCabinFanMode, ReadCabinFanMode, CabinFanAbove50, 255},
                      SettingCase{"CabinFanAnyValue", SetCabinFanMode, ReadCabinFanMode, 17, 17}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimModel, FactoryValuesDifferFromThePanelsStartingValues)
{
    HeaterSim sim;
    // The panel's starting values written out by hand; change them together with the panel's. If a
    // factory value equalled one of these, a test could not tell a value read from the heater from
    // one the panel had all along. For kindling fuel that is 50 against 70.
    const std::pair<std::uint8_t, std::uint8_t> panelStart[] = {
        {SetFuelKindling, 70}, {SetFuelBurning1, 70}, {SetFuelBurning2, 70}, {SetTurbineKindling, 5},
        {SetTurbineBurning1, 5}, {SetTurbineBurning2, 5}, {SetTimeToWork, 60},
    };
    for (const auto& [code, panelValue] : panelStart) {
        // The cast to int makes a failure print the code as a number; a uint8_t would be printed
        // as a character.
        EXPECT_NE(sim.Setting(code), panelValue) << int(code);
        EXPECT_EQ(sim.Setting(code), HeaterSim::FactorySetting(code)) << int(code);
        // In a fresh simulator the working and the permanent settings both start from the factory
        // values.
        EXPECT_EQ(sim.PermanentSetting(code), HeaterSim::FactorySetting(code)) << int(code);
    }
    EXPECT_EQ(sim.Setting(SetCabinFanMode), 0);
    // A code that is not a setting gives 0 rather than an error, so a mistyped code in a test
    // looks like a setting of 0.
    EXPECT_EQ(sim.Setting(ReadMode), 0); // not a setting
}

TEST_F(SimTest, SettingRangeCanBeChanged)
{
    // With 20 to 30 in force, 70 sent over the line is stored as 30 and 1 as 20. The default range
    // would have kept 70 and raised 1 to 10, so both replies show the new limits.
    sim.SetSettingRange(SetFuelKindling, 20, 30);
    auto reply = Ask(SetFuelKindling, 70);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 30);
    reply = Ask(SetFuelKindling, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 20);
    // No clamping when set from the test side.
    sim.SetSetting(SetFuelKindling, 99);
    EXPECT_EQ(sim.Setting(SetFuelKindling), 99);
}

TEST_F(SimTest, WriteConfigKeepsAndRestoreFactoryBringsBack)
{
    // Two of the settings are changed so that the check of the turbine value further down, still
    // 3, can show that WriteConfig leaves the untouched ones as they were.
    ASSERT_TRUE(Ask(SetFuelKindling, 80));
    ASSERT_TRUE(Ask(SetTimeToWork, 45));
    auto reply = Ask(WriteConfig);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Reply{WriteConfig, 0}));
    EXPECT_EQ(sim.PermanentSetting(SetFuelKindling), 80);
    EXPECT_EQ(sim.PermanentSetting(SetTimeToWork), 45);
    EXPECT_EQ(sim.PermanentSetting(SetTurbineKindling), 3);

    // A change after WriteConfig reaches the working value only. This leaves three different
    // numbers, 90 working, 80 permanent and 50 factory, so the next step can show which of them
    // RestoreFactory picks.
    ASSERT_TRUE(Ask(SetFuelKindling, 90));
    EXPECT_EQ(sim.PermanentSetting(SetFuelKindling), 80);

    reply = Ask(RestoreFactory);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Reply{RestoreFactory, 0}));
    // 50 and not 80: the command goes back to the factory value, not to the last one saved.
    EXPECT_EQ(sim.Setting(SetFuelKindling), 50);
    EXPECT_EQ(sim.Setting(SetTimeToWork), 30);
    reply = Ask(ReadFuelKindling);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, 50);
}

TEST_F(SimTest, ActuatorsSwitchAndReplyZero)
{
    for (const std::uint8_t on : {PlugOn, WaterPumpOn, FanOn, FuelPumpOn, TurbineOn}) {
        // Relies on each off code being the on code plus one. An actuator added to the list has to
        // keep to that pairing.
        const auto off = static_cast<std::uint8_t>(on + 1);
        EXPECT_FALSE(sim.ActuatorOn(on)) << int(on);
        EXPECT_EQ(Ask(on), (Reply{on, 0}));
        EXPECT_TRUE(sim.ActuatorOn(on)) << int(on);
        // ActuatorOn takes either code of a pair and tells the state of the actuator, so asking
        // with the off code while it runs also gives true.
        EXPECT_TRUE(sim.ActuatorOn(off)) << int(on);
        EXPECT_EQ(Ask(off), (Reply{off, 0}));
        EXPECT_FALSE(sim.ActuatorOn(on)) << int(on);
    }
}

// --- modes ---------------------------------------------------------------

// Polls ReadMode until it reports want; the modes seen on the way are
// appended to seen.
bool WaitForMode(std::uint8_t want, std::vector<std::uint8_t>& seen, int timeoutMs = 3000)
{
    // The time is checked between questions, not during them. With a silent heater each Ask takes
    // 2000 ms, so the default limit of 3000 ends after the second one, at about 4 seconds.
    const auto t0 = Clock::now();
    while (MsSince(t0) < timeoutMs) {
        const auto reply = Ask(ReadMode);
        if (reply) {
            // Repeats are folded, so polls reading 1, 1, 2, 2, 3 leave {1, 2, 3}. A mode shorter
            // than the gap between two polls can be missed, so tests that compare the whole list
            // use timings of 100 ms or more.
            if (seen.empty() || seen.back() != reply->value)
                seen.push_back(reply->value);
            // If the heater is already in the wanted mode, the first reply ends the wait. Waiting
            // for 0 after Start works because the command is carried out before its reply arrives,
            // so the first poll already reads 1.
            if (reply->value == want)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(SimTest, StartAndStopGoThroughTheModes)
{
    // The three times belong to modes 1, 2 and 4. Modes 0 and 3 have none: they last until a
    // command changes them. 200 ms leaves room for many polls in each stage.
    sim.SetModeTimings(200, 200, 200);
    EXPECT_EQ(Ask(Stop), (Reply{Stop, 0})); // stopped stays stopped
    EXPECT_EQ(sim.Mode(), 0);

    EXPECT_EQ(Ask(Start), (Reply{Start, 0}));
    std::vector<std::uint8_t> seen;
    ASSERT_TRUE(WaitForMode(3, seen));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(sim.Mode(), 3);

    EXPECT_EQ(Ask(Stop), (Reply{Stop, 0}));
    // WaitForMode appends, so the list has to be emptied or the modes from the start would come
    // before those of the stop.
    seen.clear();
    ASSERT_TRUE(WaitForMode(0, seen));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{4, 0}));
}

TEST(SimModel, ModesAdvanceWithoutBeingAsked)
{
    HeaterSim sim; // not even open
    sim.SetModeTimings(40, 40, 40);
    sim.SetMode(1);
    EXPECT_EQ(sim.Mode(), 1);
    // Modes 1 and 2 take 40 ms each, so mode 3 is reached after 80 ms and the sleep leaves 50 ms
    // to spare. Oversleeping does no harm, because mode 3 does not end by itself; the same holds
    // for mode 0 below.
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    EXPECT_EQ(sim.Mode(), 3);
    sim.SetMode(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(sim.Mode(), 0);
}

// The heater's own behaviour set in process: the sag, the cabin, failed
// starts, heater time; the readings on the line follow.
TEST_F(SimTest, HeaterBehaviourSetInProcessReachesTheLine)
{
    sim.SetVoltage(148);
    // A sag of 1.0 V lowers the raw reading by 12 steps while the plug is on: 148 becomes 136.
    // Voltage() gives the sagging value as well, and switching the plug off brings back 148.
    sim.SetSag(1.0);
    EXPECT_EQ(Ask(PlugOn), (Reply{PlugOn, 0}));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 136}));
    EXPECT_EQ(sim.Voltage(), 136);
    EXPECT_EQ(Ask(PlugOff), (Reply{PlugOff, 0}));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 148}));

    sim.SetAmbient(10);
    sim.SetCabinTemperature(30.2);
    sim.SetThermal(true);
    // The cabin holds 30.2 degrees and the line carries a whole number, so 30 is read. This is
    // asked before the time scale goes up, as the cabin would otherwise have begun to cool
    // noticeably.
    EXPECT_EQ(Ask(ReadTemperature), (Reply{ReadTemperature, 30}));
    sim.SetTimeScale(100000); // a heater day in under a second
    std::optional<Reply> cooled;
    // An empty optional differs from the wanted reply, so the loop starts and goes on through
    // missed answers too. It sleeps at most 100 times 20 ms, 2 seconds, more than twice the 0.86
    // seconds a heater day takes at this scale.
    for (int i = 0; i < 100 && cooled != Reply{ReadTemperature, 10}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cooled = Ask(ReadTemperature);
    }
    EXPECT_EQ(cooled, (Reply{ReadTemperature, 10}));
    EXPECT_NEAR(sim.CabinTemperature(), 10.0, 0.5);

    // Has to go back to 1 before the start is tried. At 100000 times the speed a mode of 100 ms
    // would last a microsecond and no poll would see it.
    sim.SetTimeScale(1);
    sim.SetModeTimings(100, 100, 100);
    sim.SetFailStarts(1);
    EXPECT_EQ(Ask(Start), (Reply{Start, 0}));
    std::vector<std::uint8_t> seen;
    ASSERT_TRUE(WaitForMode(0, seen));
    // The failed start kindles and drops back to 0 without burning. The count of 1 is then used
    // up, so the same command below goes all the way to mode 3.
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(Ask(Start), (Reply{Start, 0}));
    seen.clear();
    ASSERT_TRUE(WaitForMode(3, seen));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(SimTest, StopWhileKindlingBlowsThenStops)
{
    // The long first two times keep the heater from leaving kindling before Stop arrives. The
    // third is short, as blowing has to end within the 3 seconds WaitForMode allows, yet long
    // enough for the next poll to read mode 4.
    sim.SetModeTimings(5000, 5000, 100);
    ASSERT_TRUE(Ask(Start));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 1}));
    ASSERT_TRUE(Ask(Stop));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 4}));
    std::vector<std::uint8_t> seen;
    EXPECT_TRUE(WaitForMode(0, seen));
}

// --- faults --------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::function<void(HeaterSim&)> setup;
    // Decides how long the test waits: up to AnswerMs for a reply that has to come, only QuietMs
    // where silence is expected.
    bool answered;
    std::uint8_t replyCode = ReadMode; // when answered
    // A lower bound only; 0 checks nothing. The values sit about 5 ms below the expected delay or
    // lower.
    double minMs = 0;                  // when answered
};

class SimFault : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFault, ReadModeOutcome)
{
    const FaultCase& c = GetParam();
    // A value other than 0 shows that the reply carries the heater's mode and not a zeroed field.
    // It is set before the fault so that setup has the last word.
    sim.SetMode(2);
    c.setup(sim);
    const Outcome out = Transact(ReadMode, 0, c.answered ? AnswerMs : QuietMs);
    // The command counts as received even when the simulator keeps quiet, so a silent case proves
    // that the heater withheld its answer and not that the frame got lost on the way.
    ASSERT_TRUE(sim.WaitForReceived(1, AnswerMs));
    EXPECT_EQ(sim.ReceivedCodes(), std::vector<std::uint8_t>{ReadMode});
    if (!c.answered) {
        // The message after << is evaluated only when the check fails, which is when there is a
        // reply to dereference.
        EXPECT_FALSE(out.reply) << "got code " << int(out.reply->code);
        return;
    }
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->code, c.replyCode);
    EXPECT_EQ(out.reply->value, 2);
    EXPECT_GE(out.ms, c.minMs);
}

// For the split cases the pauses lie between the pieces: 3 pieces with 30 ms give two pauses, 60
// ms, checked against 55; 6 pieces with 5 ms give 25 ms, checked against 20. Noise on either side
// leaves the panel without a published reply. In a script step the second field is an extra delay
// in ms, so 100 is checked against 95.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimFault,
    ::testing::Values(
        FaultCase{"None", [](HeaterSim&) {}, true},
        FaultCase{"Silent", [](HeaterSim& s) { s.SetSilent(true); }, false},
        FaultCase{"WrongCode", [](HeaterSim& s) { s.SetWrongCode(true); }, true, ReadMode + 1},
        FaultCase{"BadChecksum", [](HeaterSim& s) { s.SetBadChecksum(true); }, false},
        FaultCase{"NoiseBefore", [](HeaterSim& s) { s.SetNoiseBefore(3); }, false},
        FaultCase{"NoiseAfter", [](HeaterSim& s) { s.SetNoiseAfter(3); }, false},
        FaultCase{"SplitInThree", [](HeaterSim& s) { s.SetSplit(3, 30); }, true, ReadMode, 55},
        FaultCase{"SplitBytewise", [](HeaterSim& s) { s.SetSplit(6, 5); }, true, ReadMode, 20},
        FaultCase{"Delay", [](HeaterSim& s) { s.SetDelayMs(120); }, true, ReadMode, 115},
        FaultCase{"ByteTiming", [](HeaterSim& s) { s.SetByteTiming(true); }, true, ReadMode, 6},
        FaultCase{"AnswerLimitZero", [](HeaterSim& s) { s.SetAnswerLimit(0); }, false},
        FaultCase{"AnswerLimitOne", [](HeaterSim& s) { s.SetAnswerLimit(1); }, true},
        FaultCase{"SilentCode", [](HeaterSim& s) { s.SetSilentCodes({ReadMode}); }, false},
        FaultCase{"OtherCodeSilent", [](HeaterSim& s) { s.SetSilentCodes({ReadVoltage}); }, true},
        FaultCase{"DropEveryFirst", [](HeaterSim& s) { s.SetDropEvery(1); }, false},
        FaultCase{"ScriptSilent", [](HeaterSim& s) { s.PushScript({FrameAction::Silent, 0}); }, false},
        FaultCase{"ScriptWrongCode", [](HeaterSim& s) { s.PushScript({FrameAction::WrongCode, 0}); }, true,
                  ReadMode + 1},
        FaultCase{"ScriptBadChecksum", [](HeaterSim& s) { s.PushScript({FrameAction::BadChecksum, 0}); }, false},
        FaultCase{"ScriptDelay", [](HeaterSim& s) { s.PushScript({FrameAction::Normal, 100}); }, true, ReadMode, 95},
        FaultCase{"ScriptStepOverridesSilent",
                  [](HeaterSim& s) {
                      // A step that names an action replaces the standing faults for its frame:
                      // the reply comes, with the wrong code, although the simulator is set to
                      // silent.
                      s.SetSilent(true);
                      s.PushScript({FrameAction::WrongCode, 0});
                  },
                  true, ReadMode + 1},
        FaultCase{"ScriptNormalKeepsGlobalFaults",
                  [](HeaterSim& s) {
                      // A step with the action Normal adds nothing of its own, so the standing
                      // wrong code still applies and ReadMode comes back one too high.
                      s.SetWrongCode(true);
                      s.PushScript({FrameAction::Normal, 0});
                  },
                  true, ReadMode + 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, WrongCodeWrapsAround)
{
    sim.SetWrongCode(true);
    // The wrong code is the command's code plus one in eight bits: 255 + 1 is 256, which wraps to
    // 0.
    EXPECT_EQ(Ask(255), (Reply{0, 0}));
}

TEST_F(SimTest, BadChecksumSpoilsOnlyByteFour)
{
    sim.SetBadChecksum(true);
    EXPECT_TRUE(Unanswered(ReadVoltage));
    const auto written = Written();
    ASSERT_EQ(written.size(), 1u);
    const auto& b = written[0].bytes;
    ASSERT_EQ(b.size(), FrameSize);
    // The undamaged frame for the same answer. Bytes 0 to 3 have to match it, which limits the
    // damage to the checksum in byte 4.
    const auto good = EncodeReply(ReadVoltage, 148);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 4, good.begin()));
    EXPECT_NE(b[4], good[4]);
    // The spoilt byte must not happen to be the end mark either, or the panel would be tested with
    // a frame that seems to end early instead of one with a bad checksum.
    EXPECT_NE(b[4], FrameEnd);
    EXPECT_EQ(b[5], FrameEnd);
}

TEST_F(SimTest, NoiseSurroundsTheReplyAndNeverHoldsFrameEnd)
{
    // Two different lengths, so that mixing up the sides would move the frame to position 200 and
    // fail the last check. The entry holds 300 + 6 + 200 = 506 bytes.
    sim.SetNoiseBefore(300);
    sim.SetNoiseAfter(200);
    EXPECT_TRUE(Unanswered(ReadMode));
    const auto written = Written();
    ASSERT_EQ(written.size(), 1u);
    const auto& b = written[0].bytes;
    ASSERT_EQ(b.size(), 300 + FrameSize + 200);
    // The one end mark is the frame's own. One inside random noise could look like the end of a
    // frame and make the outcome depend on chance.
    EXPECT_EQ(std::count(b.begin(), b.end(), FrameEnd), 1);
    const auto frame = EncodeReply(ReadMode, 0);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), b.begin() + 300));
}

TEST_F(SimTest, DropEveryThirdFrame)
{
    sim.SetDropEvery(3);
    std::vector<bool> answered;
    for (int i = 0; i < 6; ++i)
        answered.push_back(Transact(ReadMode, 0, QuietMs).reply.has_value());
    // The count starts with the first frame after the setting, and dropped frames count too:
    // numbers 3 and 6 go unanswered.
    EXPECT_EQ(answered, (std::vector<bool>{true, true, false, true, true, false}));
}

TEST_F(SimTest, AnswerLimitThenSilentUntilLifted)
{
    // The limit counts answers over all codes together, not per code: one mode and one voltage
    // reply use it up, and then both commands go unanswered. A negative limit means none.
    sim.SetAnswerLimit(2);
    EXPECT_TRUE(Ask(ReadMode));
    EXPECT_TRUE(Ask(ReadVoltage));
    EXPECT_TRUE(Unanswered(ReadMode));
    EXPECT_TRUE(Unanswered(ReadVoltage));
    sim.SetAnswerLimit(-1);
    EXPECT_TRUE(Ask(ReadMode));
}

TEST_F(SimTest, SilentCodesLeaveOtherCodesAnswered)
{
    sim.SetSilentCodes({ReadMode, Start});
    EXPECT_TRUE(Unanswered(ReadMode));
    EXPECT_TRUE(Unanswered(Start));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 148}));
    // Each call replaces the whole set, so an empty one makes every code answered again.
    sim.SetSilentCodes({});
    EXPECT_TRUE(Ask(ReadMode));
}

TEST_F(SimTest, ScriptStepsAreUsedOnePerFrame)
{
    // Steps queue up and one is used for each command, in the order pushed. Unanswered frames use
    // theirs as well: the silent first step is gone when the second question arrives.
    sim.PushScript({FrameAction::Silent, 0});
    sim.PushScript({FrameAction::WrongCode, 0});
    sim.PushScript({FrameAction::BadChecksum, 0});
    sim.PushScript({FrameAction::Normal, 0});
    EXPECT_TRUE(Unanswered(ReadMode));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode + 1, 0}));
    EXPECT_TRUE(Unanswered(ReadMode));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0})); // script used up
}

// A command left unanswered was not heard, so not carried out; a command
// with a spoilt reply was.
TEST_F(SimTest, UnansweredCommandsAreNotCarriedOut)
{
    // The setting tells the cases apart: it stays at the factory value 50 after a silent or
    // dropped command. Each fault is switched off before the next one, so that only one is at work
    // at a time.
    sim.SetSilent(true);
    EXPECT_TRUE(Unanswered(SetFuelKindling, 80));
    EXPECT_EQ(sim.Setting(SetFuelKindling), 50);
    sim.SetSilent(false);

    sim.SetDropEvery(1);
    EXPECT_TRUE(Unanswered(SetFuelKindling, 80));
    EXPECT_EQ(sim.Setting(SetFuelKindling), 50);
    sim.SetDropEvery(0);

    sim.SetBadChecksum(true);
    EXPECT_TRUE(Unanswered(SetFuelKindling, 80));
    // Here the heater acted and only its answer was lost. To the panel this looks the same as a
    // command that was not heard, so silence does not tell it whether a setting was changed.
    EXPECT_EQ(sim.Setting(SetFuelKindling), 80);
}

TEST_F(SimTest, SplitReplyIsWrittenInPieces)
{
    sim.SetSplit(3, 20);
    ASSERT_TRUE(Ask(ReadMode));
    // The pieces are a matter of timing on the line only. Tests that count entries in Written()
    // therefore count replies, however they were split.
    ASSERT_EQ(Written().size(), 1u); // logged once, as the whole reply
    EXPECT_EQ(Written()[0].bytes.size(), FrameSize);
}

// --- the incoming byte stream --------------------------------------------

TEST_F(SimTest, ReceiverResynchronisesAndIgnoresEchoesAndJunk)
{
    // The panel has to let go of the slave first, because this test writes its own bytes to it and
    // needs to control how they are cut up.
    ClosePort();
    const int fd = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The stray 0xFA looks like the start of a command. A receiver that took the next six bytes as
    // one frame would swallow the first four bytes of the real command after it, so it has to look
    // for a new start inside what it rejects.
    std::vector<std::uint8_t> bytes = {0x00, 0xFA, 0x11}; // junk, a false start
    const auto read = EncodeCommand(ReadMode, 0);
    bytes.insert(bytes.end(), read.begin(), read.end());
    // A frame in the heater's own format, as if its reply had come back down the line. It must be
    // skipped and not answered, or simulator and echo could keep each other going.
    const auto echo = EncodeReply(ReadMode, 0);
    bytes.insert(bytes.end(), echo.begin(), echo.end());
    auto broken = EncodeCommand(ReadVoltage, 0);
    // One flipped bit in an otherwise valid command. The correct copy follows directly, so the
    // receiver has to find the next frame straight after a rejected one.
    broken[4] ^= 0x01; // bad checksum
    bytes.insert(bytes.end(), broken.begin(), broken.end());
    const auto voltage = EncodeCommand(ReadVoltage, 0);
    // The first write holds 3 junk bytes, three frames of 6 and half a frame, 24 bytes in all; the
    // second brings the last 3.
    bytes.insert(bytes.end(), voltage.begin(), voltage.begin() + 3); // in two writes
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(sim.WaitForReceived(1, AnswerMs));
    // Gives the simulator time to read the first part alone, so that it has to keep half a frame
    // between two reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::write(fd, voltage.data() + 3, 3), 3);
    ASSERT_TRUE(sim.WaitForReceived(2, AnswerMs));
    ::close(fd);

    EXPECT_EQ(sim.ReceivedCodes(), (std::vector<std::uint8_t>{ReadMode, ReadVoltage}));
    EXPECT_EQ(sim.Received()[0].parameter, 0);
    // Everything received is in the log once, in order.
    std::vector<std::uint8_t> incoming;
    for (const auto& f : sim.Log())
        if (f.fromPanel)
            incoming.insert(incoming.end(), f.bytes.begin(), f.bytes.end());
    // Completes the expected stream with the second write. The log has to hold the junk, the echo
    // and the broken frame as well, since it records what arrived and not just what was
    // understood.
    bytes.insert(bytes.end(), voltage.begin() + 3, voltage.end());
    EXPECT_EQ(incoming, bytes);
    EXPECT_EQ(WaitWritten(2), 2u); // answered the two commands only
    // Waiting for two entries cannot show that there is no third. The pause gives a wrong answer
    // to the echo or the broken frame time to turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Written().size(), 2u);
}

TEST_F(SimTest, ParameterIsDecoded)
{
    // The two halves of 0x5A differ, so a decoder that swapped them would give 0xA5 and be caught.
    ASSERT_TRUE(Ask(SetTimeToWork, 0x5A));
    const auto received = sim.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].code, SetTimeToWork);
    EXPECT_EQ(received[0].parameter, 0x5A);
}

TEST_F(SimTest, WriteRawReachesThePanel)
{
    // No command is sent here, so Transact cannot be used; the slot is cleared by hand, before
    // writing, for the same reason as there.
    ReplyReady.store(false, std::memory_order_release);
    // The simulator's own mode is 0, so a 7 can only come from these raw bytes.
    const auto frame = EncodeReply(ReadMode, 7);
    sim.WriteRaw({frame.begin(), frame.end()});
    const auto t0 = Clock::now();
    while (!ReplyReady.load(std::memory_order_acquire) && MsSince(t0) < AnswerMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ReplyReady.load(std::memory_order_acquire));
    EXPECT_EQ(ReplyCode.load(), ReadMode);
    EXPECT_EQ(ReplyValue.load(), 7);
    // Raw writes go into the log like replies do.
    ASSERT_EQ(Written().size(), 1u);
}

TEST_F(SimTest, LogHasTimesInOrderAndClears)
{
    ASSERT_TRUE(Ask(ReadMode));
    ASSERT_TRUE(Ask(ReadVoltage));
    const auto log = sim.Log();
    // Two exchanges make four entries, command and reply in turn, so index 2 is the second
    // command.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[0].fromPanel);
    EXPECT_FALSE(log[1].fromPanel);
    const auto voltage = EncodeCommand(ReadVoltage, 0);
    EXPECT_EQ(log[2].bytes, std::vector<std::uint8_t>(voltage.begin(), voltage.end()));
    // The comparison is a strict less-than, so two entries with the same time still count as
    // sorted.
    EXPECT_TRUE(std::is_sorted(log.begin(), log.end(), [](const auto& a, const auto& b) { return a.time < b.time; }));
    sim.ClearLog();
    EXPECT_TRUE(sim.Log().empty());
    EXPECT_TRUE(sim.Received().empty());
    // Waiting counts commands received since the log was cleared. The earlier two no longer
    // satisfy it, and it gives up after 20 ms.
    EXPECT_FALSE(sim.WaitForReceived(1, 20));
}

TEST_F(SimTest, ObserverSeesEveryEntry)
{
    // The observer may run on another thread than the test, so both sides take the mutex before
    // touching the list.
    std::mutex m;
    std::vector<FrameKind> kinds;
    sim.SetFrameObserver([&](const SimFrame&, FrameKind kind, std::uint8_t code) {
        std::lock_guard lock(m);
        kinds.push_back(kind);
        EXPECT_EQ(code, ReadMode);
    });
    ASSERT_TRUE(Ask(ReadMode));
    // Taken off before the function ends: the simulator belongs to the fixture and outlives the
    // mutex and the list that the lambda refers to.
    sim.SetFrameObserver({});
    std::lock_guard lock(m);
    // The reply is reported with the code of the command it answers, so the check inside the
    // observer holds for both entries.
    EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::Command, FrameKind::Reply}));
}

// --- the line itself -----------------------------------------------------

TEST_F(SimTest, PanelCanCloseAndReopenTheSameSlave)
{
    ASSERT_TRUE(Ask(ReadMode));
    ClosePort();
    // The panel's exclusive mode must not outlive its descriptor: once it is
    // gone, the simulator clears it (otherwise only root could reopen).
    const int fd = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // The flag can only be looked at where the system supports it; elsewhere the test goes
    // straight on to reopening the port.
    if (ExclusiveFlagReadable()) {
        // Starts as 1 so that a failing ioctl, which ends the loop without filling it in, fails
        // the check instead of passing it.
        int exclusive = 1;
        const auto t0 = Clock::now();
        while (MsSince(t0) < AnswerMs && ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(exclusive, 0);
    }
    ::close(fd);
    ASSERT_TRUE(OpenPort(sim.SlavePath()));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
}

TEST_F(SimTest, UnplugSilencesAndPlugGivesANewWorkingSlave)
{
    // The port is closed for a moment so that the holder can open the slave first; the panel then
    // opens it alongside.
    ClosePort();
    const Holder held(sim.SlavePath());
    ASSERT_TRUE(held.Holds());
    ASSERT_TRUE(OpenPort(sim.SlavePath()));
    ASSERT_TRUE(Ask(ReadMode));
    const std::string before = sim.SlavePath();
    EXPECT_TRUE(sim.Unplug());
    EXPECT_EQ(sim.SlavePath(), "");
    // The result tells whether there was anything to unplug, so a second call gives false and
    // changes nothing.
    EXPECT_FALSE(sim.Unplug());
    // Asked twice on purpose of the second case: the first send meets a device that has just hung
    // up, the second one that is already known to be gone.
    EXPECT_TRUE(Unanswered(ReadMode));
    EXPECT_TRUE(Unanswered(ReadMode));

    ASSERT_TRUE(sim.Plug());
    const std::string after = sim.SlavePath();
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after, before); // the old slave is still held
    // The panel still has the old, dead device as its port. It has to close that one before
    // opening the new path.
    ClosePort();
    ASSERT_TRUE(OpenPort(after));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
    // One command from before unplugging and one from after. The two sent in between reached
    // nobody and are not in the list.
    EXPECT_EQ(sim.ReceivedCodes(), (std::vector<std::uint8_t>{ReadMode, ReadMode})); // log survives
}

TEST(SimLine, CloseIsPromptEvenWhileDelaying)
{
    HeaterSim sim;
    ASSERT_TRUE(sim.Open());
    ASSERT_TRUE(OpenPort(sim.SlavePath()));
    sim.SetDelayMs(60000);
    // Sent by hand and not through Transact, which would wait for a reply that is a minute away.
    TxFrame = EncodeCommand(ReadMode, 0);
    SendFrame();
    // Makes sure that the simulator has taken the command and is in its delay before Close is
    // timed; otherwise Close might find it idle and prove nothing.
    ASSERT_TRUE(sim.WaitForReceived(1, AnswerMs));
    const auto t0 = Clock::now();
    sim.Close();
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_EQ(sim.SlavePath(), "");
    ClosePort();
    // And it opens again.
    ASSERT_TRUE(sim.Open());
    // The delay outlives closing and opening again, so it has to be cleared or the question below
    // would time out.
    sim.SetDelayMs(0);
    ASSERT_TRUE(OpenPort(sim.SlavePath()));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
    ClosePort();
}

TEST(SimLine, SlaveIsRawBeforeThePanelOpensIt)
{
    HeaterSim sim;
    ASSERT_TRUE(sim.Open());
    // Opened without the panel's port code, which would set the terminal modes itself and hide
    // what the simulator had set.
    const int fd = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    // With ECHO the simulator's replies would come back to it, with ICANON input would wait for a
    // line end, with ISIG some bytes would raise signals. OPOST below could change bytes on their
    // way out. Binary frames need all of them off.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    ::close(fd);
}

// --- registration --------------------------------------------------------

TEST(SimRegister, DefaultLinkPathFollowsTheRuntimeDir)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(HeaterSim::DefaultLinkPath(), "/run/user/4242/kalvenor/ports/heater-sim");
    // The folder outside XDG_RUNTIME_DIR is named after the effective user, so the test looks up
    // the same one. Only the paths are compared; none of these folders is created.
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string fallback = std::string("/tmp/runtime-") + pw->pw_name + "/kalvenor/ports/heater-sim";
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(HeaterSim::DefaultLinkPath(), fallback);
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty variable is treated like one that is not set; otherwise the path would begin at the
    // root folder.
    EXPECT_EQ(HeaterSim::DefaultLinkPath(), fallback);
    // Must be put back, since later tests and the programs they start depend on the scratch folder
    // set up for the whole run.
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

class SimRegisterTest : public SimTest {
protected:
    // Declared before link, whose initialiser uses it; members are built in the order they are
    // declared. At the end the folder is removed before the simulator in the base class is
    // destroyed.
    TempDir dir;
    fs::path link = dir.Path() / "run" / "kalvenor" / "ports" / "heater-sim";
};

TEST_F(SimRegisterTest, MakesFoldersAndLinkAndRemovesIt)
{
    // The panel's port is open on this slave from SetUp. It is closed so that the panel can open
    // the same device again, this time through the link.
    ClosePort();
    ASSERT_TRUE(sim.Register(link.string()));
    EXPECT_EQ(Readlink(link), sim.SlavePath());
    for (const fs::path& folder : {link.parent_path(), link.parent_path().parent_path()}) {
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // Both folders that Register made have to be closed to other users, down to the exact
        // bits. The mask keeps the file type out of the comparison.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    ASSERT_TRUE(OpenPort(link.string()));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
    ClosePort();
    sim.Unregister();
    EXPECT_FALSE(IsSymlink(link));
    // Only the link goes; the folders stay for the next registration.
    EXPECT_TRUE(fs::is_directory(link.parent_path()));
}

TEST_F(SimRegisterTest, ReplacesAStaleLinkButNotAFile)
{
    fs::create_directories(link.parent_path());
    // A link whose target does not exist, as left by a simulator that is gone. Register may
    // replace this, but not the regular file tried below.
    fs::create_symlink("/dev/pts/nonexistent-9999", link);
    ASSERT_TRUE(sim.Register(link.string()));
    EXPECT_EQ(Readlink(link), sim.SlavePath());
    sim.Unregister();

    const fs::path file = dir.Path() / "file";
    { std::ofstream(file) << "mine"; }
    EXPECT_FALSE(sim.Register(file.string()));
    EXPECT_FALSE(IsSymlink(file));
    std::ifstream in(file);
    std::string content;
    in >> content;
    // A refused registration must not have emptied or replaced the file.
    EXPECT_EQ(content, "mine");
}

TEST_F(SimRegisterTest, PlugRepointsTheLinkAndDestructorRemovesIt)
{
    ClosePort();
    {
        // In a block of its own, so that its destructor has run before the last check of the link.
        HeaterSim other;
        ASSERT_TRUE(other.Open());
        ASSERT_TRUE(other.Register(link.string()));
        const std::string first = other.SlavePath();
        // Created after the simulator and so destroyed before it. Without it the replugged
        // simulator could get the same device number, and the check that the path changed would
        // fail by chance.
        const Holder held(first); // keeps the first slave in use
        ASSERT_TRUE(held.Holds());
        ASSERT_TRUE(OpenPort(link.string()));
        ASSERT_TRUE(other.Unplug());
        EXPECT_FALSE(IsSymlink(link)); // unplugged: no port there to find
        ASSERT_TRUE(other.Plug());
        EXPECT_NE(other.SlavePath(), first);
        EXPECT_EQ(Readlink(link), other.SlavePath());
        // Following the link again gives the new device only on a new open; the port that is still
        // open belongs to the old one.
        ClosePort();
        ASSERT_TRUE(OpenPort(link.string()));
        EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
        ClosePort();
    }
    EXPECT_FALSE(IsSymlink(link));
}

// A name another registration holds is not taken: the second is refused,
// and the first one's link and lock file stay as they were, also after the
// second gives up.
TEST_F(SimRegisterTest, ANameInUseIsRefusedAndLeftAlone)
{
    ASSERT_TRUE(sim.Register(link.string()));
    HeaterSim other;
    ASSERT_TRUE(other.Open());
    EXPECT_FALSE(other.Register(link.string()));
    // Both simulators live in this process, so the live owner is this process even though the
    // second object was refused.
    EXPECT_EQ(PortRegistration::LiveOwner(link.string()), long(::getpid()));
    // The refused simulator holds no registration, so giving up must not remove a link that is not
    // its own.
    other.Unregister();
    EXPECT_EQ(Readlink(link), sim.SlavePath());
    EXPECT_TRUE(LockHeld(LockOf(link)));
    sim.Unregister();
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_EQ(PortRegistration::LiveOwner(link.string()), -1);
}

// The link is live only while its lock file is held: made and locked before
// the link, held while unplugged, gone with the registration.
TEST_F(SimRegisterTest, LockFileIsHeldForAsLongAsTheRegistration)
{
    ClosePort();
    // Checked at each step below: the link comes and goes with the device, while the lock stays
    // held from Register to Unregister. A second simulator therefore cannot take the name while
    // the first is unplugged or closed.
    const fs::path lock = LockOf(link);
    ASSERT_TRUE(sim.Register(link.string()));
    EXPECT_TRUE(RegularWithMode(lock, 0600));
    EXPECT_TRUE(LockHeld(lock));

    ASSERT_TRUE(sim.Unplug());
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_TRUE(RegularWithMode(lock, 0600));
    EXPECT_TRUE(LockHeld(lock));

    ASSERT_TRUE(sim.Plug());
    EXPECT_EQ(Readlink(link), sim.SlavePath());
    EXPECT_TRUE(LockHeld(lock));

    sim.Close(); // a closed pair is no port either
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_TRUE(LockHeld(lock));
    // Opening again puts the link back by itself, pointing to the new slave; Register is not
    // called a second time.
    ASSERT_TRUE(sim.Open());
    EXPECT_EQ(Readlink(link), sim.SlavePath());

    sim.Unregister();
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    // Only the link and its lock file were ever there.
    EXPECT_TRUE(fs::is_empty(link.parent_path()));
}

TEST_F(SimRegisterTest, DestructorRemovesLinkAndLockFile)
{
    {
        // Destroyed at the end of the block without Unregister, which leaves the cleaning up to
        // its destructor.
        HeaterSim other;
        ASSERT_TRUE(other.Open());
        ASSERT_TRUE(other.Register(link.string()));
        EXPECT_TRUE(LockHeld(LockOf(link)));
    }
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(LockOf(link))));
}

// What a killed simulator leaves behind (a link and an unlocked lock file)
// is taken over; once its owner has let go, a name is free again.
TEST_F(SimRegisterTest, TakesOverLeftovers)
{
    fs::create_directories(link.parent_path());
    fs::create_symlink("/dev/pts/nonexistent-9999", link);
    { std::ofstream(LockOf(link)) << "12345\n"; }
    // The number in the file does not count, only the lock does. Nobody holds one here, so there
    // is no live owner even if a process with that number happens to exist.
    EXPECT_EQ(PortRegistration::LiveOwner(link.string()), -1);
    ASSERT_TRUE(sim.Register(link.string()));
    EXPECT_EQ(Readlink(link), sim.SlavePath());
    EXPECT_TRUE(LockHeld(LockOf(link)));
    sim.Unregister();

    HeaterSim other;
    ASSERT_TRUE(other.Open());
    // The first simulator still exists and is still open at this point; giving up its registration
    // is enough to free the name.
    ASSERT_TRUE(other.Register(link.string()));
    EXPECT_EQ(Readlink(link), other.SlavePath());
    EXPECT_TRUE(LockHeld(LockOf(link)));
    other.Unregister();
    EXPECT_FALSE(fs::exists(fs::symlink_status(LockOf(link))));
}

TEST_F(SimRegisterTest, AnythingButAFileAtTheLockPathRefuses)
{
    // Makes a folder where the lock file should be, and the link's parent along with it, so the
    // refusal cannot come from a missing folder.
    fs::create_directories(LockOf(link));
    EXPECT_FALSE(sim.Register(link.string()));
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_TRUE(fs::is_directory(LockOf(link)));
}

// Moving the registration to another name leaves nothing at the old one.
TEST_F(SimRegisterTest, RegisteringElsewhereRemovesTheOldName)
{
    const fs::path second = link.parent_path() / "second";
    ASSERT_TRUE(sim.Register(link.string()));
    ASSERT_TRUE(sim.Register(second.string()));
    EXPECT_FALSE(IsSymlink(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(LockOf(link))));
    EXPECT_EQ(Readlink(second), sim.SlavePath());
    EXPECT_TRUE(LockHeld(LockOf(second)));
    // Registering under the name already held must not be refused because of the simulator's own
    // lock, nor let go of that lock.
    ASSERT_TRUE(sim.Register(second.string())); // again, same name
    EXPECT_TRUE(LockHeld(LockOf(second)));
    sim.Unregister();
    EXPECT_TRUE(fs::is_empty(link.parent_path()));
}

TEST(SimRegister, NeedsAnOpenPair)
{
    TempDir dir;
    HeaterSim sim;
    // The pair was not opened, so there is no slave for a link to point to.
    EXPECT_FALSE(sim.Register((dir.Path() / "p").string()));
}

// --- the heater-sim command ----------------------------------------------

// $KALVENOR_BIN_DIR (the arm64 tests under emulation point it at the
// programs they run), else the folder of this test.
std::string BinDir()
{
    // An empty variable is ignored like a missing one.
    if (const char* dir = std::getenv("KALVENOR_BIN_DIR"); dir && *dir)
        return dir;
    // Follows the kernel's link to the running program, so the result does not depend on the
    // folder the tests are started from.
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Holds plain numbers and closes nothing by itself. WaitExit reaps the process and closes both
// descriptors, so read the output before calling it.
struct Child {
    pid_t pid = -1;
    int out = -1; // its stdout
    int err = -1; // its stderr
};

Child Spawn(const std::vector<std::string>& args)
{
    Child child;
    int outPipe[2];
    int errPipe[2];
    // With close-on-exec the child keeps only the copies that adddup2 places at its stdout and
    // stderr, since duplicates do not inherit the flag. Other programs started meanwhile do not
    // get these pipes either, which would otherwise keep them open and delay the end of output.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return child;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    const std::string program = BinDir() + "/heater-sim";
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of the vector above, so it must not change or go away
    // before posix_spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failure gives pid -1, which callers check before anything else. That matters for kill,
    // where -1 would address far more than one process.
    if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent has closed its copies of the write ends just above. As long as it held one,
    // reading would not reach the end of output after the child has gone.
    child.out = outPipe[0];
    child.err = errPipe[0];
    return child;
}

// Reads one line (without the newline); nullopt on timeout or end of output.
std::optional<std::string> ReadLine(int fd, int timeoutMs)
{
    std::string line;
    const auto t0 = Clock::now();
    for (;;) {
        // Worked out anew on each round, so the limit covers the whole line and not each byte.
        // With a limit of 5000 and 4200 ms gone, poll waits 800 at most.
        const int left = timeoutMs - static_cast<int>(MsSince(t0));
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // Covers both a timeout and an interrupted wait; going round again recomputes the time
        // left and ends there if it is used up.
        if (::poll(&p, 1, left) <= 0)
            continue;
        char c;
        // One byte at a time, so that nothing after the newline is taken from the pipe and the
        // next call finds the following line whole. Text without a newline at the end of output is
        // dropped.
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string ReadAll(int fd)
{
    std::string all;
    char buffer[4096];
    ssize_t n;
    // Blocks until the last write end of the pipe is closed, normally when the child exits, and
    // has no timeout of its own. Use it only for children that end by themselves.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<std::size_t>(n));
    return all;
}

// Waits for the child to end; its exit status, or -1 (killed if still
// running after timeoutMs, or ended by a signal).
int WaitExit(Child& child, int timeoutMs = 10000)
{
    const auto t0 = Clock::now();
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child is still running, which leads to the time check and a
        // short sleep. Killing after the limit keeps a hung program from blocking the whole test
        // run.
        const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid)
            break;
        if (r < 0)
            return -1;
        if (MsSince(t0) > timeoutMs) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(child.out);
    ::close(child.err);
    // Marks the child as gone. Its number may be given to another process after this, so it must
    // not be waited for or signalled again.
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SimCommandSignal : public ::testing::TestWithParam<int> {};

TEST_P(SimCommandSignal, ServesThroughItsLinkAndCleansUp)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    Child child = Spawn({"--link", link.string(), "--quiet", "--mode", "2", "--voltage", "130"});
    ASSERT_GT(child.pid, 0);
    // This line is printed once the link is in place, so waiting for it replaces a guess about how
    // long the program takes to start. It comes with --quiet as well, which leaves out only the
    // frames.
    const auto first = ReadLine(child.out, 10000);
    ASSERT_TRUE(first);
    // rfind with position 0 can match only at the very beginning, so a result of 0 means that the
    // text starts with this prefix.
    EXPECT_EQ(first->rfind("/dev/pts/", 0), 0u) << *first;
    EXPECT_EQ(Readlink(link), *first);
    ASSERT_TRUE(OpenPort(link.string()));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 2}));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 130}));
    ClosePort();
    ::kill(child.pid, GetParam());
    // 0 means that the program caught the signal and left in order. Death by the signal itself
    // would give -1.
    EXPECT_EQ(WaitExit(child), 0);
    EXPECT_FALSE(IsSymlink(link));
}

INSTANTIATE_TEST_SUITE_P(Signals, SimCommandSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST(SimCommand, PrintsFramesUnlessQuiet)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    Child child = Spawn({"--link", link.string(), "--wrong-code"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(ReadLine(child.out, 10000));
    ASSERT_TRUE(OpenPort(link.string()));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage + 1, 148}));
    ClosePort();
    // Both lines are read before the child is stopped and checked only after it is reaped, so a
    // failed check does not leave the program running.
    const auto rx = ReadLine(child.out, 5000);
    const auto tx = ReadLine(child.out, 5000);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(tx);
    // The second byte shows the code on the line: 3b in the command, 3c in the reply because
    // --wrong-code adds one. Both lines still have to mention ReadVoltage, so the reply is logged
    // under the command it answers.
    EXPECT_NE(rx->find(" rx fa 3b 0f 0f "), std::string::npos) << *rx;
    EXPECT_NE(rx->find("ReadVoltage"), std::string::npos) << *rx;
    EXPECT_NE(tx->find(" tx fc 3c "), std::string::npos) << *tx;
    EXPECT_NE(tx->find("ReadVoltage"), std::string::npos) << *tx;
}

TEST(SimCommand, RegistersAtTheDefaultPathWithoutLinkOption)
{
    // XDG_RUNTIME_DIR is this program's scratch folder.
    const fs::path link = HeaterSim::DefaultLinkPath();
    // Stops the test before a program is started if the default path is not inside the scratch
    // folder, as it would then act on the user's own link.
    ASSERT_EQ(link.string().rfind(std::getenv("XDG_RUNTIME_DIR"), 0), 0u);
    Child child = Spawn({"--quiet"});
    ASSERT_GT(child.pid, 0);
    const auto first = ReadLine(child.out, 10000);
    ASSERT_TRUE(first);
    EXPECT_EQ(Readlink(link), *first);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
    EXPECT_FALSE(IsSymlink(link));
}

TEST(SimCommand, NoLinkMakesNone)
{
    const fs::path link = HeaterSim::DefaultLinkPath();
    Child child = Spawn({"--quiet", "--no-link"});
    ASSERT_GT(child.pid, 0);
    // The first line arrives even without a link; after it the program is past the point where it
    // would have made one.
    ASSERT_TRUE(ReadLine(child.out, 10000));
    EXPECT_FALSE(IsSymlink(link));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
}

// The lock dies with the process, however it ends; only an orderly end
// removes the link and the lock file as well.
struct EndCase {
    const char* name;
    int signal;
    // True for SIGKILL only, which a program cannot catch: no clean-up code runs and both files
    // stay.
    bool leavesFiles;
};

class SimCommandEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(SimCommandEnd, LockIsGoneWithTheProcess)
{
    const EndCase& c = GetParam();
    TempDir dir;
    // The folder "ports" does not exist yet, so the program has to make it, and its access bits
    // can be checked below.
    const fs::path link = dir.Path() / "ports" / "p";
    Child child = Spawn({"--link", link.string(), "--quiet"});
    ASSERT_GT(child.pid, 0);
    const auto first = ReadLine(child.out, 10000);
    ASSERT_TRUE(first);
    EXPECT_EQ(Readlink(link), *first);
    EXPECT_TRUE(RegularWithMode(LockOf(link), 0600));
    EXPECT_TRUE(LockHeld(LockOf(link)));
    struct stat st{};
    ASSERT_EQ(::stat(link.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::kill(child.pid, c.signal);
    const int status = WaitExit(child);
    // After an orderly end there are no files left to examine, so the test stops here. The exit
    // status is checked for these cases only: a killed child gives -1.
    if (!c.leavesFiles) {
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(IsSymlink(link));
        EXPECT_FALSE(fs::exists(fs::symlink_status(LockOf(link))));
        return;
    }
    EXPECT_TRUE(IsSymlink(link));
    ASSERT_TRUE(fs::exists(LockOf(link)));
    const int fd = ::open(LockOf(link).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Taking the lock proves that the kernel released it with the process, although the file is
    // still there. This is what lets the next simulator take the name over.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ends, SimCommandEnd,
                         ::testing::Values(EndCase{"Term", SIGTERM, false}, EndCase{"Int", SIGINT, false},
                                           EndCase{"Kill", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program started while we hold a registration must not inherit its lock,
// or the port would outlive us for as long as the program runs.
TEST(SimCommand, ChildrenDoNotInheritTheLock)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    HeaterSim sim;
    ASSERT_TRUE(sim.Open());
    ASSERT_TRUE(sim.Register(link.string()));
    // Started with --no-link, so the child makes no registration of its own and a descriptor on
    // the lock file could only have come from this process.
    Child child = Spawn({"--no-link", "--quiet"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(ReadLine(child.out, 10000));
    const fs::path fds = "/proc/" + std::to_string(child.pid) + "/fd";
    std::error_code ec;
    // Each entry under fd is a link to the file that descriptor refers to. By now the child has
    // printed a line, so it is running the new program and close-on-exec has taken effect.
    for (const auto& entry : fs::directory_iterator(fds, ec))
        EXPECT_NE(Readlink(entry.path()), LockOf(link).string());
    // A folder that could not be listed would give no entries and let the loop pass without
    // checking anything.
    EXPECT_FALSE(ec) << ec.message();
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
}

// A second simulator on a link the first one serves is refused with one
// clear line and status 1; the first one's link, lock file and service are
// untouched, during the attempt and after it.
TEST(SimCommand, ASecondSimulatorOnALinkIsRefused)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    Child first = Spawn({"--link", link.string(), "--quiet"});
    ASSERT_GT(first.pid, 0);
    const auto device = ReadLine(first.out, 10000);
    ASSERT_TRUE(device);

    Child second = Spawn({"--link", link.string(), "--quiet"});
    ASSERT_GT(second.pid, 0);
    std::string secondOut;
    // Stdout is read on a second thread while this one reads stderr. Reading one after the other
    // could stall: a child blocked on a full pipe would not end the other.
    std::thread drain([&] { secondOut = ReadAll(second.out); });
    const std::string secondErr = ReadAll(second.err);
    drain.join();
    EXPECT_EQ(WaitExit(second), 1);
    EXPECT_EQ(secondOut, "");
    // The message has to name the process that serves the link, which shows that the second
    // program found the real owner and not its own number.
    EXPECT_EQ(secondErr, "heater-sim: the port link " + link.string() + " is served by another heater-sim (process "
                             + std::to_string(first.pid) + "); stop it first, or choose another --link\n");

    EXPECT_EQ(Readlink(link), *device);
    EXPECT_TRUE(LockHeld(LockOf(link)));
    ASSERT_TRUE(OpenPort(link.string()));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
    ClosePort();
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(WaitExit(first), 0);
    EXPECT_FALSE(IsSymlink(link));
}

// The temperature the command starts with: a fixed reading, or the cabin
// of the thermal model (at the ambient temperature unless --cabin).
struct StartTemperatureCase {
    const char* name;
    // Added after the options common to all rows.
    std::vector<std::string> args;
    std::uint8_t reading;
};

class SimCommandTemperature : public ::testing::TestWithParam<StartTemperatureCase> {};

TEST_P(SimCommandTemperature, ReadsAtTheStart)
{
    const StartTemperatureCase& c = GetParam();
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    std::vector<std::string> args = {"--link", link.string(), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(ReadLine(child.out, 10000));
    ASSERT_TRUE(OpenPort(link.string()));
    EXPECT_EQ(Ask(ReadTemperature), (Reply{ReadTemperature, c.reading}));
    ClosePort();
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
}

// Giving --ambient or --cabin is enough to turn on the thermal model: --ambient 12.4 alone reads
// 12 and not the fixed 25. Readings are whole and cannot be negative, so -3 is sent as 0. The rows
// also cover both ways of writing a negative value, after an equals sign and as a word of its own.
INSTANTIATE_TEST_SUITE_P(
    Options, SimCommandTemperature,
    ::testing::Values(StartTemperatureCase{"Fixed", {}, 25},
                      StartTemperatureCase{"FixedGiven", {"--temperature", "40"}, 40},
                      StartTemperatureCase{"ThermalAtTheDefaultAmbient", {"--thermal"}, 5},
                      StartTemperatureCase{"Ambient", {"--ambient", "12.4"}, 12},
                      StartTemperatureCase{"BelowZeroReadsZero", {"--ambient=-3"}, 0},
                      StartTemperatureCase{"Cabin", {"--thermal", "--cabin", "18"}, 18},
                      StartTemperatureCase{"CabinAndAmbient", {"--cabin", "21", "--ambient", "-10"}, 21}),
    [](const auto& info) { return std::string(info.param.name); });

// The heater options on the command line, together: the cabin cools toward
// the ambient temperature and warms while burning, the voltage sags while
// the plug is on, the first start fails, and heater time runs 600 times as
// fast (a heater minute is a tenth of a second).
TEST(SimCommand, TakesTheHeaterOptions)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    Child child = Spawn({"--link", link.string(), "--quiet", "--voltage", "150", "--sag", "1.2", "--fail-starts", "1",
                         "--time-scale", "600", "--ambient", "10", "--cabin", "30"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(ReadLine(child.out, 10000));
    ASSERT_TRUE(OpenPort(link.string()));
    const auto readTemperature = [] {
        const auto reply = Ask(ReadTemperature);
        // -1 cannot be a reading, so a lost or foreign reply ends the cooling loop below and then
        // fails the lower limit of 10 instead of passing as a low temperature.
        return reply && reply->code == ReadTemperature ? int(reply->value) : -1;
    };
    // Down from 30 toward 10: at 600 times, 15 is passed after about 2.8 s.
    const int first = readTemperature();
    // Taken straight after the start, while the cabin is still above the mark the loop waits for;
    // otherwise the cooling would not be seen at all.
    EXPECT_GT(first, 15);
    EXPECT_LE(first, 30);
    int temperature = first;
    const auto cooling = Clock::now();
    while (temperature > 15 && MsSince(cooling) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        temperature = readTemperature();
    }
    EXPECT_LE(temperature, 15);
    EXPECT_GE(temperature, 10);

    // Read with the plug off, before and after, so that the 14 steps between 150 and 136 can be
    // put down to the plug alone.
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 150}));
    EXPECT_EQ(Ask(PlugOn), (Reply{PlugOn, 0}));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 136})); // 1.2 V is 14 raw steps
    EXPECT_EQ(Ask(PlugOff), (Reply{PlugOff, 0}));
    EXPECT_EQ(Ask(ReadVoltage), (Reply{ReadVoltage, 150}));

    // The first start kindles (3 heater seconds, 5 ms here) and stops; a
    // good one would burn within 10 ms.
    EXPECT_EQ(Ask(Start), (Reply{Start, 0}));
    std::vector<std::uint8_t> modes;
    const auto failing = Clock::now();
    // Asks without a pause for 300 ms, about thirty times what a good start needs to reach
    // burning. Mode 1 lasts only 5 ms and may fall between two polls, so the checks do not demand
    // it: the last mode has to be 0 and none may be above 1.
    while (MsSince(failing) < 300) {
        if (const auto reply = Ask(ReadMode))
            modes.push_back(reply->value);
    }
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back(), 0);
    for (const std::uint8_t mode : modes)
        EXPECT_LE(mode, 1);

    // The second runs up to burning 2 in heater seconds: milliseconds here.
    EXPECT_EQ(Ask(Start), (Reply{Start, 0}));
    std::vector<std::uint8_t> seen;
    const auto starting = Clock::now();
    // The modes passed on the way last only milliseconds here and can be missed, so unlike in the
    // in-process tests the list is not compared.
    ASSERT_TRUE(WaitForMode(3, seen, 2000));
    EXPECT_LT(MsSince(starting), 2000);
    // Burning 2 warms the cabin by a degree a heater minute at first.
    const int before = readTemperature();
    const auto warming = Clock::now();
    while (temperature < before + 5 && MsSince(warming) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        temperature = readTemperature();
    }
    EXPECT_GE(temperature, before + 5);
    ClosePort();
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
}

// SIGUSR2 silences the simulator, SIGUSR1 makes it answer again.
TEST(SimCommand, SilenceBySignalEnds)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    Child child = Spawn({"--link", link.string(), "--quiet"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(ReadLine(child.out, 10000));
    ASSERT_TRUE(OpenPort(link.string()));
    EXPECT_EQ(Ask(ReadMode), (Reply{ReadMode, 0}));
    ::kill(child.pid, SIGUSR2);
    bool silent = false;
    // A signal is handled at some later moment, so the first questions may still be answered. The
    // loop goes on until one is not.
    for (int i = 0; i < 50 && !silent; ++i)
        silent = Unanswered(ReadMode);
    EXPECT_TRUE(silent);
    ::kill(child.pid, SIGUSR1);
    std::optional<Reply> answer;
    // Stops at the first answer. A question that falls before the signal has taken effect times
    // out and is asked again.
    for (int i = 0; i < 50 && !answer; ++i)
        answer = Ask(ReadMode);
    EXPECT_EQ(answer, (Reply{ReadMode, 0}));
    ClosePort();
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(WaitExit(child), 0);
}

// A frame log that cannot be written ends the simulator with one line and
// status 1, its link removed.
TEST(SimCommand, AFullDiskEndsTheFrameLog)
{
    TempDir dir;
    const fs::path link = dir.Path() / "p";
    const fs::path errFile = dir.Path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Writing to /dev/full fails with "no space left", which stands in for a full disk. Spawn
    // connects pipes instead, so this test sets up its own child; stderr goes to a file that can
    // be read after the end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Held in named strings because argv takes writable pointers, which must stay valid until
    // posix_spawn returns.
    std::string program = BinDir() + "/heater-sim";
    std::string linkOption = "--link";
    std::string linkPath = link.string();
    char* argv[] = {program.data(), linkOption.data(), linkPath.data(), nullptr};
    Child child;
    const int spawned = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // WaitExit closes both descriptors, so the child is given two harmless ones to stand for the
    // pipes it does not have.
    child.out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    child.err = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(WaitExit(child), 1);
    std::ifstream in(errFile);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err, "heater-sim: cannot write the frame log: No space left on device\n");
    EXPECT_FALSE(IsSymlink(link));
    // Ending on an error has to clean up like a signal does: neither link nor lock file may stay
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(LockOf(link))));
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // 2 for a command line that is refused, 0 for help and version. The test picks its text checks
    // by this value.
    int status;
};

class SimCommandUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(SimCommandUsage, ExitsWithStatus)
{
    const UsageCase& c = GetParam();
    Child child = Spawn(c.args);
    ASSERT_GT(child.pid, 0);
    const int err = child.err;
    const int out = child.out;
    std::string errText;
    std::string outText;
    // Both outputs are small; read them before reaping.
    std::thread drain([&] { outText = ReadAll(out); });
    errText = ReadAll(err);
    drain.join();
    // Comes after both outputs have been read to the end, because it closes the descriptors the
    // reads use.
    EXPECT_EQ(WaitExit(child), c.status);
    if (c.status == 2) {
        // One line naming the problem, and where to look.
        EXPECT_EQ(errText.rfind("heater-sim: ", 0), 0u) << errText;
        EXPECT_EQ(std::count(errText.begin(), errText.end(), '\n'), 1) << errText;
        EXPECT_NE(errText.find("(see heater-sim --help)\n"), std::string::npos) << errText;
        EXPECT_EQ(outText, "");
    } else if (c.args[0] == "--version") {
        EXPECT_EQ(outText.rfind("heater-sim ", 0), 0u) << outText;
        EXPECT_EQ(std::count(outText.begin(), outText.end(), '\n'), 1) << outText;
        // 11 is the length of "heater-sim " with its space, so the search starts at the version
        // itself and accepts only digits, dots and the newline.
        EXPECT_EQ(outText.find_first_not_of("0123456789.\n", 11), std::string::npos) << outText;
    } else {
        EXPECT_EQ(outText.rfind("Usage: heater-sim", 0), 0u) << outText;
        EXPECT_NE(outText.find("Signals:"), std::string::npos) << outText;
    }
}

// Several rows guard number parsing: "3x" must not pass as 3, and 99999999999 does not fit in 32
// bits and must not wrap to a small count. An option that is a plain flag refuses a value even
// when it looks harmless, as in --silent=1.
INSTANTIATE_TEST_SUITE_P(
    Options, SimCommandUsage,
    ::testing::Values(UsageCase{"Unknown", {"--bogus"}, 2}, UsageCase{"Positional", {"extra"}, 2},
                      UsageCase{"VoltageTooBig", {"--voltage", "256"}, 2},
                      UsageCase{"TemperatureNegative", {"--temperature", "-1"}, 2},
                      UsageCase{"ModeNotANumber", {"--mode", "two"}, 2},
                      UsageCase{"DelayMissing", {"--delay"}, 2}, UsageCase{"DelayNegative", {"--delay", "-5"}, 2},
                      UsageCase{"DropEveryTrailing", {"--drop-every", "3x"}, 2},
                      UsageCase{"SplitWithoutPause", {"--split", "3"}, 2},
                      UsageCase{"SplitZeroPieces", {"--split", "0:10"}, 2},
                      UsageCase{"NoiseHuge", {"--noise-after", "99999999999"}, 2},
                      UsageCase{"LinkAndNoLink", {"--link", "/tmp/x", "--no-link"}, 2},
                      UsageCase{"FlagWithValue", {"--silent=1"}, 2},
                      UsageCase{"TimeScaleZero", {"--time-scale", "0"}, 2},
                      UsageCase{"ThermalTakesNoValue", {"--thermal=1"}, 2},
                      UsageCase{"SagMissing", {"--quiet", "--sag"}, 2}, UsageCase{"Help", {"--help"}, 0},
                      UsageCase{"ShortHelp", {"-h"}, 0}, UsageCase{"Version", {"--version"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The words of a command line as heater-sim reads them: where an option's
// value ends, and which problem of several is told (the first).
struct MessageCase {
    const char* name;
    std::vector<std::string> args;
    // The test adds the fixed beginning and end around it and compares the whole of stderr, so a
    // second message or a changed word fails.
    std::string problem; // between "heater-sim: " and " (see heater-sim --help)"
};

class SimCommandMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SimCommandMessage, TellsTheFirstProblem)
{
    const MessageCase& c = GetParam();
    Child child = Spawn(c.args);
    ASSERT_GT(child.pid, 0);
    const int out = child.out;
    std::string outText;
    // Empties stdout while this thread reads stderr, as in the tests above, so neither pipe can
    // hold up the child.
    std::thread drain([&] { outText = ReadAll(out); });
    const std::string errText = ReadAll(child.err);
    drain.join();
    EXPECT_EQ(WaitExit(child), 2);
    EXPECT_EQ(errText, "heater-sim: " + c.problem + " (see heater-sim --help)\n");
    EXPECT_EQ(outText, "");
}

// Words are taken from left to right, and the first problem ends the reading: --bogus is reported
// although --help follows, and mode 999 before voltage 300. An option that needs a value takes the
// next word even when it starts with a dash, so "--temperature -1" complains about the number and
// not about an option. 1e6 is understood as 1000000 and refused for being above 100000.
INSTANTIATE_TEST_SUITE_P(
    Options, SimCommandMessage,
    ::testing::Values(MessageCase{"LettersAfterH", {"-hx"}, "unknown option '-hx'"},
                      MessageCase{"EmptyValue", {"--voltage="}, "--voltage needs a whole number from 0 to 255, not ''"},
                      MessageCase{"NegativeValue", {"--temperature", "-1"},
                                  "--temperature needs a whole number from 0 to 255, not '-1'"},
                      MessageCase{"UnknownBeforeHelp", {"--bogus", "--help"}, "unknown option '--bogus'"},
                      MessageCase{"FlagWithValueFirst", {"--quiet=1", "--silent"}, "--quiet takes no value"},
                      MessageCase{"DoubleDash", {"--"}, "unknown option '--'"},
                      MessageCase{"FirstBadValue", {"--mode", "999", "--voltage", "300"},
                                  "--mode needs a whole number from 0 to 255, not '999'"},
                      MessageCase{"LastValueMissing", {"--quiet", "--link"}, "--link needs a value"},
                      MessageCase{"SplitPause", {"--split=3:x"}, "--split MS needs a whole number from 0 to 600000, not 'x'"},
                      MessageCase{"SagTooBig", {"--sag", "11"}, "--sag needs a number from 0 to 10, not '11'"},
                      MessageCase{"AmbientTooCold", {"--ambient", "-50"},
                                  "--ambient needs a number from -40 to 60, not '-50'"},
                      MessageCase{"CabinNotANumber", {"--cabin", "warm"},
                                  "--cabin needs a number from -40 to 100, not 'warm'"},
                      MessageCase{"TimeScaleTooFast", {"--time-scale", "1e6"},
                                  "--time-scale needs a number from 0.001 to 100000, not '1e6'"},
                      MessageCase{"FailStartsWord", {"--fail-starts", "often"},
                                  "--fail-starts needs a whole number from 0 to 1000000 or 'always', not 'often'"},
                      MessageCase{"TemperatureAndCabin", {"--temperature", "20", "--cabin", "5"},
                                  "--temperature and --cabin exclude each other"},
                      MessageCase{"TemperatureAndThermalFirst", {"--thermal", "--ambient", "3", "--temperature", "20"},
                                  "--temperature and --thermal exclude each other"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
