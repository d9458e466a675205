/*
 * Turns small text files and links under a sysfs and a proc folder into device numbers, terminal
 * owners and USB identities. ReadLine and RealPath feed nearly all of it, and a failed read mostly
 * becomes an empty string or an empty container instead of an error. A tty starts as a SysTty
 * filled by ReadSysTty; its resolved deviceDir is where UsbIdentityOf and DescribeTty begin their
 * climb, so it must be filled first. Device numbers (dev_t) link the console, owner and tty
 * lookups. No state is kept between calls, so each answer is a snapshot.
 */
#include "SysInfo.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The first line of a small text file (sysfs attributes, proc entries),
// trailing white space removed; false if it cannot be read.
bool ReadLine(const std::string& path, std::string& line)
{
    // O_NONBLOCK keeps the open from waiting, for instance on a FIFO with no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buffer[512];
    // One read takes at most 511 bytes; anything beyond that is cut off. An empty file gives 0
    // here, which is success with an empty line.
    const ssize_t n = ReadOnceAndClose(fd, buffer, sizeof buffer - 1);
    if (n < 0)
        return false;
    line.assign(buffer, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos)
        line.resize(nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return true;
}

// Folds "cannot be read" and "is empty" into one result, for callers that treat both as not known.
std::string ReadLineOr(const std::string& path)
{
    std::string line;
    return ReadLine(path, line) ? line : std::string();
}

// "4:64" -> the device number.
bool ParseDeviceNumber(const std::string& text, dev_t& rdev)
{
    const auto colon = text.find(':');
    // Both sides of the colon must hold something: "", ":64" and "4:" are refused.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    char* end = nullptr;
    const unsigned long maj = std::strtoul(text.c_str(), &end, 10);
    // The major number must end exactly at the colon, so "4x:64" fails. The minor must likewise
    // run to the end of the text, which works because ReadLine has already removed the newline.
    if (end != text.c_str() + colon)
        return false;
    const unsigned long min = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0')
        return false;
    rdev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
    return true;
}

std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The USB device folder above a tty's device (the first folder up the tree
// with an idVendor file), not above the sysfs root; "" if there is none.
// interfaceDir is the folder just below it on the way down to the device.
std::string UsbDeviceDir(const SysTty& tty, const std::string& sysDir, std::string& interfaceDir)
{
    if (tty.deviceDir.empty())
        return {};
    // deviceDir has its links followed, so the root must have them followed too, or the prefix
    // test below would compare unlike paths.
    std::string root = RealPath(sysDir);
    if (root.empty())
        return {};
    std::string below;
    // For .../1-1.2/1-1.2:1.0/ttyUSB0 the climb passes ttyUSB0, then 1-1.2:1.0, and stops at
    // 1-1.2, which has idVendor; below then holds the 1-1.2:1.0 folder. If the starting folder
    // itself has idVendor, interfaceDir comes back empty.
    for (std::string dir = tty.deviceDir; dir.size() > root.size() && dir.starts_with(root + "/");
         dir = DirName(dir)) {
        if (Exists(dir + "/idVendor")) {
            interfaceDir = below;
            return dir;
        }
        below = dir;
    }
    return {};
}

std::string Driver(const std::string& deviceDir)
{
    if (deviceDir.empty())
        return {};
    // In sysfs "driver" is a link to the driver's own folder, so the last part of the resolved
    // path is the driver's name.
    const std::string target = RealPath(deviceDir + "/driver");
    return target.empty() ? std::string() : BaseName(target);
}

} // namespace

std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (dir.empty())
        return names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the result repeatable. The order is by text, so
    // ttyS10 comes before ttyS2.
    std::sort(names.begin(), names.end());
    return names;
}

