// Port discovery and the system checks of the link, against real
// pseudo-terminals placed in a system of folders the test builds: a sysfs
// tree (ttys, USB devices, drivers, the console list), a proc tree (the
// controlling terminals of processes, their names), a /dev folder of links
// to the pseudo-terminals, by-id names, lock folders and virtual ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "link/UucpLock.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "support/PosixSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string PermissionText =
    "permission denied (add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again)";

// A pseudo-terminal pair; the master is raw, the slave's settings are
// read and written through it.
struct Pty {
    int master = -1;
    std::string slave;
    dev_t rdev = 0;

    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return;
        char name[128];
        if (::ptsname_r(master, name, sizeof name) != 0)
            return;
        slave = name;
        struct stat st{};
        if (::stat(name, &st) == 0)
            rdev = st.st_rdev;
        termios tio{};
        ::tcgetattr(master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master, TCSANOW, &tio);
    }
    ~Pty() { Close(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void Close()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    bool Ok() const { return master >= 0 && rdev != 0; }
    std::string DevFile() const { return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)); }

    // Settings a program that never touched the line would leave: line
    // editing and 38400 baud. Returns false if they could not be set.
    bool Cook() const
    {
        termios tio{};
        if (::tcgetattr(master, &tio) != 0)
            return false;
        tio.c_lflag |= ICANON | ECHO;
        ::cfsetispeed(&tio, B38400);
        ::cfsetospeed(&tio, B38400);
        return ::tcsetattr(master, TCSANOW, &tio) == 0;
    }
    bool StillCooked() const
    {
        termios tio{};
        return ::tcgetattr(master, &tio) == 0 && (tio.c_lflag & ICANON) && ::cfgetospeed(&tio) == B38400;
    }

    // Up to n bytes the slave side wrote, within ms.
    Bytes Read(std::size_t n, int ms) const { return ReadFor(master, n, ms); }
    bool Write(const Bytes& bytes) const
    {
        return ::write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
};

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// tty_nr in /proc/<pid>/stat for a device number.
long long TtyNr(dev_t rdev)
{
    const unsigned long long maj = major(rdev);
    const unsigned long long min = minor(rdev);
    return static_cast<long long>((min & 0xff) | (maj << 8) | ((min & ~0xffULL) << 12));
}

// The staged system. Every folder is below one temporary folder; the link
// is pointed at it for the test's lifetime.
class FakeSystem {
public:
    FakeSystem()
    {
        char tmpl[] = "/tmp/kalvenor-sys-XXXXXX";
        root = ::mkdtemp(tmpl);
        sys = root / "sys";
        dev = root / "dev";
        byId = root / "by-id";
        proc = root / "proc";
        ports = root / "ports";
        locks = root / "lock";
        for (const auto& d : {sys / "class/tty", dev, byId, proc, locks, sys / "devices", sys / "bus"})
            fs::create_directories(d);
        fs::create_directory(ports);
        fs::permissions(ports, fs::perms::owner_all, fs::perm_options::replace);

        savedFolders_ = PortFolders;
        savedLocks_ = LockFolders;
        PortFolders = Folders();
        LockFolders = {{locks.string()}, {locks.string()}};
    }
    ~FakeSystem()
    {
        ClosePort();
        PortFolders = savedFolders_;
        LockFolders = savedLocks_;
        std::error_code ec;
        fs::permissions(ports, fs::perms::owner_all, fs::perm_options::replace, ec);
        fs::remove_all(root, ec);
    }

    ProbeFolders Folders() const
    {
        return {dev.string(), byId.string(), ports.string(), sys.string(), proc.string()};
    }

