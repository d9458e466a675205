// The serial link over a pseudo-terminal pair: the test plays the controller
// on the master side, the link opens the slave side as its port.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "link/UucpLock.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "sim/HeaterSim.h"
#include "support/PosixSupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every system folder the link looks at is one of the test's own: the lock
// folders, sysfs and proc (both empty: no console, no sessions), the user's
// runtime and configuration folders.
class SystemFolders : public ::testing::Environment {
public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kalvenor-linkenv-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* d : {"lock-a", "lock-b", "lock-tmp", "sys", "proc", "runtime", "config"})
            fs::create_directories(root / d);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        PortFolders.sysDir = (root / "sys").string();
        PortFolders.procDir = (root / "proc").string();
        // The first write folder does not exist: ours goes to the next.
        LockFolders.read = {Lock(0).string(), Lock(1).string(), Lock(2).string()};
        LockFolders.write = {(root / "no-such-folder").string(), Lock(0).string(), Lock(1).string()};
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static fs::path Lock(int i) { return root / (i == 0 ? "lock-a" : i == 1 ? "lock-b" : "lock-tmp"); }
    static fs::path Proc() { return root / "proc"; }
    static inline fs::path root;
};
const auto* const systemFolders = ::testing::AddGlobalTestEnvironment(new SystemFolders);

// The files in the lock folders.
std::vector<std::string> LockFiles()
{
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i)
        for (const auto& e : fs::directory_iterator(SystemFolders::Lock(i)))
            files.push_back(e.path().string());
    return files;
}

std::string FileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int OpenFileCount()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::atomic<int> Blocks{0};

template <std::size_t N> Bytes ToBytes(const std::array<std::uint8_t, N>& a)
{
    return Bytes(a.begin(), a.end());
}

