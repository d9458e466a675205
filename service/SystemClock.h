// Whether the system's wall clock can be believed for the timers: the
// kernel says it is synchronised (adjtimex(2) without STA_UNSYNC, as
// timedatectl's "System clock synchronized" reads it). A board without a
// real-time clock boots with a wrong time until NTP has set it. One file
// per platform behind this header, chosen by CMake.
#pragma once

#include <QString>

struct ClockTrust {
    bool trusted = false;
    QString why; // when not trusted
};

ClockTrust SystemClockTrust();
