#include "control/EventLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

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

TTimer::TTimer(const QString& name, int intervalMs, QObject* parent) : QObject(parent), timer_(this)
{
    setObjectName(name);
    timer_.setInterval(intervalMs);
    timer_.setSingleShot(false);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &TTimer::timeout);
}

void TTimer::SetEnabled(bool on)
{
    if (!on)
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}
