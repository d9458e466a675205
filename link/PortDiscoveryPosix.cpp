// Port discovery on Linux and other POSIX systems: sysfs, /dev, the
// stable by-id names and the simulators' virtual ports.
#include "link/PortDiscovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/PortAccess.h"
#include "link/PortUnit.h"
#include "link/SysInfo.h"

namespace {

// The serial device families, in the order they are offered.
constexpr std::string_view Families[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "rfcomm"};
constexpr int FamilyCount = static_cast<int>(std::size(Families));

// The number after the family prefix ("ttyUSB10" -> 10), or -1 when the
// rest of the name is not a plain decimal number.
long long DeviceNumber(std::string_view name, std::string_view family)
{
    if (!name.starts_with(family) || name.size() == family.size() || name.size() - family.size() > 12)
        return -1;
    long long n = 0;
    for (const char c : name.substr(family.size())) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Names compared with their digit runs as numbers: ttyXRUSB2 before
// ttyXRUSB10.
bool NaturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9';
        const bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9')
                ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9')
                ++ej;
            std::string_view na(a.data() + i, ei - i);
            std::string_view nb(b.data() + j, ej - j);
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// The file a path leads to (links followed), for telling two names of the
// same device apart from two devices.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

bool IdentityOf(const std::string& path, Identity& id)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// The stable names under by-id with the devices they lead to, by name.
std::vector<std::pair<std::string, Identity>> StableNames(const std::string& byIdDir)
{
    std::vector<std::pair<std::string, Identity>> stable;
    for (const auto& name : FolderEntries(byIdDir)) {
        const std::string path = JoinPath(byIdDir, name);
        Identity id;
        if (IdentityOf(path, id))
            stable.emplace_back(path, id);
    }
    return stable;
}

// The folder called name beside dir (/dev/serial/by-path for
// /dev/serial/by-id); "" for an empty dir.
std::string SiblingFolder(std::string dir, const std::string& name)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        return {};
    const auto slash = dir.find_last_of('/');
    return slash == std::string::npos ? name : dir.substr(0, slash + 1) + name;
}

// True while another open file description holds an exclusive flock on
// the regular file at path.
bool LockHeldElsewhere(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st{};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            held = errno == EWOULDBLOCK;
        // Closing gives back a lock this look may have got.
    }
    ::close(fd);
    return held;
}

// A folder that belongs to this user and is closed to everyone else.
bool PrivateFolder(const std::string& dir)
{
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & 07777) == 0700;
}

struct Listed {
    std::string path;
    std::string description;
};

std::vector<Listed> ListPorts(const ProbeFolders& folders)
{
    // What sysfs knows, by device number (and by name for an entry that
    // gives none).
    const std::vector<SysTty> sysTtys = ReadSysTtys(folders.sysDir);
    std::map<dev_t, const SysTty*> byRdev;
    std::map<std::string, const SysTty*> byName;
    for (const SysTty& t : sysTtys) {
        if (t.hasRdev)
            byRdev.emplace(t.rdev, &t);
        byName.emplace(t.name, &t);
    }

    struct Device {
        int family; // index in Families; FamilyCount for other names
        long long number;
        std::string name;
        const SysTty* sys;
    };
    std::vector<Device> devices;
    for (const std::string& name : FolderEntries(folders.devDir)) {
        int family = FamilyCount;
        long long number = -1;
        for (int i = 0; i < FamilyCount && family == FamilyCount; ++i)
            if ((number = DeviceNumber(name, Families[i])) >= 0)
                family = i;

        // The sysfs entry of this very device: same device number (a name
        // in a folder of links is not taken for the device of that name).
        const SysTty* sys = nullptr;
        struct stat st{};
        if (::stat(JoinPath(folders.devDir, name).c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            if (const auto it = byRdev.find(st.st_rdev); it != byRdev.end())
                sys = it->second;
            else if (const auto n = byName.find(name); n != byName.end() && !n->second->hasRdev)
                sys = n->second;
        }
        if (sys && sys->type == 0)
            continue; // a legacy serial port with no UART behind it
        if (family == FamilyCount && !(sys && sys->hasDevice && sys->name == name))
            continue;
        devices.push_back({family, number, name, sys});
    }
    std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        if (a.family != b.family)
            return a.family < b.family;
        if (a.family < FamilyCount)
            return a.number < b.number;
        return NaturalLess(a.name, b.name);
    });

    // A device with a stable name is offered under that name, so a
    // remembered port follows its adapter when the kernel numbers it
    // differently. A USB adapter without a serial number has no by-id name
    // of its own: udev names it after its kind, and a twin gets the same
    // name. It is offered under the place it is plugged in (by-path,
    // beside by-id) instead, which is also how the link tells it from its
    // twin.
    std::vector<Listed> listed;
    const auto stable = StableNames(folders.byIdDir);
    const auto places = StableNames(SiblingFolder(folders.byIdDir, "by-path"));
    for (const Device& device : devices) {
        std::string path = JoinPath(folders.devDir, device.name);
        Identity id;
        if (IdentityOf(path, id)) {
            const UsbIdentity usb = device.sys ? UsbIdentityOf(*device.sys, folders.sysDir) : UsbIdentity{};
            const auto& names = usb.Known() && usb.serial.empty() ? places : stable;
            const auto same = std::find_if(names.begin(), names.end(), [&](const auto& s) { return s.second == id; });
            if (same != names.end())
                path = same->first;
        }
        listed.push_back({std::move(path), device.sys ? DescribeTty(*device.sys, folders.sysDir) : std::string()});
    }

    // The virtual ports: the symlinks in the registration folder whose
    // simulator still holds their lock, by name, under their full path.
    const std::string virtualDir = folders.virtualDir.empty() ? DefaultVirtualPortDir() : folders.virtualDir;
    if (PrivateFolder(virtualDir)) {
        for (const auto& name : FolderEntries(virtualDir)) {
            if (name.ends_with(".lock"))
                continue;
            const std::string path = JoinPath(virtualDir, name);
            struct stat st{};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
                continue;
            if (!LockHeldElsewhere(path + ".lock"))
                continue;
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
            target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            listed.push_back({path, target.empty() ? "virtual port" : "virtual port on " + target});
        }
    }
    return listed;
}

} // namespace

std::string DefaultVirtualPortDir()
{
    std::string base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        base = runtime;
    } else {
        std::string user;
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
            user = found->pw_name;
        else
            user = std::to_string(::geteuid());
        base = "/tmp/runtime-" + user;
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/kalvenor/ports";
}

std::vector<std::string> CandidatePorts(const ProbeFolders& folders)
{
    std::vector<std::string> paths;
    for (Listed& l : ListPorts(folders))
        paths.push_back(std::move(l.path));
    return paths;
}

std::vector<PortCandidate> DiscoverPorts(const ProbeFolders& folders)
{
    std::vector<PortCandidate> candidates;
    HostView host(folders.sysDir, folders.procDir, LockFolders);
    for (Listed& l : ListPorts(folders)) {
        PortCandidate c{std::move(l.path), std::move(l.description), {}};
        struct stat st{};
        if (!(::stat(c.path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && IsOpenHere(st.st_rdev))) {
            TakenDevice device = TakeDevice(c.path, host, TakeFor::Probe);
            if (device.noUart)
                continue;
            if (device.fd < 0)
                c.refusal = device.reason;
            GiveBackDevice(device);
        }
        candidates.push_back(std::move(c));
    }
    return candidates;
}