Bytes Noise(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<std::uint8_t>(0x30 + i * 11);
        b[i] = x == 0x0D ? 0x0E : x;
    }
    return b;
}

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename F> double MillisecondsOf(F&& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        path_ = name;
        termios tio{};
        ASSERT_EQ(::tcgetattr(master_, &tio), 0);
        ::cfmakeraw(&tio);
        ASSERT_EQ(::tcsetattr(master_, TCSANOW, &tio), 0);

        Blocks = 0;
        ReplyReady = false;
        SetReaderCallback([] { Blocks.fetch_add(1); });
    }

    void TearDown() override
    {
        ClosePort();
        SetReaderCallback(nullptr);
        if (master_ >= 0)
            ::close(master_);
    }

    // Gives the port the settings a freshly plugged adapter might have:
    // line editing, echo, CR/LF translation, XON/XOFF, another speed. On a
    // pseudo-terminal the master reads and writes the slave's settings.
    void CookLine()
    {
        termios tio{};
        ASSERT_EQ(::tcgetattr(master_, &tio), 0);
        tio.c_iflag |= ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP;
        tio.c_oflag |= OPOST | ONLCR | OCRNL;
        tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        tio.c_cflag |= CSTOPB | CRTSCTS;
        tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        ASSERT_EQ(::tcsetattr(master_, TCSANOW, &tio), 0);
        ASSERT_EQ(::tcgetattr(master_, &tio), 0);
        ASSERT_TRUE(tio.c_lflag & ICANON);
        ASSERT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B38400));
    }

    void Write(const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ASSERT_GT(n, 0) << "write to master: " << errno;
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads up to n bytes from the master, giving up after timeoutMs.
    Bytes Read(std::size_t n, int timeoutMs) { return ReadFor(master_, n, timeoutMs); }

    // True if nothing arrives on the master within ms.
    bool MasterQuiet(int ms)
    {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    // Waits (generously) until the reader has handled at least n blocks.
    static bool WaitBlocks(int n)
    {
        const auto deadline = Clock::now() + 5s;
        while (Blocks.load() < n) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    static void ExpectReply(std::uint8_t code, std::uint8_t value)
    {
        ASSERT_TRUE(ReplyReady.load(std::memory_order_acquire));
        EXPECT_EQ(ReplyCode.load(std::memory_order_relaxed), code);
        EXPECT_EQ(ReplyValue.load(std::memory_order_relaxed), value);
    }

    int master_ = -1;
    std::string path_;
};

// Opens the slave on a separate descriptor and reports its exclusive-use
// flag (1 or 0); -1 with EBUSY if the flag kept this process out.
int ExclusiveFlag(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int flag = -2;
    if (::ioctl(fd, TIOCGEXCL, &flag) != 0)
        flag = -2;
    ::close(fd);
    return flag;
}

// ---------------------------------------------------------------------------
// Opening and line settings

TEST_F(Link, OpenConfiguresTheLine)
{
    CookLine();
    ASSERT_TRUE(OpenPort(path_));
    EXPECT_TRUE(PortOpen);

    termios tio{};
    ASSERT_EQ(::tcgetattr(master_, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    struct Flag {
        const char* name;
        tcflag_t field;
        tcflag_t mask;
        bool set;
    } const flags[] = {
        {"PARENB", tio.c_cflag, PARENB, false},   {"CSTOPB", tio.c_cflag, CSTOPB, false},
        {"CRTSCTS", tio.c_cflag, CRTSCTS, false}, {"CREAD", tio.c_cflag, CREAD, true},
        {"CLOCAL", tio.c_cflag, CLOCAL, true},    {"IXON", tio.c_iflag, IXON, false},
        {"IXOFF", tio.c_iflag, IXOFF, false},     {"ICRNL", tio.c_iflag, ICRNL, false},
        {"INLCR", tio.c_iflag, INLCR, false},     {"IGNCR", tio.c_iflag, IGNCR, false},
        {"ISTRIP", tio.c_iflag, ISTRIP, false},   {"OPOST", tio.c_oflag, OPOST, false},
        {"ICANON", tio.c_lflag, ICANON, false},   {"ECHO", tio.c_lflag, ECHO, false},
        {"ISIG", tio.c_lflag, ISIG, false},       {"IEXTEN", tio.c_lflag, IEXTEN, false},
    };
    for (const auto& f : flags)
        EXPECT_EQ((f.field & f.mask) != 0, f.set) << f.name;
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(Link, OpenRejectsWhatIsNotATerminal)
{
    char file[] = "/tmp/kalvenor-link-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    char dir[] = "/tmp/kalvenor-link-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);

    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing path", std::string(dir) + "/no-such-port"},
        {"plain file", file},
        {"directory", dir},
        {"character device that is no terminal", "/dev/null"},
        {"empty name", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_FALSE(OpenPort(c.path, &why));
        EXPECT_FALSE(PortOpen);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(WhyCannotOpen(c.path), why);
        ClosePort(); // in case it did open
    }
    ::unlink(file);
    ::rmdir(dir);
}

TEST_F(Link, PortIsForExclusiveUse)
{
    ASSERT_EQ(WhyCannotOpen(path_), "");
    // A probe must leave the port as it found it.
    if (ExclusiveFlagReadable()) {
        EXPECT_EQ(ExclusiveFlag(path_), 0);
    }

    ASSERT_TRUE(OpenPort(path_));
    EXPECT_FALSE(AnotherOpenerCanTake(path_));
    // Unprivileged programs are kept out by the terminal itself.
    const int flag = ExclusiveFlag(path_);
    if (ExclusiveFlagReadable()) {
        EXPECT_TRUE(flag == 1 || (flag == -1 && errno == EBUSY)) << flag;
    }

    ClosePort();
    EXPECT_FALSE(PortOpen);
    EXPECT_EQ(WhyCannotOpen(path_), "");
    EXPECT_TRUE(AnotherOpenerCanTake(path_));
    // Closing hands the port back: nobody is kept out any more.
    if (ExclusiveFlagReadable()) {
        EXPECT_EQ(ExclusiveFlag(path_), 0);
    }

    // And it can be opened and used again.
    ASSERT_TRUE(OpenPort(path_));
    Write(ToBytes(EncodeReply(ReadTemperature, 21)));
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(ReadTemperature, 21);
}

TEST_F(Link, PortHeldByAnotherProgramCannotBeOpened)
{
    const int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(WhyCannotOpen(path_), "in use by another program");
    std::string why;
    EXPECT_FALSE(OpenPort(path_, &why));
    EXPECT_EQ(why, "in use by another program");
    EXPECT_FALSE(PortOpen);
    ::close(other);
    EXPECT_TRUE(OpenPort(path_));
    EXPECT_TRUE(PortOpen);
}

// ---------------------------------------------------------------------------
// Bytes on the line

TEST_F(Link, FrameBytesPassThroughUntouched)
{
    CookLine();
    ASSERT_TRUE(OpenPort(path_));

    // Out: CR, XON, XOFF, 0xFF and LF arrive as they were written.
    TxFrame = {0x0D, 0x11, 0x13, 0xFF, 0x0A, 0x0D};
    SendFrame();
    EXPECT_EQ(Read(6, 2000), (Bytes{0x0D, 0x11, 0x13, 0xFF, 0x0A, 0x0D}));
    EXPECT_TRUE(MasterQuiet(100));

    TxFrame = EncodeCommand(SetTimeToWork, 60);
    SendFrame();
    EXPECT_EQ(Read(6, 2000), ToBytes(EncodeCommand(SetTimeToWork, 60)));

    // In: replies made of the same awkward bytes are decoded as sent.
    const struct {
        Bytes frame;
        std::uint8_t code;
        std::uint8_t value;
    } replies[] = {
        {{0xFC, 0x11, 0xFF, 0xFF, 0x0B, 0x0D}, 0x11, 0xFF},
        {{0xFC, 0x13, 0x0A, 0x11, 0x2A, 0x0D}, 0x13, 0x10},
        {{0xFC, 0x0A, 0x13, 0x0A, 0x23, 0x0D}, 0x0A, 0x01},
        {{0xFC, 0xF3, 0x0F, 0x0F, 0xF2, 0x0D}, 0xF3, 0x00},
    };
    int n = 0;
    for (const auto& r : replies) {
        SCOPED_TRACE(n);
        ReplyReady = false;
        Write(r.frame);
        ASSERT_TRUE(WaitBlocks(++n));
        ExpectReply(r.code, r.value);
    }
    // Nothing was echoed back to the controller.
    EXPECT_TRUE(MasterQuiet(100));
    EXPECT_EQ(Blocks.load(), n);
}

// ---------------------------------------------------------------------------
// Reader

TEST_F(Link, ValidReplyIsPublished)
{
    ASSERT_TRUE(OpenPort(path_));
    Write(ToBytes(EncodeReply(ReadVoltage, 148)));
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(ReadVoltage, 148);
}

TEST_F(Link, ReplyInPiecesIsOneReply)
{
    ASSERT_TRUE(OpenPort(path_));
    Write({0xFC, 0x40});
    std::this_thread::sleep_for(30ms);
    Write({0x6F, 0x4F, 0xFA});
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(Blocks.load(), 0);
    Write({0x0D});
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(SetFuelKindling, 70);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Blocks.load(), 1);
}

TEST_F(Link, NoiseBeforeAReplySpoilsIt)
{
    ASSERT_TRUE(OpenPort(path_));
    Write({0x00, 0x55, 0xFC});
    std::this_thread::sleep_for(20ms);
    Write(ToBytes(EncodeReply(ReadMode, 2)));
    ASSERT_TRUE(WaitBlocks(1));
    EXPECT_FALSE(ReplyReady.load(std::memory_order_acquire));

    Write(ToBytes(EncodeReply(ReadMode, 3)));
    ASSERT_TRUE(WaitBlocks(2));
    ExpectReply(ReadMode, 3);
}

TEST_F(Link, LongNoiseSpoilsTheNextReplyOnly)
{
    ASSERT_TRUE(OpenPort(path_));
    Bytes noise = Noise(299);
    noise.push_back(0x0D);
    Write(noise);
    ASSERT_TRUE(WaitBlocks(1));
    EXPECT_FALSE(ReplyReady.load(std::memory_order_acquire));

    // 45 bytes were left over and lead this block.
    Write(ToBytes(EncodeReply(ReadVoltage, 120)));
    ASSERT_TRUE(WaitBlocks(2));
    EXPECT_FALSE(ReplyReady.load(std::memory_order_acquire));

    Write(ToBytes(EncodeReply(ReadVoltage, 121)));
    ASSERT_TRUE(WaitBlocks(3));
    ExpectReply(ReadVoltage, 121);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Blocks.load(), 3);
}

TEST_F(Link, InvalidBlockWithdrawsAnEarlierReply)
{
    ASSERT_TRUE(OpenPort(path_));
    Write(ToBytes(EncodeReply(ReadTemperature, 40)));
    ASSERT_TRUE(WaitBlocks(1));
    Write({0xFC, 0x3C, 0x8F, 0x2F, 0x00, 0x0D}); // wrong checksum
    ASSERT_TRUE(WaitBlocks(2));
    EXPECT_FALSE(ReplyReady.load(std::memory_order_acquire));
}

// Whatever the controller sent before the port was opened is not taken for
// a reply.
TEST_F(Link, OpeningDropsStaleInput)
{
    Write(ToBytes(EncodeReply(ReadMode, 1)));
    ASSERT_TRUE(OpenPort(path_));
    Write(ToBytes(EncodeReply(ReadTemperature, 33)));
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(ReadTemperature, 33);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Blocks.load(), 1);
}

// ---------------------------------------------------------------------------
// Closing and losing the line

TEST_F(Link, ClosePortIsPromptAndFinal)
{
    // Closing a port that is not open, and sending on it, do nothing.
    ClosePort();
    SendFrame();
    EXPECT_FALSE(PortOpen);

    ASSERT_TRUE(OpenPort(path_));
    std::this_thread::sleep_for(50ms); // let the reader settle into its wait
    EXPECT_LT(MillisecondsOf([] { ClosePort(); }), 200.0);
    EXPECT_FALSE(PortOpen);
    ClosePort();

    // Hold the slave open so the master would see anything written to it.
    const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);

    TxFrame = EncodeCommand(ReadMode, 0);
    SendFrame();
    EXPECT_TRUE(MasterQuiet(100));

    // The reader is gone: replies reach nobody.
    Write(ToBytes(EncodeReply(ReadMode, 2)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Blocks.load(), 0);
    EXPECT_FALSE(ReplyReady.load(std::memory_order_acquire));
    ::close(slave);
}

// The adapter is pulled out while the port is open: the process lives on,
// the reader does not spin, and the port can still be closed.
TEST_F(Link, UnpluggedLineLeavesTheReaderIdle)
{
    ASSERT_TRUE(OpenPort(path_));
    Write(ToBytes(EncodeReply(ReadVoltage, 130)));
    ASSERT_TRUE(WaitBlocks(1));

    ::close(master_);
    master_ = -1;

    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(1s);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    EXPECT_LT(cpu / wall, 0.20) << cpu << " s of CPU in " << wall << " s";

    EXPECT_TRUE(PortOpen);
    EXPECT_EQ(Blocks.load(), 1);
    EXPECT_LT(MillisecondsOf([] { ClosePort(); }), 200.0);
    EXPECT_FALSE(PortOpen);
}

// A pseudo-terminal is gone for good once its master has closed: its
// number goes to the next terminal anyone opens (another program's, a
// user's shell), and the reader must not take that one, whether the port
// was opened by the /dev/pts name itself or through a link nobody has
// placed anew since.
class FreedPty : public Link, public ::testing::WithParamInterface<bool> {};

TEST_P(FreedPty, NumberIsNotTakenBack)
{
    const bool throughLink = GetParam();
    std::string name = path_;
    char folder[] = "/tmp/kalvenor-freed-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    if (throughLink) {
        name = std::string(folder) + "/port";
        ASSERT_EQ(::symlink(path_.c_str(), name.c_str()), 0);
    }
    ASSERT_TRUE(OpenPort(name));
    ::close(master_);
    master_ = -1;
    std::this_thread::sleep_for(100ms);

    // Somebody else's new terminal; the kernel hands out the lowest free
    // number, so most likely the same one.
    const int other = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::grantpt(other), 0);
    ASSERT_EQ(::unlockpt(other), 0);
    char pts[128];
    ASSERT_EQ(::ptsname_r(other, pts, sizeof pts), 0);
    if (path_ != pts) {
        ::close(other);
        ::unlink(name.c_str());
        ::rmdir(folder);
        GTEST_SKIP() << "the new terminal got another number (" << pts << ")";
    }
    termios before{};
    ASSERT_EQ(::tcgetattr(other, &before), 0);

    std::this_thread::sleep_for(400ms); // several reopening pauses
    if (ExclusiveFlagReadable()) {
        EXPECT_EQ(ExclusiveFlag(path_), 0);
    }
    EXPECT_TRUE(LockFiles().empty());
    termios after{};
    ASSERT_EQ(::tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    TxFrame = EncodeCommand(ReadMode, 0);
    SendFrame();
    // (With no slave open the master reports a hang-up, not data.)
    EXPECT_TRUE(ReadFor(other, 6, 100).empty()) << "a frame went into somebody else's terminal";
    ClosePort();
    ::close(other);
    ::unlink(name.c_str());
    ::rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(ByName, FreedPty, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughALink" : "ByItsOwnName"; });

// An adapter pulled out and put back is a new device behind the same name
// (a by-id link, or the simulator's registered link): the reader opens it
// again by that name and the link carries frames once more.
TEST_F(Link, AdapterPluggedBackIsOpenedAgainByName)
{
    char folder[] = "/tmp/kalvenor-link-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/port";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_TRUE(OpenPort(link));

    ::close(master_); // pulled out
    master_ = -1;
    std::this_thread::sleep_for(200ms);

    // Put back: a new pseudo-terminal behind the same name.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    termios tio{};
    ::tcgetattr(master_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
    const std::string fresh = link + ".new";
    ASSERT_EQ(::symlink(name, fresh.c_str()), 0);
    ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);

    TxFrame = EncodeCommand(ReadMode, 0);
    Bytes got;
    const auto deadline = Clock::now() + 5s;
    while (got.empty() && Clock::now() < deadline) {
        SendFrame();
        got = Read(6, 100);
    }
    EXPECT_EQ(got, ToBytes(TxFrame));
    Write(ToBytes(EncodeReply(ReadMode, 2)));
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(ReadMode, 2);
    EXPECT_TRUE(PortOpen);
    ClosePort();
    ::unlink(link.c_str());
    ::rmdir(folder);
}

// ---------------------------------------------------------------------------
// Other programs' ports

// UUCP lock files of other programs, in each form they come in.
TEST_F(Link, UucpLockFilesOfOtherProgramsAreHonoured)
{
    const ChildProcess minicom = ChildProcess::Living();
    ASSERT_GT(minicom.pid, 0);
    fs::create_directories(SystemFolders::Proc() / std::to_string(minicom.pid));
    std::ofstream(SystemFolders::Proc() / std::to_string(minicom.pid) / "comm") << "minicom\n";
    const pid_t gone = DeadProcess();
    const ChildProcess zombie = ChildProcess::Ended();
    ASSERT_GT(zombie.pid, 0);
    const std::string lockName = UucpLockName(path_);
    ASSERT_EQ(lockName, "LCK.." + path_.substr(5, 3) + "_" + path_.substr(9));

    auto text = [](pid_t pid) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
        return std::string(buf);
    };
    auto binary = [](pid_t pid) {
        const std::int32_t v = pid;
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    };
    const std::string busy = "in use by process " + std::to_string(minicom.pid) + " (minicom)";
    const struct {
        const char* what;
        int folder;
        std::string content;
        bool old; // written long ago
        std::string reason; // "" = the port opens
        bool remains;
    } cases[] = {
        {"live, text form", 0, text(minicom.pid), false, busy, true},
        {"live, in the last folder", 2, text(minicom.pid), false, busy, true},
        {"live, binary form", 1, binary(minicom.pid), false, busy, true},
        {"live, with more lines after the number", 2, std::to_string(minicom.pid) + "\nminicom\nhost\n", false, busy, true},
        {"stale, text form", 0, text(gone), false, "", false},
        {"stale, binary form", 2, binary(gone), false, "", false},
        {"stale: its holder ended, not reaped yet", 1, text(zombie.pid), false, "", false},
        {"ours", 2, text(::getpid()), false, "", true},
        {"empty, just being written", 1, "", false, "in use by another program", true},
        {"empty and old", 1, "", true, "", false},
        {"garbage and old", 2, "hello\n", true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = SystemFolders::Lock(c.folder) / lockName;
        { std::ofstream(file, std::ios::binary) << c.content; }
        if (c.old)
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
        EXPECT_EQ(WhyCannotOpen(path_), c.reason);
        std::string why;
        EXPECT_EQ(OpenPort(path_, &why), c.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(why, c.reason);
        }
        EXPECT_EQ(PortOpen, c.reason.empty());
        ClosePort();
        EXPECT_EQ(fs::exists(file), c.remains);
        if (c.remains) {
            EXPECT_EQ(FileText(file), c.content); // not ours to change
        }
        fs::remove(file);
        EXPECT_TRUE(LockFiles().empty());
    }
}

// While the port is open our own lock file says so, in the common form, in
// the first lock folder that takes it; it goes with the port.
TEST_F(Link, OwnLockFileWhileOpen)
{
    const fs::path ours = SystemFolders::Lock(0) / UucpLockName(path_);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(::getpid()));

    ASSERT_TRUE(OpenPort(path_));
    EXPECT_EQ(LockFiles(), std::vector<std::string>{ours.string()});
    EXPECT_EQ(FileText(ours), expected);
    ClosePort();
    EXPECT_TRUE(LockFiles().empty());

    // A stale lock in our folder is replaced by ours.
    { std::ofstream(ours) << DeadProcess() << "\n"; }
    ASSERT_TRUE(OpenPort(path_));
    EXPECT_EQ(FileText(ours), expected);

    // The signal-handler way removes it without closing anything.
    RemovePortLockFile();
    EXPECT_TRUE(LockFiles().empty());
    EXPECT_TRUE(PortOpen);
    ClosePort();
    EXPECT_TRUE(LockFiles().empty());

    // No folder takes it: the port is used without one.
    const auto saved = LockFolders;
    LockFolders.write = {(SystemFolders::root / "no-such-folder").string()};
    EXPECT_TRUE(OpenPort(path_));
    EXPECT_TRUE(LockFiles().empty());
    ClosePort();
    LockFolders = saved;
}

// Someone else set the exclusive flag on the terminal. Root opens through
// it; either way the port is not taken and the flag stays theirs.
TEST_F(Link, AnotherHoldersExclusiveFlagIsLeftAlone)
{
    if (!ExclusiveFlagReadable())
        GTEST_SKIP() << "this system cannot read a terminal's exclusive-use flag (TIOCGEXCL)";
    const int theirs = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(::ioctl(theirs, TIOCEXCL), 0);
    CookLine();

    EXPECT_EQ(WhyCannotOpen(path_), "in use by another program (it has exclusive access)");
    std::string why;
    EXPECT_FALSE(OpenPort(path_, &why));
    EXPECT_EQ(why, "in use by another program (it has exclusive access)");
    EXPECT_FALSE(PortOpen);
    int flag = 0;
    ASSERT_EQ(::ioctl(theirs, TIOCGEXCL, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(LockFiles().empty());
    termios tio{};
    ASSERT_EQ(::tcgetattr(master_, &tio), 0);
    EXPECT_TRUE(tio.c_lflag & ICANON) << "the line settings were changed";

    ASSERT_EQ(::ioctl(theirs, TIOCNXCL), 0);
    ::close(theirs);
    EXPECT_TRUE(OpenPort(path_));
}

// The reader thread cannot be started: OpenPort gives back all it took.
TEST_F(Link, ReaderThatCannotStartLeavesNothingBehind)
{
    CookLine();
    ASSERT_TRUE(OpenPort(path_)); // once, so that lazily made things exist
    ClosePort();
    CookLine();
    const int files = OpenFileCount();
    ReaderStartFails = true;
    std::string why;
    EXPECT_FALSE(OpenPort(path_, &why));
    ReaderStartFails = false;
    EXPECT_EQ(why.rfind("the reader cannot be started (", 0), 0u) << why;
    EXPECT_FALSE(PortOpen);
    EXPECT_EQ(OpenFileCount(), files);
    EXPECT_TRUE(LockFiles().empty());
    if (ExclusiveFlagReadable()) {
        EXPECT_EQ(ExclusiveFlag(path_), 0);
    }
    // Nobody's flock is left on it.
    const int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);

    ASSERT_TRUE(OpenPort(path_));
    Write(ToBytes(EncodeReply(ReadMode, 1)));
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(ReadMode, 1);
}

// A hang-up that leaves the device in place (TIOCVHANGUP, a dropped
// Bluetooth link): the reader gives up the dead descriptor, opens the
// device again and replies flow within two seconds.
TEST_F(Link, HangUpOnTheOpenPortRecovers)
{
    ASSERT_TRUE(OpenPort(path_));
    const int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other < 0)
        GTEST_SKIP() << "cannot open the port a second time to hang it up (needs root through TIOCEXCL)";
    if (::ioctl(other, TIOCVHANGUP) != 0) {
        ::close(other);
        GTEST_SKIP() << "TIOCVHANGUP needs CAP_SYS_ADMIN";
    }
    ::close(other);
    const auto hungUp = Clock::now();

    TxFrame = EncodeCommand(ReadVoltage, 0);
    bool sent = false;
    while (!sent && Clock::now() - hungUp < 2s) {
        SendFrame();
        sent = Read(6, 20) == ToBytes(TxFrame);
    }
    ASSERT_TRUE(sent) << "no frame reached the controller within 2 s of the hang-up";
    Write(ToBytes(EncodeReply(ReadVoltage, 131)));
    ASSERT_TRUE(WaitBlocks(1));
    ExpectReply(ReadVoltage, 131);
    EXPECT_LT(Clock::now() - hungUp, 2s);
    EXPECT_TRUE(PortOpen);
    EXPECT_EQ(LockFiles().size(), 1u);

    // It can be hung up again, and closing hands everything back.
    const int again = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::ioctl(again, TIOCVHANGUP), 0);
    ::close(again);
    std::this_thread::sleep_for(200ms);
    ClosePort();
    EXPECT_TRUE(LockFiles().empty());
    if (ExclusiveFlagReadable()) {
        EXPECT_EQ(ExclusiveFlag(path_), 0);
    }
}

