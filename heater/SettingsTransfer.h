// The heater's settings: sending them all and reading them all back. The
// up-downs mirror them; what the heater holds is the truth.
#pragma once

// Sends each setting's position, in table order; results are ignored.
void SendAllSettings();
// PreRead, then each setting's read code, then the cabin fan mode. A read
// that succeeds sets the position and the setting's LastAccepted; a cabin
// fan mode that differs from the checked button checks the other one, whose
// click writes it back while connected. The report is rebuilt at the end.
void ReadAllSettings();
// A cabin fan mode button became checked (the window's radio button, or
// MemoryView's as it would be): writes that mode, while the port is open and
// the heater connected.
void CabinFanClick(bool above50);
