// Closing from outside on Windows: the console's control events.
#include "control/CloseSignals.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <windows.h>

#include <atomic>

#include "link/PortUnit.h"

namespace {
std::atomic<bool> deferred{true};
std::function<void()> handler;
QPointer<QObject> target;

// The exit status Windows gives a program ended by Ctrl+C.
constexpr UINT ControlCExit = 0xC000013A;

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    if (!deferred.load()) {
        // At once, as a signal's default action would: no destructors run
        // behind a reader thread that is still going.
        RemovePortLockFile();
        ::TerminateProcess(::GetCurrentProcess(), ControlCExit);
        return TRUE;
    }
    if (QObject* owner = target.data())
        QMetaObject::invokeMethod(owner, [] {
            if (handler)
                handler();
        }, Qt::QueuedConnection);
    // A closing console ends the process as soon as this returns: let the
    // program close cleanly first (it ends this thread when it exits).
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}
} // namespace

bool CatchCloseSignals(QObject* owner, std::function<void()> onSignal)
{
    handler = std::move(onSignal);
    target = owner;
    return ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
}

void DeferCloseSignals(bool defer)
{
    deferred.store(defer);
}

void SurviveBrokenPipes()
{
    // Windows has no SIGPIPE: a write to a closed pipe fails.
}