    // A tty in sysfs, backed by the pty and named in dev. device: the
    // folder under sys/devices its "device" link leads to ("" for none).
    void AddTty(const std::string& name, const Pty& pty, const std::string& device, int type = -1)
    {
        const fs::path dir = sys / "class/tty" / name;
        fs::create_directories(dir);
        WriteFile(dir / "dev", pty.DevFile() + "\n");
        if (!device.empty()) {
            fs::create_directories(sys / "devices" / device);
            fs::create_directory_symlink(sys / "devices" / device, dir / "device");
        }
        if (type >= 0)
            WriteFile(dir / "type", std::to_string(type) + "\n");
        fs::create_symlink(pty.slave, dev / name);
    }
    void RemoveTty(const std::string& name)
    {
        fs::remove_all(sys / "class/tty" / name);
        fs::remove(dev / name);
    }

    // A USB device at usbPath (e.g. usb1/1-1) with its attributes; empty
    // attributes are left out.
    void AddUsbDevice(const std::string& usbPath, const std::string& vendor, const std::string& product,
                      const std::string& manufacturer, const std::string& productName, const std::string& serial)
    {
        const fs::path d = sys / "devices" / usbPath;
        fs::create_directories(d);
        WriteFile(d / "idVendor", vendor + "\n");
        WriteFile(d / "idProduct", product + "\n");
        if (!manufacturer.empty())
            WriteFile(d / "manufacturer", manufacturer + "\n");
        if (!productName.empty())
            WriteFile(d / "product", productName + "\n");
        if (!serial.empty())
            WriteFile(d / "serial", serial + "\n");
    }
    // Binds a device folder (under sys/devices) to a driver.
    void BindDriver(const std::string& device, const std::string& bus, const std::string& driver)
    {
        const fs::path d = sys / "bus" / bus / "drivers" / driver;
        fs::create_directories(d);
        fs::create_directories(sys / "devices" / device);
        fs::create_directory_symlink(d, sys / "devices" / device / "driver");
    }
    void SetConsoles(const std::string& active)
    {
        fs::create_directories(sys / "class/tty/console");
        WriteFile(sys / "class/tty/console/active", active + "\n");
    }
    // A process with this terminal as its controlling terminal.
    void AddSession(pid_t pid, const std::string& comm, dev_t tty)
    {
        WriteFile(proc / std::to_string(pid) / "stat",
                  std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " + std::to_string(pid) + " "
                      + std::to_string(TtyNr(tty)) + " " + std::to_string(pid) + " 4194560 0 0\n");
        WriteFile(proc / std::to_string(pid) / "comm", comm + "\n");
    }
    void NameProcess(pid_t pid, const std::string& comm)
    {
        WriteFile(proc / std::to_string(pid) / "comm", comm + "\n");
        WriteFile(proc / std::to_string(pid) / "stat", std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 0\n");
    }

    fs::path root, sys, dev, byId, proc, ports, locks;

private:
    ProbeFolders savedFolders_;
    LockFolderList savedLocks_;
};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto& p : ptys_)
            p = std::make_unique<Pty>();
        for (auto& p : ptys_)
            ASSERT_TRUE(p->Ok()) << "no pseudo-terminal";
    }

    Pty& P(int i) { return *ptys_[i]; }

    FakeSystem s;
    std::unique_ptr<Pty> ptys_[10];
};

