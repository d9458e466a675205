// kalvenorctl's line to kalvenord: the service's unix socket, one JSON
// object per line each way (service/socket/SocketFrontEnd.h). On Linux it is a
// QLocalSocket (ServiceLinkPosix.cpp); the Windows build has no Qt Network
// and no service, and finds none (ServiceLinkWin32.cpp).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// What a service said of itself ({"request":"service"}).
struct ServiceInfo {
    QString socket;  // where it answered
    QString name;    // "kalvenord"
    QString version;
    QString port;    // the port it serves, as it was given to it
    bool portOpen = false;
    bool connected = false;
};

class ServiceLink {
public:
    ServiceLink();
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // Tries the sockets in order: connects (a short time-out) and asks the
    // service who it is; the first that answers stays connected. False when
    // none did, with why the last one did not in why.
    bool Find(const QStringList& sockets, QString& why);
    const ServiceInfo& Info() const;
    // Whether the last socket Find tried refused this user: its group and
    // mode let him not connect (why says which).
    bool Refused() const;

    // Sends one line and waits up to timeoutMs for the next line that comes
    // back, without its newline. nullopt, with why in why, when the service
    // went away or did not answer in time.
    std::optional<QByteArray> Ask(const QByteArray& line, int timeoutMs, QString& why);
    // Waits up to timeoutMs for the next line, as Ask does, sending nothing.
    std::optional<QByteArray> ReadLine(int timeoutMs, QString& why);

    // From now on each line that comes goes to onLine, on the event loop;
    // the service going away calls onGone once with the reason. Lines
    // already read come first.
    void Listen(std::function<void(const QByteArray&)> onLine, std::function<void(const QString&)> onGone);

private:
    struct Private;
    std::unique_ptr<Private> d_;
};
