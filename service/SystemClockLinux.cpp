/*
 * Asks the kernel whether it counts its clock as synchronised and, if not, returns the reason as
 * text.
 */
#include "service/SystemClock.h"

#include <cerrno>
#include <cstring>
#include <sys/timex.h>

ClockTrust SystemClockTrust()
{
    // Zeroed, its modes field makes adjtimex only read, which needs no privilege.
    struct timex tx {};
    const int state = adjtimex(&tx);
    if (state == -1)
        return {false, QStringLiteral("the clock's state cannot be read (adjtimex: %1)").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    if (state == TIME_ERROR || (tx.status & STA_UNSYNC))
        return {false, QStringLiteral("the system clock is not synchronised (timedatectl; [schedule] "
                                      "require_synced_clock=false does without)")};
    return {true, QString()};
}