// A machine with a console on ttyS0, a legacy ttyS1 with no UART, a real
// UART on ttyS2, two FTDI adapters (one taken by another program), an
// Arduino that is someone's login line, vendor drivers' adapters with
// other names, a virtual terminal and an alias.
TEST_F(Discovery, ListsEveryDeviceInOrderWithWhatItIsAndWhyNot)
{
    const ChildProcess minicom = ChildProcess::Living();
    ASSERT_GT(minicom.pid, 0);
    s.NameProcess(minicom.pid, "minicom");

    s.SetConsoles("tty0 ttyS0");
    s.BindDriver("platform/serial8250", "platform", "serial8250");
    s.AddTty("ttyS0", P(0), "platform/serial8250", 4);
    s.AddTty("ttyS1", P(1), "platform/serial8250", 0);
    s.AddTty("ttyS2", P(2), "platform/serial8250", 4);

    s.AddUsbDevice("pci0/usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    s.BindDriver("pci0/usb1/1-1/1-1:1.0", "usb", "ftdi_sio");
    s.BindDriver("pci0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    WriteFile(s.sys / "devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0/port_number", "0\n");
    s.AddTty("ttyUSB0", P(3), "pci0/usb1/1-1/1-1:1.0/ttyUSB0");
    fs::create_symlink("../dev/ttyUSB0", s.byId / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

    s.AddUsbDevice("pci0/usb1/1-2", "0403", "6001", "FTDI", "FT232R USB UART", "B777");
    s.BindDriver("pci0/usb1/1-2/1-2:1.0/ttyUSB1", "usb-serial", "ftdi_sio");
    s.AddTty("ttyUSB1", P(4), "pci0/usb1/1-2/1-2:1.0/ttyUSB1");
    char lock[16];
    std::snprintf(lock, sizeof lock, "%10d\n", minicom.pid);
    WriteFile(s.locks / UucpLockName(P(4).slave), lock);

    s.AddUsbDevice("pci0/usb1/1-3", "2341", "0043", "Arduino (www.arduino.cc)", "Arduino Uno", "7563331");
    s.BindDriver("pci0/usb1/1-3/1-3:1.0", "usb", "cdc_acm");
    s.AddTty("ttyACM0", P(5), "pci0/usb1/1-3/1-3:1.0");
    s.AddSession(4242, "bash", P(5).rdev);

    s.AddUsbDevice("pci0/usb1/1-4", "04e2", "1410", "", "XR21V1410", "");
    s.BindDriver("pci0/usb1/1-4/1-4:1.0", "usb", "xr_usb_serial_common");
    s.AddTty("ttyXRUSB0", P(6), "pci0/usb1/1-4/1-4:1.0");
    s.AddUsbDevice("pci0/usb1/1-5", "1a86", "7523", "", "USB Serial", "");
    s.BindDriver("pci0/usb1/1-5/1-5:1.0", "usb", "ch34x");
    s.AddTty("ttyCH341USB10", P(7), "pci0/usb1/1-5/1-5:1.0");
    s.AddUsbDevice("pci0/usb1/1-6", "1a86", "7523", "", "USB Serial", "");
    s.BindDriver("pci0/usb1/1-6/1-6:1.0", "usb", "ch34x");
    s.AddTty("ttyCH341USB2", P(8), "pci0/usb1/1-6/1-6:1.0");

    s.AddTty("tty5", P(9), ""); // a virtual terminal: no device behind it
    fs::create_symlink(s.dev / "ttyS2", s.dev / "serial0");

    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(P(i).Cook());

    const std::string dev = s.dev.string() + "/";
    const std::string byId = s.byId.string() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const std::vector<std::vector<std::string>> expected = {
        {dev + "ttyS0", "serial8250", "system console"},
        {dev + "ttyS2", "serial8250", ""},
        {byId, "FTDI FT232R USB UART (serial A50285BI, 0403:6001, ftdi_sio)", ""},
        {dev + "ttyUSB1", "FTDI FT232R USB UART (serial B777, 0403:6001, ftdi_sio)",
         "in use by process " + std::to_string(minicom.pid) + " (minicom)"},
        {dev + "ttyACM0", "Arduino (www.arduino.cc) Arduino Uno (serial 7563331, 2341:0043, cdc_acm)",
         "login terminal of a session"},
        {dev + "ttyCH341USB2", "USB Serial (1a86:7523, ch34x)", ""},
        {dev + "ttyCH341USB10", "USB Serial (1a86:7523, ch34x)", ""},
        {dev + "ttyXRUSB0", "XR21V1410 (04e2:1410, xr_usb_serial_common)", ""},
    };
    const auto found = DiscoverPorts(s.Folders());
    std::vector<std::vector<std::string>> got;
    for (const auto& c : found) {
        got.push_back({c.path, c.description, c.refusal});
        EXPECT_EQ(c.Usable(), c.refusal.empty());
    }
    EXPECT_EQ(got, expected);

    // The same names, in the same order, without opening anything.
    std::vector<std::string> paths;
    for (const auto& e : expected)
        paths.push_back(e[0]);
    EXPECT_EQ(CandidatePorts(s.Folders()), paths);

    // Probing changes no line settings; the refused were not touched at all.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(P(i).StillCooked()) << i;
    // Nobody's lock was taken away.
    EXPECT_TRUE(fs::exists(s.locks / UucpLockName(P(4).slave)));
}

// Two cheap adapters of the same kind without a serial number: udev gives
// both the same by-id name (it leads to whichever came last). Each is
// listed under where it is plugged in (by-path) instead; an adapter with a
// serial number keeps its by-id name.
TEST_F(Discovery, AdaptersWithoutSerialNumbersAreListedWhereTheyArePluggedIn)
{
    const fs::path byPath = s.root / "by-path";
    fs::create_directories(byPath);
    for (int i = 0; i < 3; ++i) {
        const std::string usb = "pci0/usb1/1-" + std::to_string(i + 1);
        const std::string tty = "ttyUSB" + std::to_string(i);
        s.AddUsbDevice(usb, "1a86", "7523", "", "USB Serial", i == 2 ? "C42" : "");
        s.BindDriver(usb + "/1-" + std::to_string(i + 1) + ":1.0/" + tty, "usb-serial", "ch341-uart");
        s.AddTty(tty, P(i), usb + "/1-" + std::to_string(i + 1) + ":1.0/" + tty);
        fs::create_symlink("../dev/" + tty, byPath / ("pci-0000:00:14.0-usb-0:" + std::to_string(i + 1) + ":1.0-port0"));
        ASSERT_TRUE(P(i).Cook());
    }
    fs::create_symlink("../dev/ttyUSB1", s.byId / "usb-1a86_USB_Serial-if00-port0");
    fs::create_symlink("../dev/ttyUSB2", s.byId / "usb-1a86_USB_Serial_C42-if00-port0");

    const std::vector<std::string> expected = {
        (byPath / "pci-0000:00:14.0-usb-0:1:1.0-port0").string(),
        (byPath / "pci-0000:00:14.0-usb-0:2:1.0-port0").string(),
        (s.byId / "usb-1a86_USB_Serial_C42-if00-port0").string(),
    };
    EXPECT_EQ(CandidatePorts(s.Folders()), expected);
    const auto found = DiscoverPorts(s.Folders());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].description, "USB Serial (1a86:7523, ch341-uart)");
    EXPECT_EQ(found[2].description, "USB Serial (serial C42, 1a86:7523, ch341-uart)");
    for (const auto& c : found)
        EXPECT_TRUE(c.Usable()) << c.path << ": " << c.refusal;
}

// The console and a login line: the link does not open them either, and
// says why.
TEST_F(Discovery, OpenPortRefusesTheConsoleAndALoginLine)
{
    s.SetConsoles("ttyS0");
    s.AddTty("ttyS0", P(0), "platform/serial8250", 4);
    s.AddTty("ttyUSB0", P(1), "pci0/usb1/1-1/1-1:1.0/ttyUSB0");
    s.AddSession(31337, "agetty", P(1).rdev);
    s.AddTty("ttyUSB1", P(2), "pci0/usb1/1-2/1-2:1.0/ttyUSB1");

    const struct {
        const char* what;
        std::string path;
        const Pty& pty;
        std::string reason;
    } cases[] = {
        {"console by its name", (s.dev / "ttyS0").string(), P(0), "system console"},
        {"console by the pty", P(0).slave, P(0), "system console"},
        {"login line", (s.dev / "ttyUSB0").string(), P(1), "login terminal of a session"},
        {"login line by the pty", P(1).slave, P(1), "login terminal of a session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.pty.Cook());
        std::string why;
        EXPECT_FALSE(OpenPort(c.path, &why));
        EXPECT_FALSE(PortOpen);
        EXPECT_EQ(why, c.reason);
        EXPECT_EQ(WhyCannotOpen(c.path), c.reason);
        EXPECT_TRUE(c.pty.StillCooked());
        EXPECT_TRUE(fs::is_empty(s.locks));
    }
    // A free one beside them opens.
    EXPECT_EQ(WhyCannotOpen((s.dev / "ttyUSB1").string()), "");
    EXPECT_TRUE(OpenPort((s.dev / "ttyUSB1").string()));
    // The port the link has open is offered (OpenPort reopens it), though
    // nothing else could open it now.
    EXPECT_FALSE(AnotherOpenerCanTake((s.dev / "ttyUSB1").string()));
    EXPECT_EQ(WhyCannotOpen((s.dev / "ttyUSB1").string()), "");
    const auto found = DiscoverPorts(s.Folders());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2].path, (s.dev / "ttyUSB1").string());
    EXPECT_TRUE(found[2].Usable());
    ClosePort();
}

