// An action that is asked for in bursts but done at most once a period:
// the first request does it at once and opens the period; requests within
// the period are gathered into one, done as the period ends (which opens
// the next). For Home Assistant's "online" on <discovery prefix>/status,
// which asks for the discovery configs again.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

class Throttle : public QObject {
    Q_OBJECT
public:
    Throttle(int periodMs, std::function<void()> action, QObject* parent = nullptr);

    void Request();

private:
    void PeriodEnded();

    std::function<void()> action_;
    QTimer period_;
    bool pending_ = false;
};
