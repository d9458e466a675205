#include "service/SystemClock.h"

// Elsewhere the system keeps its clock: it is believed.
ClockTrust SystemClockTrust()
{
    return {true, QString()};
}