// A real session on the pseudo-terminal: a child that starts a session and
// takes the terminal as its controlling terminal, seen through the real
// /proc (only read).
TEST_F(Discovery, RealSessionTerminalIsRefused)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ChildProcess session;
    session.pid = ::fork();
    ASSERT_GE(session.pid, 0);
    if (session.pid == 0) {
        ::close(ready[0]);
        if (::setsid() < 0)
            ::_exit(2);
        const int fd = ::open(P(0).slave.c_str(), O_RDWR); // no O_NOCTTY: becomes the session's terminal
        if (fd < 0)
            ::_exit(3);
        [[maybe_unused]] const ssize_t w = ::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    PortFolders.procDir = "/proc";
    EXPECT_EQ(WhyCannotOpen(P(0).slave), "login terminal of a session");
    EXPECT_FALSE(OpenPort(P(0).slave));
    EXPECT_EQ(WhyCannotOpen(P(1).slave), "");
}

TEST_F(Discovery, OtherReasons)
{
    EXPECT_EQ(WhyCannotOpen((s.dev / "ttyUSB9").string()), "not found");
    EXPECT_EQ(WhyCannotOpen(""), "not found");
    EXPECT_EQ(WhyCannotOpen("/dev/null"), "not a serial device");
    WriteFile(s.dev / "plain", "x");
    EXPECT_EQ(WhyCannotOpen((s.dev / "plain").string()), "not a serial device");
    EXPECT_EQ(WhyCannotOpen("/dev/tty"), "login terminal of a session");
    EXPECT_EQ(WhyCannotOpen("/dev/console"), "system console");
}

