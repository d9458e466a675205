#include "heater/EventLoop.h"

#include <QCoreApplication>

#include <windows.h>

void WaitForEvents()
{
    // Not processEvents(WaitForMoreEvents). Qt's Windows dispatcher hands
    // over the posted events first and then looks at the message queue; a
    // precise timer's tick is a posted event (Qt's timer thread posts it and
    // a wake-up message), so a reply timer's tick would be handled and the
    // dispatcher would still sleep, as nothing new is queued, until some
    // other message came.
    //
    // The sleep here ends when a message comes: the reader's wake-up, the
    // wake-up that comes with every posted event (a precise timer's tick, a
    // queued call), a WM_TIMER that falls due, input. A message already
    // queued ends it at once (MWMO_INPUTAVAILABLE). At the latest it ends
    // when the nearest TTimer falls due, should its tick be late. Then
    // processEvents hands over the posted events and handles the queue.
    const int dueMs = MsUntilNextTimer();
    ::MsgWaitForMultipleObjectsEx(0, nullptr, dueMs < 0 ? INFINITE : static_cast<DWORD>(dueMs), QS_ALLINPUT,
                                  MWMO_ALERTABLE | MWMO_INPUTAVAILABLE);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A window timer (WM_TIMER, the system's own timer, within 5 % of its
// interval), not a precise one: Qt runs a precise timer on a multimedia
// timer (timeSetEvent), and wine starts a thread for it each time one is
// switched on after none was running and ends it when the last is
// switched off. The reply timer is switched on for every attempt, so each
// attempt would cost a thread's start and end: most of the CPU the
// transactions used against a silent heater. WaitForEvents wakes for a
// WM_TIMER as for any message.
Qt::TimerType TTimerType()
{
    return Qt::CoarseTimer;
}
