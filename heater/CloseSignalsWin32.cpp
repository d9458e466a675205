// Closing from outside on Windows: the console's control events.
#include "heater/CloseSignals.h"

#include <QObject>
#include <QWinEventNotifier>

#include <windows.h>

#include <atomic>

#include "link/PortUnit.h"

namespace {
std::atomic<bool> deferred{true};
// The console's handler runs on a thread Windows starts for it, while the UI
// thread may be tearing the program down: all it touches is this event (an
// auto-reset one: one call for each set), which a QWinEventNotifier on the
// UI thread watches. Made once and never closed, so a late handler still
// finds it.
std::atomic<HANDLE> closeEvent{nullptr};
// Called on the UI thread only.
std::function<void()> handler;

// The exit status Windows gives a program ended by Ctrl+C.
constexpr UINT ControlCExit = 0xC000013A;

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    // Log-off and shutdown (CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT) reach
    // services only: a console program that loads user32, as Qt does, is
    // ended with the session without them, so they are not looked for.
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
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
    if (const HANDLE e = closeEvent.load())
        ::SetEvent(e);
    // A closing console ends the process as soon as this returns: let the
    // program close cleanly first (it ends this thread when it exits).
    // Windows waits a few seconds at most.
    if (event == CTRL_CLOSE_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}
} // namespace

bool CatchCloseSignals(QObject* owner, std::function<void()> onSignal)
{
    if (!closeEvent.load()) {
        const HANDLE e = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!e)
            return false;
        closeEvent.store(e);
    }
    handler = std::move(onSignal);
    auto* notifier = new QWinEventNotifier(closeEvent.load(), owner);
    QObject::connect(notifier, &QWinEventNotifier::activated, notifier, [] {
        if (handler)
            handler();
    });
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
