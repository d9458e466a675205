// The heater's mode locks, as the panel applies them to its window
// (ShowHeaterMode, Readings.h), for the commands the service runs for its
// clients: each front end asks RefusalInMode before it queues a request.
//
//   mode 0 (STOP), a mode above 4, a mode not read yet: everything;
//   modes 1 to 3 (KINDLING, BURNING 1, BURNING 2): the reads, stop and the
//     adjustments allowed while running (every setting but the turbine's
//     kindling level and the run time) and the cabin fan mode;
//   mode 4 (BLOWING): the reads and the cabin fan mode.
//
// The window never locks the cabin fan mode (its radio buttons are no
// command controls), so no mode refuses it. kalvenorctl on its own port does
// not apply these rules: it is the bench tool.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "heater/HeaterCommands.h"

// Nothing when the request is allowed in the mode; else why not, in words
// for a log line or a web page: "refused: the heater is burning (mode 3,
// BURNING 2); while it runs only stop and changes to fuel-kindling, ...
// are allowed".
std::optional<QString> RefusalInMode(const HeaterRequest& request, std::optional<std::uint8_t> mode);

// Whether some mode refuses the request: false for the reads and the cabin
// fan mode.
bool IsLockable(const HeaterRequest& request);
