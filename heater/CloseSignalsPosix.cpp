/*
 * Turns SIGINT and SIGTERM into a call on the Qt event loop: the signal handler writes a byte to a
 * pipe, and a notifier reads it and runs the stored handler. While closing is not deferred, the
 * signal ends the process instead.
 */
#include "heater/CloseSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "link/PortUnit.h"

namespace {
int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t deferred = 1;
std::function<void()> handler;

extern "C" void OnCloseSignal(int signal)
{
    if (!deferred) {
        RemovePortLockFile();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The signal is blocked while its handler runs, so the raised one takes its default action
        // once this returns.
        return;
    }
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}
} // namespace

bool CatchCloseSignals(QObject* owner, std::function<void()> onSignal)
{
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    handler = std::move(onSignal);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        // Empties the pipe, so signals that piled up lead to one call; the non-blocking read ends
        // the loop.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        if (handler)
            handler();
    });
    struct sigaction action{};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return true;
}

void DeferCloseSignals(bool defer)
{
    deferred = defer ? 1 : 0;
}

void SurviveBrokenPipes()
{
    ::signal(SIGPIPE, SIG_IGN);
}
