// What the panel needs from the event loop in a form Qt does not give
// directly: nested dispatch inside a handler, a sleep that wakes on any
// event, a wake-up from another thread, and timers that are not restarted
// when switched on again.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Handles every event already queued, running handlers nested inside the
// caller, and returns when none is left.
void DispatchPendingEvents();

// Sleeps in the event dispatcher until at least one event (a timer tick, a
// click, a wake-up from another thread) has come, and handles what came.
// On Windows it may also return with nothing new (when the nearest TTimer
// falls due just before its tick is handed over): callers look at their
// state and wait again.
void WaitForEvents();

// The time until the nearest running TTimer falls due, in milliseconds; -1
// if none will. A timer already due is left out: its tick is on its way, or
// its handler is what is running now. Windows' WaitForEvents sleeps no
// longer than this.
int MsUntilNextTimer();

// Wakes the UI thread's dispatcher from any thread.
void WakeUiThread();

// The kind of Qt timer TTimers run on, the platform's (EventLoopPosix.cpp,
// EventLoopWin32.cpp).
Qt::TimerType TTimerType();

// A timer with the panel's rule: switching on a timer that is running
// changes nothing; switching on one that is off starts a fresh interval.
// Ticks come only through the event loop and do not pile up. The QTimer is
// kept inside, so nothing can restart a running period behind that rule.
// TTimers live on the UI thread.
class TTimer : public QObject {
    Q_OBJECT
public:
    TTimer(const QString& name, int intervalMs, QObject* parent);
    ~TTimer() override;
    void SetEnabled(bool on);
    bool Enabled() const { return timer_.isActive(); }
    bool isActive() const { return timer_.isActive(); }
    int interval() const { return timer_.interval(); }
    bool isSingleShot() const { return timer_.isSingleShot(); }
    // Milliseconds until the next tick falls due; -1 when off.
    int remainingTime() const { return timer_.remainingTime(); }

signals:
    void timeout();

private:
    QTimer timer_;
};