// A device the user may not open: staged by a child process that gives up
// root for nobody's account.
TEST_F(Discovery, PermissionDeniedSaysWhichGroupToJoin)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to stage: the test drops to another user to meet a device it may not open";
    ASSERT_EQ(::chmod(P(0).slave.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        std::string why;
        const bool opened = OpenPort(P(0).slave, &why);
        const std::string reason = WhyCannotOpen(P(0).slave) + "\n" + why + "\n" + (opened ? "1" : "0");
        [[maybe_unused]] const ssize_t w = ::write(out[1], reason.data(), reason.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, PermissionText + "\n" + PermissionText + "\n0");
}

// Without <sys>/class/tty (no sysfs), today's name families are looked for.
TEST_F(Discovery, WithoutSysfsTheFamiliesAreLookedFor)
{
    fs::remove_all(s.sys / "class");
    for (const char* name : {"ttyXRUSB0", "ttyUSB3", "ttyACM1", "ttyS", "console"})
        fs::create_symlink(P(0).slave, s.dev / name);
    const auto paths = CandidatePorts(s.Folders());
    EXPECT_EQ(paths, (std::vector<std::string>{(s.dev / "ttyUSB3").string(), (s.dev / "ttyACM1").string()}));
}

// A link in the ports folder counts only while its simulator holds the
// lock beside it, and only in a folder that is the user's alone.
TEST_F(Discovery, VirtualPortsNeedAHeldLockAndAPrivateFolder)
{
    const fs::path link = s.ports / "heater";
    const fs::path lock = s.ports / "heater.lock";
    ASSERT_EQ(::symlink(P(0).slave.c_str(), link.c_str()), 0);
    ASSERT_TRUE(P(0).Cook());

    enum class Lock { None, Unheld, Held, HeldSymlink };
    const struct {
        const char* what;
        Lock lock;
        unsigned mode;
        bool otherOwner;
        bool listed;
    } cases[] = {
        {"no lock file: a stale link to a live terminal", Lock::None, 0700, false, false},
        {"lock file nobody holds", Lock::Unheld, 0700, false, false},
        {"lock held", Lock::Held, 0700, false, true},
        {"lock held, but the lock is a symlink", Lock::HeldSymlink, 0700, false, false},
        {"lock held, folder open to the group", Lock::Held, 0750, false, false},
        {"lock held, folder open to all", Lock::Held, 0777, false, false},
        {"lock held, folder sticky", Lock::Held, 01700, false, false},
        {"lock held, folder of another user", Lock::Held, 0700, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give the folder to another user\n", c.what);
            continue;
        }
        fs::remove(lock);
        fs::remove(s.root / "held");
        int holder = -1;
        if (c.lock == Lock::HeldSymlink) {
            WriteFile(s.root / "held", "");
            holder = ::open((s.root / "held").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
            fs::create_symlink(s.root / "held", lock);
        } else if (c.lock != Lock::None) {
            WriteFile(lock, "");
            if (c.lock == Lock::Held) {
                holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
            }
        }
        ASSERT_EQ(::chmod(s.ports.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(s.ports.c_str(), c.otherOwner ? 65534 : ::geteuid(), static_cast<gid_t>(-1)), 0);

        const auto found = DiscoverPorts(s.Folders());
        const auto paths = CandidatePorts(s.Folders());
        if (c.listed) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].path, link.string());
            EXPECT_EQ(found[0].description, "virtual port on " + P(0).slave);
            EXPECT_TRUE(found[0].Usable()) << found[0].refusal;
            EXPECT_EQ(paths, std::vector<std::string>{link.string()});
        } else {
            EXPECT_TRUE(found.empty());
            EXPECT_TRUE(paths.empty());
        }
        // Whatever was found there, its line settings were left alone.
        EXPECT_TRUE(P(0).StillCooked());
        // The look at an unheld lock took nothing for good.
        if (c.lock == Lock::Unheld) {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            ::close(fd);
        }
        if (holder >= 0)
            ::close(holder);
        ASSERT_EQ(::chown(s.ports.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }

    // Lock files are never ports, even as links.
    ASSERT_EQ(::chmod(s.ports.c_str(), 0700), 0);
    fs::remove(lock);
    ASSERT_EQ(::symlink(P(0).slave.c_str(), (s.ports / "odd.lock").c_str()), 0);
    WriteFile(s.ports / "odd.lock.lock", "");
    const int holder = ::open((s.ports / "odd.lock.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(CandidatePorts(s.Folders()).empty());
    ::close(holder);
}

TEST(ReportRefusals, EachReasonOncePerPath)
{
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const std::vector<PortCandidate> first = {
        {"/dev/ttyS0", "serial8250", "system console"},
        {"/dev/ttyUSB0", "FTDI", ""},
        {"/dev/ttyUSB1", "", "in use by process 12 (minicom)"},
    };
    ReportRefusalsOnce(first, out);
    ReportRefusalsOnce(first, out);
    ReportRefusalsOnce({{"/dev/ttyUSB1", "", "in use by process 12 (minicom)"},
                        {"/dev/ttyUSB1", "", "in use by process 99 (screen)"},
                        {"/dev/ttyACM0", "", "login terminal of a session"}},
                       out);
    std::rewind(out);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out))
        text += buf;
    std::fclose(out);
    EXPECT_EQ(text, "serial port /dev/ttyS0: system console\n"
                    "serial port /dev/ttyUSB1: in use by process 12 (minicom)\n"
                    "serial port /dev/ttyUSB1: in use by process 99 (screen)\n"
                    "serial port /dev/ttyACM0: login terminal of a session\n");
}

// ---------------------------------------------------------------------------
// Following an adapter that comes back under another number

// Sends until a frame arrives at pty (or 5 s pass); true if one did.
bool FrameReaches(const Pty& pty)
{
    TxFrame = EncodeCommand(ReadMode, 0);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        SendFrame();
        if (pty.Read(6, 50) == Bytes(TxFrame.begin(), TxFrame.end()))
            return true;
    }
    return false;
}

bool Quiet(const Pty& pty, int ms)
{
    pollfd p{pty.master, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

class Renumbered : public Discovery, public ::testing::WithParamInterface<bool> {};

// The adapter is pulled out and comes back as ttyUSB1, while another
// adapter of the same kind takes ttyUSB0: the link follows its own adapter
// (known by its USB identity in sysfs, or by its by-id name) and leaves the
// other alone.
TEST_P(Renumbered, LinkFollowsItsAdapterNotItsOldName)
{
    const bool bySysfs = GetParam();
    Pty& first = P(0);
    Pty& again = P(1);
    Pty& other = P(2);
    auto placeAdapter = [&](const std::string& tty, const std::string& usb, const std::string& serial, const Pty& pty) {
        if (bySysfs) {
            s.AddUsbDevice("pci0/usb1/" + usb, "0403", "6001", "FTDI", "FT232R USB UART", serial);
            s.AddTty(tty, pty, "pci0/usb1/" + usb + "/" + usb + ":1.0/" + tty);
        } else {
            fs::create_symlink(pty.slave, s.dev / tty);
            const fs::path stable = s.byId / ("usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0");
            fs::remove(stable);
            fs::create_symlink("../dev/" + tty, stable);
        }
    };
    placeAdapter("ttyUSB0", "1-1", "A1", first);
    ASSERT_TRUE(OpenPort((s.dev / "ttyUSB0").string()));
    ASSERT_TRUE(FrameReaches(first));

    // Pulled out: the device goes, and with it its names.
    first.Close();
    if (bySysfs) {
        s.RemoveTty("ttyUSB0");
        fs::remove_all(s.sys / "devices/pci0/usb1/1-1");
    } else {
        fs::remove(s.dev / "ttyUSB0");
        fs::remove(s.byId / "usb-FTDI_FT232R_USB_UART_A1-if00-port0");
    }
    std::this_thread::sleep_for(150ms);
    // Plugged back into another socket, after another adapter took its number.
    placeAdapter("ttyUSB1", "1-2", "A1", again);
    placeAdapter("ttyUSB0", "1-3", "B2", other);

    EXPECT_TRUE(FrameReaches(again));
    EXPECT_TRUE(Quiet(other, 200));
    // And its replies are read.
    ReplyReady = false;
    const auto reply = EncodeReply(ReadMode, 2);
    ASSERT_TRUE(again.Write(Bytes(reply.begin(), reply.end())));
    const auto deadline = Clock::now() + 5s;
    while (!ReplyReady.load(std::memory_order_acquire) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ReplyReady.load(std::memory_order_acquire));
    EXPECT_EQ(ReplyCode.load(), ReadMode);
    EXPECT_EQ(ReplyValue.load(), 2);
    EXPECT_TRUE(PortOpen);
    ClosePort();
    EXPECT_TRUE(Quiet(other, 50));
}

INSTANTIATE_TEST_SUITE_P(Identity, Renumbered, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "UsbIdentityInSysfs" : "ByIdName"; });

} // namespace
