// The service's local socket: a unix socket (QLocalServer) where kalvenorctl
// and other local programs speak to the service, one JSON object per line in
// both directions (docs/protocol.md). Every request goes to the service's
// one queue; a client's answers come in the order of its requests. Bad
// input gets an error object and the service goes on; a client that floods,
// or reads a watch too slowly, is dropped.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "service/ServiceRequests.h"

class HeaterService;
class QLocalServer;
class SocketClient;

// The socket's limits (docs/protocol.md).
constexpr qsizetype MaxRequestLine = 4096;      // bytes of one request, without its newline
constexpr qsizetype MaxWaitingRequests = 16;    // a client's requests behind the one it waits for
constexpr qsizetype MaxSocketClients = 32;
constexpr qint64 MaxUnsentOutput = 64 * 1024;   // a client's output not taken yet

class SocketFrontEnd : public QObject {
    Q_OBJECT
public:
    // socketOption: --socket; empty: the default (heater/ServicePaths.h).
    SocketFrontEnd(HeaterService& service, const QString& socketOption, QObject* parent = nullptr);
    ~SocketFrontEnd() override;

    // Listens, mode 0660 (group dialout where the service may give it); a
    // socket left behind by a service that ended is replaced. False with
    // the reason when another service answers there, or the folder or the
    // socket cannot be made.
    bool Start(QString& why);
    // Closes every client and removes the socket.
    void Stop();

    QString Path() const { return path_; }

private:
    friend class SocketClient;
    void OnNewConnection(int fd);
    void OnStateChanged();
    void OnProblem(const QString& text);
    // Forgets the client and lets it go once the event loop has it back.
    void Remove(SocketClient* client);

    HeaterService& service_;
    ServiceRequests requests_;
    QString path_;
    QLocalServer* server_ = nullptr;
    QList<SocketClient*> clients_;
    quint64 nextClient_ = 1;
    bool stopped_ = false;
};
