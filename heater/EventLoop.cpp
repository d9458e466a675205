#include "heater/EventLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <vector>

namespace {
// Every TTimer there is, for MsUntilNextTimer; only the UI thread touches it.
std::vector<const TTimer*>& AllTimers()
{
    static std::vector<const TTimer*> timers;
    return timers;
}
} // namespace

void DispatchPendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void WakeUiThread()
{
    // The dispatcher of the application's thread; wakeUp is thread-safe and a
    // wake-up given before the UI thread starts waiting is not lost.
    if (auto* app = QCoreApplication::instance())
        if (auto* dispatcher = QAbstractEventDispatcher::instance(app->thread()))
            dispatcher->wakeUp();
}

int MsUntilNextTimer()
{
    int nearest = -1;
    for (const TTimer* timer : AllTimers()) {
        const int left = timer->remainingTime();
        if (left > 0 && (nearest < 0 || left < nearest))
            nearest = left;
    }
    return nearest;
}

TTimer::TTimer(const QString& name, int intervalMs, QObject* parent) : QObject(parent), timer_(this)
{
    setObjectName(name);
    timer_.setInterval(intervalMs);
    timer_.setSingleShot(false);
    timer_.setTimerType(TTimerType());
    connect(&timer_, &QTimer::timeout, this, &TTimer::timeout);
    AllTimers().push_back(this);
}

TTimer::~TTimer()
{
    auto& timers = AllTimers();
    timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
}

void TTimer::SetEnabled(bool on)
{
    if (!on)
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}
