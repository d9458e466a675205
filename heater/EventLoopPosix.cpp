/*
 * Waits in Qt's own dispatcher and runs TTimers on precise timers.
 */
#include "heater/EventLoop.h"

#include <QCoreApplication>

void WaitForEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

Qt::TimerType TTimerType()
{
    return Qt::PreciseTimer;
}
