// COM port names as Windows users write them: COM1 to COM255, in any letter
// case, also in the device path form \\.\COM12. Pure code, no I/O; the
// Windows link and discovery use it.
#pragma once

#include <optional>
#include <string>

// "COM12" for "COM12", "com12" and "\\.\COM12"; nothing for anything else
// (COM0, COM256, COM012, a path).
std::optional<std::string> ComPortName(const std::string& name);

// The number of a name ComPortName accepts, else 0.
int ComPortNumber(const std::string& name);