// The simulator unplugged and plugged in again, many times over: each time
// the link finds it again through its registered name, and holds no more
// files afterwards than before. While it is unplugged the link holds
// nothing: no lock file.
TEST(LinkUnplug, UnplugAndPlugKeepTheOpenFileCountFlat)
{
    char folder[] = "/tmp/kalvenor-unplug-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/heater";
    HeaterSim sim;
    ASSERT_TRUE(sim.Open());
    ASSERT_TRUE(sim.Register(link));
    ASSERT_TRUE(OpenPort(link));

    auto answered = [] {
        TxFrame = EncodeCommand(ReadMode, 0);
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            ReplyReady = false;
            SendFrame();
            for (int i = 0; i < 50 && !ReplyReady.load(std::memory_order_acquire); ++i)
                std::this_thread::sleep_for(2ms);
            if (ReplyReady.load(std::memory_order_acquire))
                return true;
        }
        return false;
    };
    auto cycle = [&] {
        ASSERT_TRUE(sim.Unplug());
        const auto deadline = Clock::now() + 2s;
        while (!LockFiles().empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(LockFiles().empty()) << "a lock is still held while unplugged";
        ASSERT_TRUE(sim.Plug());
        ASSERT_TRUE(answered()) << "no answer after plugging back in";
        EXPECT_EQ(LockFiles().size(), 1u);
    };
    ASSERT_TRUE(answered());
    cycle();
    const int files = OpenFileCount();
    for (int i = 0; i < 5; ++i)
        cycle();
    EXPECT_EQ(OpenFileCount(), files);
    ClosePort();
    sim.Unregister();
    ::rmdir(folder);
}

} // namespace
