// Text conversions and the system's error messages for the Windows files
// of link/. Internal to link/.
#pragma once

#include <windows.h>

#include <string>

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The system's own message for a Win32 error code, one line.
std::string SystemMessage(DWORD error);
