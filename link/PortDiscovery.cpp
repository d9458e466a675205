#include "PortDiscovery.h"

#include <algorithm>
#include <string_view>

#include "link/PortUnit.h"

ProbeFolders PortFolders;

#ifdef _WIN32

std::string DefaultVirtualPortDir()
{
    return {};
}

// On Windows the ports are simply COM1 to COM255.
std::vector<std::string> CandidatePorts(const ProbeFolders&)
{
    std::vector<std::string> names;
    for (int n = 1; n <= 255; ++n)
        names.push_back("COM" + std::to_string(n));
    return names;
}

#else

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The serial device families, in the order they are offered.
constexpr std::string_view Families[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "rfcomm"};

// The names in a folder ("." and ".." left out); none if it cannot be read.
std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    if (dir.empty())
        return names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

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
    std::vector<std::string> names = FolderEntries(byIdDir);
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, Identity>> stable;
    for (const auto& name : names) {
        const std::string path = JoinPath(byIdDir, name);
        Identity id;
        if (IdentityOf(path, id))
            stable.emplace_back(path, id);
    }
    return stable;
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
    std::vector<std::string> candidates;

    // The device nodes, family by family, in numeric order; a device with
    // a stable name is offered under that name, so a remembered port
    // follows its adapter when the kernel numbers it differently.
    const std::vector<std::string> devEntries = FolderEntries(folders.devDir);
    const auto stable = StableNames(folders.byIdDir);
    for (const std::string_view family : Families) {
        std::vector<std::pair<long long, std::string>> members;
        for (const auto& name : devEntries)
            if (const long long n = DeviceNumber(name, family); n >= 0)
                members.emplace_back(n, name);
        std::sort(members.begin(), members.end());
        for (const auto& member : members) {
            std::string path = JoinPath(folders.devDir, member.second);
            Identity id;
            if (IdentityOf(path, id)) {
                const auto same = std::find_if(stable.begin(), stable.end(),
                                               [&](const auto& s) { return s.second == id; });
                if (same != stable.end())
                    path = same->first;
            }
            candidates.push_back(std::move(path));
        }
    }

    // The virtual ports: every symlink in the registration folder, by name,
    // under its full path.
    const std::string virtualDir = folders.virtualDir.empty() ? DefaultVirtualPortDir() : folders.virtualDir;
    std::vector<std::string> links;
    for (const auto& name : FolderEntries(virtualDir)) {
        const std::string path = JoinPath(virtualDir, name);
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            links.push_back(path);
    }
    std::sort(links.begin(), links.end());
    candidates.insert(candidates.end(), links.begin(), links.end());
    return candidates;
}

#endif

bool ProbePort(const std::string& name)
{
    return CanOpenPort(name);
}
