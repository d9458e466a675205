/*
 * A running single-shot timer is the period; pending_ carries requests made meanwhile to its end.
 */
#include "service/mqtt/Throttle.h"

Throttle::Throttle(int periodMs, std::function<void()> action, QObject* parent)
    : QObject(parent), action_(std::move(action))
{
    period_.setSingleShot(true);
    period_.setInterval(periodMs);
    connect(&period_, &QTimer::timeout, this, &Throttle::PeriodEnded);
}

void Throttle::Request()
{
    if (period_.isActive()) {
        pending_ = true;
        return;
    }
    // Started before the action, so a request made inside it waits.
    period_.start();
    action_();
}

void Throttle::PeriodEnded()
{
    // The timer stays stopped, so the next request acts at once.
    if (!pending_)
        return;
    pending_ = false;
    period_.start();
    action_();
}
