#include "control/EventLoop.h"

#include <QCoreApplication>

#include <windows.h>

namespace {
// The longest sleep before the queue is looked at again.
constexpr DWORD LookAgainMs = 5;
} // namespace

void WaitForEvents()
{
    // Not processEvents(WaitForMoreEvents): under wine its message wait does
    // not wake for a timer that falls due (WM_TIMER is only made when the
    // queue is looked at), so a reply timer would never tick. Sleep until a
    // message comes (the reader's wake-up is one) or a few milliseconds
    // pass, then handle what is there; callers look at their state and wait
    // again. A message already queued ends the sleep at once
    // (MWMO_INPUTAVAILABLE), so nothing that came before is slept through.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, LookAgainMs, QS_ALLINPUT, MWMO_ALERTABLE | MWMO_INPUTAVAILABLE);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
