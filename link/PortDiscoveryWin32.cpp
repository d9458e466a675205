// Port discovery on Windows: the COM ports the system lists under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, described by SetupAPI (friendly name,
// manufacturer, USB vendor and product), each tried as OpenPort opens one.
#include "link/PortDiscovery.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <map>

#include "link/ComNames.h"
#include "link/PortUnit.h"
#include "link/Win32Text.h"

namespace {

// The COM port device interface class.
const GUID ComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// The port names the system knows now, in no particular order.
std::vector<std::string> SerialCommNames()
{
    std::vector<std::string> names;
    HKEY key = nullptr;
    // When the key cannot be opened the list stays empty, and DiscoverPorts then offers no ports
    // instead of reporting an error.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        // Both sizes are in-out: RegEnumValueW overwrites them with the lengths it used, so they
        // are set anew for each value. This one counts characters, dataSize counts bytes.
        DWORD valueNameSize = 256;
        wchar_t data[256];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        const LONG r = ::RegEnumValueW(key, i, valueName, &valueNameSize, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        // Registry text need not end in a null, so the length is bounded by the bytes received:
        // "COM5" stored with its null is 10 bytes, at most 5 characters, and wcsnlen stops at 4.
        const std::wstring text(data, wcsnlen(data, dataSize / sizeof(wchar_t)));
        // Descriptions keys its map by what ComPortName returns too, so the lookup in
        // DiscoverPorts compares names of the same form.
        if (const auto name = ComPortName(Narrow(text)))
            names.push_back(*name);
    }
    ::RegCloseKey(key);
    return names;
}

std::wstring DeviceProperty(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property)
{
    // Zeroed, and the call is told of one character less than there is, so the text ends in a null
    // even if the stored value has none.
    wchar_t buffer[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                             sizeof buffer - sizeof(wchar_t), nullptr))
        return {};
    // A multi-text value (hardware ids) reads as its first text.
    return buffer;
}

// "0403:6001" from a hardware id such as USB\VID_0403&PID_6001&REV_0600.
std::string VendorProduct(const std::string& hardwareId)
{
    std::string upper = hardwareId;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto vid = upper.find("VID_");
    const auto pid = upper.find("PID_");
    // Each tag takes 4 characters and its id 4 more. In USB\VID_0403&PID_6001 (21 characters) PID_
    // is at 13, and 13 + 8 = 21 just fits; an id cut short gives an empty result.
    if (vid == std::string::npos || pid == std::string::npos || vid + 8 > upper.size() || pid + 8 > upper.size())
        return {};
    std::string v = upper.substr(vid + 4, 4);
    std::string p = upper.substr(pid + 4, 4);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    return v + ":" + p;
}

// What SetupAPI says of each present COM port, by port name: "USB Serial
// Port (COM5), FTDI, 0403:6001".
std::map<std::string, std::string> Descriptions()
{
    std::map<std::string, std::string> found;
    // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class, not a setup class;
    // DIGCF_PRESENT leaves out adapters that are unplugged but still registered.
    HDEVINFO devices = ::SetupDiGetClassDevsW(&ComPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE)
        return found;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device{};
        // SetupAPI rejects the structure unless its size is filled in before the call.
        device.cbSize = sizeof device;
        if (!::SetupDiEnumDeviceInfo(devices, i, &device))
            break;
        HKEY key = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        // Failure here is INVALID_HANDLE_VALUE, not null as with most registry handles.
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t portName[64] = {};
        DWORD size = sizeof portName - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName), &size);
        ::RegCloseKey(key);
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const auto name = ComPortName(Narrow(portName));
        if (!name)
            continue;
        std::vector<std::string> parts;
        for (const DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_MFG})
            if (const std::string text = Narrow(DeviceProperty(devices, device, property)); !text.empty())
                parts.push_back(text);
        if (const std::string ids = VendorProduct(Narrow(DeviceProperty(devices, device, SPDRP_HARDWAREID))); !ids.empty())
            parts.push_back(ids);
        std::string description;
        for (const std::string& part : parts)
            description += (description.empty() ? "" : ", ") + part;
        // The text may be empty when the device has none of the properties; if two devices claim
        // one name, the later one wins.
        found[*name] = description;
    }
    ::SetupDiDestroyDeviceInfoList(devices);
    return found;
}

} // namespace

std::string DefaultVirtualPortDir()
{
    return {};
}

std::vector<std::string> CandidatePorts(const ProbeFolders&)
{
    // The folders are ignored, since the names come from the registry.
    std::vector<std::string> names = SerialCommNames();
    // Ordered by number, because as text COM10 would come before COM2.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return ComPortNumber(a) < ComPortNumber(b); });
    // std::unique drops only neighbouring duplicates, so it has to follow the sort.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<PortCandidate> DiscoverPorts(const ProbeFolders& folders)
{
    const std::map<std::string, std::string> descriptions = Descriptions();
    std::vector<PortCandidate> candidates;
    for (const std::string& name : CandidatePorts(folders)) {
        // The registry list decides which ports appear; one that SetupAPI does not describe is
        // still offered, with an empty description.
        const auto described = descriptions.find(name);
        // WhyCannotOpen briefly takes the device unless this link already holds it, so discovery
        // touches the other listed ports in turn.
        candidates.push_back({name, described == descriptions.end() ? std::string() : described->second,
                              WhyCannotOpen(name)});
    }
    return candidates;
}
