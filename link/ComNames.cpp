/*
 * Checks a port name character by character and rebuilds it from the parsed number, so that
 * ComPortNumber can convert the result without checks of its own.
 */
#include "link/ComNames.h"

#include <cctype>

std::optional<std::string> ComPortName(const std::string& name)
{
    std::string rest = name;
    if (rest.starts_with("\\\\.\\"))
        rest = rest.substr(4);
    // Three letters and one to three digits: rest[3] exists below, and number stays at most 999.
    if (rest.size() < 4 || rest.size() > 6)
        return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(rest[static_cast<std::size_t>(i)])) != "COM"[i])
            return std::nullopt;
    int number = 0;
    for (std::size_t i = 3; i < rest.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i])))
            return std::nullopt;
        number = number * 10 + (rest[i] - '0');
    }
    // Without the test for '0', COM012 would parse to 12 and pass.
    if (rest[3] == '0' || number < 1 || number > 255)
        return std::nullopt;
    return "COM" + std::to_string(number);
}

int ComPortNumber(const std::string& name)
{
    const auto canonical = ComPortName(name);
    return canonical ? std::stoi(canonical->substr(3)) : 0;
}
