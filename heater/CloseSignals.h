// The requests to close from outside, turned into a call on the UI thread,
// as a click would run. On POSIX systems SIGINT and SIGTERM: the signal
// handler only writes a byte to a pipe that the event loop watches. On
// Windows a console's Ctrl+C, Ctrl+Break and closing (its window closed, or
// the program ended from Task Manager): the console's handler, on a thread
// Windows starts for it, only sets an event that the event loop watches
// and, for a closing console, waits for the process to end, which Windows
// allows for a few seconds. Windows sends the console's log-off and
// shutdown events to services only: a console program is ended with the
// session without a call (the panel's window learns of the session's end
// through Qt instead).
#pragma once

#include <functional>

class QObject;

// Catches SIGINT and SIGTERM (on Windows the console's events) from now on;
// each one calls onSignal on the thread of owner's event loop. False if the
// pipe (the event) could not be made: the signals then keep their default
// action.
bool CatchCloseSignals(QObject* owner, std::function<void()> onSignal);

// While not deferred, a signal ends the process at once, the open port's
// lock file removed first. Deferred (the default) it goes to onSignal.
void DeferCloseSignals(bool defer);

// A reader that has gone away (output piped into a program that ended)
// makes writes fail instead of ending the process (SIGPIPE ignored).
void SurviveBrokenPipes();
