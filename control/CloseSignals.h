// SIGINT and SIGTERM, turned into a call on the UI thread: the signal
// handler only writes a byte to a pipe that the event loop watches, and the
// call runs from there, as a click would.
#pragma once

#include <functional>

class QObject;

// Catches SIGINT and SIGTERM from now on; each one calls onSignal on the
// thread of owner's event loop. False if the pipe could not be made (the
// signals then keep their default action).
bool CatchCloseSignals(QObject* owner, std::function<void()> onSignal);

// While not deferred, a signal ends the process at once, the open port's
// lock file removed first. Deferred (the default) it goes to onSignal.
void DeferCloseSignals(bool defer);