std::string RealPath(const std::string& path)
{
    // With a null second argument realpath allocates the result, which must be freed here after
    // copying.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// Takes over fd: it is closed on failure too, so the caller must not close it again. The buffer
// gets no terminating zero.
ssize_t ReadOnceAndClose(int fd, char* buffer, std::size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n;
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool ConsoleSet::Contains(dev_t rdev) const
{
    if (std::find(devices.begin(), devices.end(), rdev) != devices.end())
        return true;
    // Virtual terminals: major 4, minors 0 to 63 (ttyS ports start at 64).
    return virtualTerminals && major(rdev) == 4 && minor(rdev) < 64;
}

ConsoleSet ReadConsoles(const std::string& sysDir)
{
    ConsoleSet set;
    const std::string active = ReadLineOr(JoinPath(sysDir, "class/tty/console/active"));
    std::size_t pos = 0;
    while (pos < active.size()) {
        // Names are separated by spaces: "tty0 ttyS0" gives tty0 at pos 0, then ttyS0 at pos 5.
        // Doubled spaces give empty names, which are skipped.
        const auto end = active.find(' ', pos);
        const std::string name = active.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? active.size() : end + 1;
        if (name.empty())
            continue;
        if (name == "tty0")
            set.virtualTerminals = true;
        // The two lookups are independent, so one can fail and the other still counts. When both
        // succeed the same number is usually stored twice, which does not matter because Contains
        // only searches.
        dev_t rdev = 0;
        if (ParseDeviceNumber(ReadLineOr(JoinPath(sysDir, "class/tty/" + name + "/dev")), rdev))
            set.devices.push_back(rdev);
        struct stat st{};
        if (::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            set.devices.push_back(st.st_rdev);
    }
    return set;
}

TerminalOwners ReadControllingTerminals(const std::string& procDir)
{
    TerminalOwners owners;
    DIR* d = ::opendir(procDir.c_str());
    if (!d)
        return owners;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only the folders named by a process id; entries such as "self" or "meminfo" parse
        // as 0.
        if (pid <= 0 || *end != '\0')
            continue;
        std::string stat;
        // A process may end between the listing and this read; it is then left out.
        if (!ReadLine(JoinPath(procDir, std::string(e->d_name) + "/stat"), stat))
            continue;
        // pid (comm) state ppid pgrp session tty_nr ...; comm may hold
        // spaces and parentheses, so count from the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        const char* p = stat.c_str() + close + 1;
        long long fields[4] = {};
        char state = 0;
        // The five values are the state, ppid, pgrp, session and tty_nr, so fields[3] is the
        // terminal.
        if (std::sscanf(p, " %c %lld %lld %lld %lld", &state, &fields[0], &fields[1], &fields[2], &fields[3]) != 5)
            continue;
        // tty_nr is printed as a signed int; the mask keeps its 32 bits when it comes out
        // negative. Zero means no controlling terminal.
        const auto ttyNr = static_cast<unsigned long long>(fields[3]) & 0xffffffffULL;
        if (ttyNr == 0)
            continue;
        // The major is in bits 8 to 19, the minor in bits 0 to 7 and 20 to 31. So 1088 (0x440) is
        // 4:64, and 0x108800 is 136:256.
        const unsigned maj = static_cast<unsigned>((ttyNr >> 8) & 0xfff);
        const unsigned min = static_cast<unsigned>((ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
        // emplace keeps the first process found for a terminal; later ones do not replace it.
        owners.emplace(makedev(maj, min), static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return owners;
}

std::string ProcessName(pid_t pid, const std::string& procDir)
{
    if (pid <= 0)
        return {};
    return ReadLineOr(JoinPath(procDir, std::to_string(pid) + "/comm"));
}

bool ProcessAlive(pid_t pid)
{
    // To kill(), zero and negative ids mean process groups or every process, so they must not
    // reach it.
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and only checks. EPERM means the process exists but belongs to
    // someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    // A process that has ended but that its parent has not reaped yet (a
    // zombie) still answers kill(); its files are closed. Its state is the
    // first field after the name in parentheses, which may hold anything.
    std::string stat;
    // kill() has already found the process, so when the state cannot be read it counts as alive.
    // The lock code removes locks of dead processes, so doubt must not read as dead.
    if (!ReadLine("/proc/" + std::to_string(pid) + "/stat", stat))
        return true;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return true;
    // In "123 (a) b) Z 1" the last ')' is followed by a space and then the state, hence two places
    // on.
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

std::string InUseByProcess(pid_t pid, const std::string& procDir)
{
    std::string text = "in use by process " + std::to_string(pid);
    if (const std::string name = ProcessName(pid, procDir); !name.empty())
        text += " (" + name + ")";
    return text;
}

bool ReadSysTty(const std::string& sysDir, const std::string& name, SysTty& tty)
{
    // The name must be a single folder entry, so it cannot lead out of class/tty.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::string dir = JoinPath(sysDir, "class/tty/" + name);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Clears what an earlier attempt left in tty, such as the hint tried by FindSysTty. The
    // refusals above leave tty as it was.
    tty = SysTty{};
    tty.name = name;
    tty.hasRdev = ParseDeviceNumber(ReadLineOr(dir + "/dev"), tty.rdev);
    tty.deviceDir = RealPath(dir + "/device");
    tty.hasDevice = !tty.deviceDir.empty();
    std::string type;
    if (ReadLine(dir + "/type", type) && !type.empty()) {
        char* end = nullptr;
        const long t = std::strtol(type.c_str(), &end, 10);
        // Only a whole number is taken; otherwise type stays -1.
        if (*end == '\0')
            tty.type = static_cast<int>(t);
    }
    return true;
}

std::vector<SysTty> ReadSysTtys(const std::string& sysDir)
{
    std::vector<SysTty> ttys;
    for (const std::string& name : FolderEntries(JoinPath(sysDir, "class/tty"))) {
        SysTty tty;
        if (ReadSysTty(sysDir, name, tty))
            ttys.push_back(std::move(tty));
    }
    return ttys;
}

bool FindSysTty(const std::string& sysDir, dev_t rdev, const std::string& nameHint, SysTty& tty)
{
    // A name can pass to another device after replugging, so the hint counts only if its device
    // number matches. Otherwise the scan reads just the "dev" files and loads the full entry for
    // the match.
    if (!nameHint.empty() && ReadSysTty(sysDir, nameHint, tty) && tty.hasRdev && tty.rdev == rdev)
        return true;
    for (const std::string& name : FolderEntries(JoinPath(sysDir, "class/tty"))) {
        dev_t found = 0;
        if (ParseDeviceNumber(ReadLineOr(JoinPath(sysDir, "class/tty/" + name + "/dev")), found) && found == rdev)
            return ReadSysTty(sysDir, name, tty);
    }
    return false;
}

bool UsbIdentity::SameAdapter(const UsbIdentity& other) const
{
    // Checking Known() on this side is enough, since other's vendor must equal ours. Two unknown
    // identities are therefore not the same adapter.
    if (!Known() || vendor != other.vendor || product != other.product || interface != other.interface
        || port != other.port)
        return false;
    // If either side has a serial number it decides alone, so an adapter moved to another socket
    // still matches, and one with a serial never matches one without.
    if (!serial.empty() || !other.serial.empty())
        return serial == other.serial;
    return usbPath == other.usbPath;
}

UsbIdentity UsbIdentityOf(const SysTty& tty, const std::string& sysDir)
{
    UsbIdentity id;
    std::string interfaceDir;
    const std::string usb = UsbDeviceDir(tty, sysDir, interfaceDir);
    if (usb.empty())
        return id;
    id.vendor = ReadLineOr(usb + "/idVendor");
    id.product = ReadLineOr(usb + "/idProduct");
    id.serial = ReadLineOr(usb + "/serial");
    id.usbPath = BaseName(usb);
    const std::string iface = BaseName(interfaceDir);
    // Strips the bus position: "1-1.2:1.0" with usbPath "1-1.2" leaves ":1.0", which stays equal
    // when the adapter is plugged in elsewhere.
    id.interface = iface.starts_with(id.usbPath) ? iface.substr(id.usbPath.size()) : iface;
    id.port = ReadLineOr(tty.deviceDir + "/port_number");
    return id;
}

std::string DescribeTty(const SysTty& tty, const std::string& sysDir)
{
    std::string interfaceDir;
    const std::string usb = UsbDeviceDir(tty, sysDir, interfaceDir);
    std::string driver = Driver(tty.deviceDir);
    // The tty's device may have no driver link of its own; the USB interface above it is tried
    // next.
    if (driver.empty() && !interfaceDir.empty())
        driver = Driver(interfaceDir);

    std::string title;
    std::vector<std::string> details;
    if (!usb.empty()) {
        const std::string manufacturer = ReadLineOr(usb + "/manufacturer");
        const std::string product = ReadLineOr(usb + "/product");
        // Avoids saying the maker twice: "Acme" with product "Acme Serial" gives just "Acme
        // Serial".
        if (!manufacturer.empty() && !product.starts_with(manufacturer))
            title = manufacturer;
        if (!product.empty())
            title += (title.empty() ? "" : " ") + product;
        if (const std::string serial = ReadLineOr(usb + "/serial"); !serial.empty())
            details.push_back("serial " + serial);
        const std::string vendorId = ReadLineOr(usb + "/idVendor");
        const std::string productId = ReadLineOr(usb + "/idProduct");
        if (!vendorId.empty() || !productId.empty())
            details.push_back(vendorId + ":" + productId);
    }
    if (!driver.empty())
        details.push_back(driver);

    std::string joined;
    for (const auto& d : details)
        joined += (joined.empty() ? "" : ", ") + d;
    // Without a title the details stand alone, with no parentheses.
    if (title.empty())
        return joined;
    return joined.empty() ? title : title + " (" + joined + ")";
}
