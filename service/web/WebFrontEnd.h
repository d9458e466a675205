// The service's web page: an HTTP(S) server (libmicrohttpd) with the page's
// files, a login, a JSON API and an event stream of the state (docs/web.md).
//
// Threads. libmicrohttpd runs a thread per connection (with a listening
// thread of its own); the service's objects live on the main thread and are
// touched only there. A connection's thread reads the request, serves the
// page's files (read into memory at start), and does the login (the
// password's hash takes a good part of a second: it must not hold up the
// heater's poll), the sessions (WebSessions, locked) and the history (it
// reads on a connection of its own; a month takes some 60 ms, which must not
// hold up the poll either). A request that needs
// the service (state, meta, command) is handed to the main thread
// (a queued call) and the connection's thread waits for its answer, which
// comes when the request has run in the service's one queue. An event
// stream's thread waits for the lines the main thread puts in its buffer
// (on StateChanged and Problem), or 15 s for a keep-alive. Why a thread per
// connection rather than one polling thread with suspended connections: an
// event stream then simply blocks, the login's hash never stalls the other
// clients, and the connections are few (at most 64, of them 32 event
// streams), each thread with a small stack. A slow or stalled client holds
// only its own thread, until libmicrohttpd's timeout closes it.
//
// At Stop (SIGTERM) every waiting request is answered 503, every event
// stream ends, and the server is stopped: no thread is left waiting.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/History.h"
#include "service/ServiceRequests.h"
#include "service/web/WebAuth.h"
#include "service/WebOptions.h"

class HeaterService;
struct MHD_Daemon;
struct MHD_Connection;

// The server's limits.
constexpr qsizetype MaxWebBody = 4096;            // bytes of a request's body
constexpr unsigned MaxWebConnections = 64;
constexpr unsigned MaxWebConnectionsPerAddress = 16;
constexpr unsigned WebConnectionTimeoutS = 30;    // a connection idle this long is closed
constexpr std::size_t WebConnectionMemory = 32 * 1024; // a connection's buffers (headers)
constexpr int MaxEventStreams = 32;
constexpr int MaxEventStreamsPerAddress = 8;
constexpr int EventKeepAliveMs = 15000;
constexpr qsizetype MaxEventBacklog = 256 * 1024; // an event stream's unsent lines
constexpr int MaxHistoryPoints = ::History::MaxPoints;

class WebFrontEnd : public QObject {
    Q_OBJECT
public:
    // history may be null: the history is then empty.
    WebFrontEnd(HeaterService& service, const WebOptions& options, const ::History* history,
                QObject* parent = nullptr);
    ~WebFrontEnd() override;

    // Binds the address and starts serving; false with the reason (an
    // address in use, a certificate GnuTLS does not take).
    bool Start(QString& why);
    // Ends every stream and waiting request and stops the server.
    void Stop();

    int Port() const { return port_; }

    struct Reply;
    struct Exchange;
    struct Stream;

private:
    friend struct WebCallbacks;
    // On a connection's thread.
    Reply Route(MHD_Connection* connection, Exchange& exchange);
    Reply Login(Exchange& exchange);
    Reply OpenEvents(Exchange& exchange);
    // Runs work on the main thread and waits for the reply it gives.
    Reply OnMainThread(std::function<void(std::function<void(Reply)>)> work);
    void Forget(const std::shared_ptr<Stream>& stream);

    // On the main thread.
    void OnStateChanged();
    void OnProblem(const QString& text);
    void Broadcast(const QByteArray& event, const std::shared_ptr<Stream>& only = nullptr);
    Reply Meta() const;
    Reply History(const QString& range, const QString& from, const QString& to) const;
    void Command(const QByteArray& body, const std::string& address, std::function<void(Reply)> reply);

    HeaterService& service_;
    ServiceRequests requests_;
    const WebOptions options_;
    const ::History* history_;
    WebSessions sessions_;
    QByteArray passwordHash_;
    QByteArray cert_, key_; // the TLS files, NUL-ended, for as long as the server runs
    QHash<QString, std::pair<QByteArray, QByteArray>> files_; // name -> contents, type
    MHD_Daemon* daemon_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;

    std::mutex mutex_; // what follows, shared with the connections' threads
    bool stopping_ = false;
    std::set<std::shared_ptr<Stream>> streams_;
    struct Waiting;
    std::set<std::shared_ptr<Waiting>> waiting_;
    std::mutex verifyMutex_; // one password hash at a time: each takes 19 MiB
};
