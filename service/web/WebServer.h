// The web page's HTTP(S) server: the listening socket and libmicrohttpd,
// with a thread per connection. It reads a request (its body up to
// MaxWebBody), hands it to the handler on the connection's thread, and
// sends the reply the handler gives, with the headers every answer has.
// A reply is a body or an event stream (WebStreamBody), read on the
// connection's thread until it ends. It follows every connection from its
// accept to its close, and closes one whose request is not whole in time
// (WebRequestDeadline), however slowly it trickles in.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/WebOptions.h"

struct MHD_Daemon;
struct MHD_Connection;

// The server's limits. A connection has WebRequestDeadline from its
// accept (or from its last answer, kept alive) to a whole request, however
// it trickles; at most MaxWaitingConnections may be waiting for theirs (a
// new one beyond that closes the one waiting longest), so that slow clients
// never hold every connection: the others are for requests being answered
// and event streams.
constexpr qsizetype MaxWebBody = 4096;            // bytes of a request's body
constexpr unsigned MaxWebConnections = 128;
constexpr unsigned MaxWebConnectionsPerAddress = 16;
constexpr std::size_t MaxWaitingConnections = 32;
constexpr std::chrono::seconds WebRequestDeadline{10};
constexpr unsigned WebConnectionTimeoutS = 30;    // a connection idle this long is closed
constexpr std::size_t WebConnectionMemory = 32 * 1024; // a connection's buffers (headers)

extern const QByteArray WebJsonType;

// A reply's body that comes bit by bit, on the connection's thread.
class WebStreamBody {
public:
    virtual ~WebStreamBody() = default;
    // Up to max bytes into buffer, waiting for some; nothing: the end.
    virtual std::optional<std::size_t> Read(char* buffer, std::size_t max) = 0;
    // The connection is done with it.
    virtual void Finished() = 0;
};

struct WebReply {
    int status = 200;
    QByteArray body;
    QByteArray type = WebJsonType;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::shared_ptr<WebStreamBody> stream; // an event stream instead of a body
    bool api = true;                       // Cache-Control: no-store
};

// A JSON reply, and one with {"error": text}.
WebReply JsonReply(int status, const QByteArray& body);
WebReply ErrorReply(int status, const QString& text);
// 413: a body over MaxWebBody.
WebReply TooBig();

// A request as read; its headers, cookies and query arguments looked up
// in the connection (null when there is none).
struct WebRequest {
    MHD_Connection* connection = nullptr;
    std::string method;
    std::string path;
    std::string address; // the client's: 192.0.2.1, 2001:db8::1
    QByteArray body;
    bool tooBig = false;
    bool answered = false;

    const char* Header(const char* name) const;
    // How many headers of this name the request has.
    int HeaderCount(const char* name) const;
    const char* Cookie(const char* name) const;
    const char* Argument(const char* key) const;
};

class WebServer {
public:
    using Handler = std::function<WebReply(const WebRequest&)>;

    // The handler runs on the connections' threads.
    explicit WebServer(Handler handler);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds options.listen and starts serving; false with the reason (an
    // address in use, a certificate GnuTLS does not take).
    bool Start(const WebOptions& options, QString& why);
    // Closes the listening socket and waits for the connections' threads
    // (their streams must have ended).
    void Stop();

    int Port() const { return port_; }

private:
    friend struct WebCallbacks;
    using Clock = std::chrono::steady_clock;

    // A connection between its accept and its close: whether it waits for
    // a whole request, and since when. fd is a duplicate of its socket's,
    // so that it can be shut down from another thread while the
    // connection's own may still use it.
    struct Connection {
        int fd = -1;
        std::string address;
        bool waiting = true;
        bool closing = false;
        Clock::time_point since;
    };
    void Opened(MHD_Connection* connection);
    void Waiting(MHD_Connection* connection, bool waiting);
    void Closed(MHD_Connection* connection);
    // Shuts the connection down: its thread sees the end and closes it.
    static void Close(Connection& connection);
    // Every second: the connections past their deadline are closed.
    void Sweep();
    void StopSweeping();

    Handler handler_;
    std::mutex connectionsMutex_; // what follows, shared with libmicrohttpd's threads
    std::map<MHD_Connection*, Connection> connections_;
    int crowdedCloses_ = 0; // closed since too many wait for their requests
    bool sweeping_ = false;
    std::condition_variable sweepWake_;
    std::thread sweeper_;
    bool tls_ = false;
    QByteArray cert_, key_; // the TLS files, NUL-ended, for as long as the server runs
    MHD_Daemon* daemon_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
};
