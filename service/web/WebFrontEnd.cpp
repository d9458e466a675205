/*
 * Serves the web page and its JSON API through libmicrohttpd, with one thread per connection.
 * Start loads the page files, opens the listening socket and starts the server; OnRequest then
 * gathers each request in an Exchange, Route checks it and makes a Reply, and Send queues that.
 * Work on the heater service goes through OnMainThread, which blocks the connection's thread until
 * this object's thread has answered, while event streams stay open and are fed by Broadcast.
 * mutex_ guards stopping_, waiting_ and streams_, which Stop uses to release blocked threads
 * before it waits for them.
 */
#include "service/web/WebFrontEnd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/HeaterService.h"
#include "service/Log.h"
#include "heater/HeaterCommands.h"
#include "heater/JsonObject.h"
#include "heater/Readings.h"
#include "kalvenor/Version.h"
#include "protocol/Settings.h"

namespace {

const QByteArray JsonType = QByteArrayLiteral("application/json; charset=utf-8");
const char* const SessionCookie = "kalvenor_session";
// 604800 seconds, the same seven days that sessions_ allows an unused session.
constexpr int SessionCookieSeconds = int(SessionIdleLimit.count());
// The stack of each connection's thread, 524288 bytes. Whatever Route calls on that thread, such
// as the password check and the history query, has to fit in it.
constexpr std::size_t WebThreadStack = 512 * 1024;
constexpr int ListenBacklog = 32;

// Every answer's.
const char* const ContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

QByteArray ErrorBody(const QString& text)
{
    return JsonObject().Add("error", text).Text().toUtf8();
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The type a page file is served with, by its name's ending.
QByteArray TypeOf(const QString& name)
{
    // The part after the last dot, in lower case, so "App.min.JS" counts as js. The type has to be
    // right: Send adds nosniff, which makes a browser refuse a script or a style sheet served
    // under another type.
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == u"html")
        return "text/html; charset=utf-8";
    if (suffix == u"js" || suffix == u"mjs")
        return "text/javascript; charset=utf-8";
    if (suffix == u"css")
        return "text/css; charset=utf-8";
    if (suffix == u"svg")
        return "image/svg+xml";
    if (suffix == u"txt")
        return "text/plain; charset=utf-8";
    if (suffix == u"json")
        return "application/json; charset=utf-8";
    if (suffix == u"png")
        return "image/png";
    if (suffix == u"ico")
        return "image/x-icon";
    if (suffix == u"woff2")
        return "font/woff2";
    return "application/octet-stream";
}

// The client's address as text: 192.0.2.1, 2001:db8::1 (an IPv4 address
// mapped into IPv6 shown as IPv4).
std::string AddressOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // Clients without a known address all share the text "unknown", and with it one count of event
    // streams and of failed logins.
    if (!info || !info->client_addr)
        return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six))
            ::inet_ntop(AF_INET, &six.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &six, text, sizeof text);
    } else {
        return "unknown";
    }
    return text;
}

// The socket's exit status as an HTTP status.
int StatusOfExit(int exit)
{
    // An exit code without a case here ends as a 500, so a new one needs its own line to be told
    // apart by the page.
    switch (exit) {
    case ExitDone:
        return MHD_HTTP_OK;
    case ExitUsage:
        return MHD_HTTP_BAD_REQUEST;
    case ExitRefused:
        return MHD_HTTP_CONFLICT;
    case ExitPortUnusable:
        return MHD_HTTP_SERVICE_UNAVAILABLE;
    case ExitNoAnswer:
        return MHD_HTTP_GATEWAY_TIMEOUT;
    default:
        return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
}

enum class Method { Get, Post };

struct ApiRoute {
    const char* path;
    Method method;
};

// Route lets an API path through only when it stands here, and only with the method given here. A
// new path also needs its own branch in Route, because whatever reaches the end of Route is run as
// a command.
constexpr ApiRoute ApiRoutes[] = {
    {"/api/session", Method::Get}, {"/api/login", Method::Post}, {"/api/logout", Method::Post},
    {"/api/events", Method::Get},  {"/api/state", Method::Get},  {"/api/meta", Method::Get},
    {"/api/command", Method::Post}, {"/api/history", Method::Get},
};

// The last thing libmicrohttpd said, for a start that failed.
std::mutex lastServerMessageMutex;
// Written by LogServerMessage on whichever thread the library calls it from and read by Start, so
// both hold lastServerMessageMutex.
QString lastServerMessage;

void LogServerMessage(void*, const char* format, va_list arguments)
{
    char text[512];
    // A message longer than 511 characters is cut there and still ends with a zero. The lock below
    // covers only the assignment, so writing the log does not hold up another thread.
    std::vsnprintf(text, sizeof text, format, arguments);
    QString line = QString::fromLocal8Bit(text).trimmed();
    {
        const std::lock_guard lock(lastServerMessageMutex);
        lastServerMessage = line;
    }
    LogVerbose(QStringLiteral("web server: ") + LogSafe(line, 300));
}

QString SettingLabel(const SettingInfo& setting)
{
    const QString name = Utf8(setting.name);
    // Everything after the first dash. With a name such as "x-burning3" the stage is "burning3",
    // then "burning 3", and a fuel period reads "Fuel pump, burning 3".
    QString stage = name.section(u'-', 1);
    stage.replace(QStringLiteral("burning"), QStringLiteral("burning "));
    switch (setting.kind) {
    case SettingKind::FuelPeriod:
        return QStringLiteral("Fuel pump, ") + stage;
    case SettingKind::TurbineLevel:
        return QStringLiteral("Turbine, ") + stage;
    case SettingKind::RunTime:
        return QStringLiteral("Run time");
    }
    return name;
}

} // namespace

// What Route hands to Send. When stream is set, Send ignores body. api tells API answers from page
// files: the files go out with no-cache, so a browser may keep them but has to ask again before
// using them.
struct WebFrontEnd::Reply {
    int status = MHD_HTTP_OK;
    QByteArray body;
    QByteArray type = JsonType;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::shared_ptr<Stream> stream; // an event stream instead of a body
    bool api = true;                // Cache-Control: no-store
};

// What is known of one request across the several calls of OnRequest: made by the first call,
// deleted by OnCompleted. It has no lock because only its connection's thread uses it. Once
// answered is set, no further response is queued for the request.
struct WebFrontEnd::Exchange {
    std::string method;
    std::string path;
    std::string address;
    QByteArray body;
    bool tooBig = false;
    bool answered = false;
};

// One open event stream, shared between streams_ and the holder given to the library. mutex guards
// out and closed, which Broadcast writes and ReadEvents reads on different threads. front and
// address are set before the stream enters streams_ and stay as they are, and closed is not set
// back once true.
struct WebFrontEnd::Stream {
    WebFrontEnd* front = nullptr;
    std::string address;
    std::mutex mutex;
    std::condition_variable wake;
    QByteArray out; // the lines not sent yet
    bool closed = false;
};

// Hands one answer from the main thread to a blocked connection thread. Both sides hold it by
// shared_ptr, so an answer that comes late still finds it after the waiting thread has gone on.
struct WebFrontEnd::Waiting {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Reply> reply;

    void Give(Reply given)
    {
        const std::lock_guard lock(mutex);
        // The first answer wins. Stop may already have given its 503 when the queued work comes
        // with an answer of its own, which is then dropped.
        if (reply)
            return;
        reply = std::move(given);
        done.notify_all();
    }
};

namespace {

WebFrontEnd::Reply JsonReply(int status, const QByteArray& body)
{
    WebFrontEnd::Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

WebFrontEnd::Reply ErrorReply(int status, const QString& text)
{
    return JsonReply(status, ErrorBody(text));
}

WebFrontEnd::Reply TooBig()
{
    return ErrorReply(MHD_HTTP_CONTENT_TOO_LARGE, QStringLiteral("request over %1 bytes").arg(MaxWebBody));
}

QByteArray SessionCookieHeader(const QByteArray& id, bool secure)
{
    // HttpOnly keeps the cookie from scripts, and SameSite=Strict from requests that other sites
    // start. With an empty id, as at logout, the value is empty and Max-Age is 0, which makes the
    // browser delete it.
    QByteArray cookie = QByteArray(SessionCookie) + '=' + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age="
        + (id.isEmpty() ? QByteArray("0") : QByteArray::number(SessionCookieSeconds));
    if (secure)
        cookie += "; Secure";
    return cookie;
}

} // namespace

// libmicrohttpd's callbacks, on its threads.
struct WebCallbacks {
    // libmicrohttpd calls this several times for one request: first with the headers alone, when
    // *context is still null, then for each piece of the body, and last with *uploadSize 0, when
    // the answer is due.
    static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char* upload, size_t* uploadSize, void** context)
    {
        WebFrontEnd& front = *static_cast<WebFrontEnd*>(self);
        auto* exchange = static_cast<WebFrontEnd::Exchange*>(*context);
        if (!exchange) {
            exchange = new WebFrontEnd::Exchange;
            exchange->method = method;
            exchange->path = url;
            exchange->address = AddressOf(connection);
            *context = exchange;
            // A body said to be too big is refused before it is read.
            if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                 MHD_HTTP_HEADER_CONTENT_LENGTH)) {
                char* end = nullptr;
                // strtoull reports a number beyond 64 bits only through errno and does not clear
                // it on success, so it is cleared first. A length of 99999999999999999999999 then
                // leaves ERANGE and is refused.
                errno = 0;
                const unsigned long long size = std::strtoull(length, &end, 10);
                if (errno != 0 || size > std::size_t(MaxWebBody)) {
                    // Both flags are set before the answer is sent, so that pieces of the body
                    // that still arrive are skipped and no second answer is tried.
                    exchange->tooBig = true;
                    exchange->answered = true;
                    return Send(front, connection, TooBig());
                }
            }
            return MHD_YES;
        }
        // Each piece is marked as used up by setting *uploadSize to 0, even when it is thrown
        // away; otherwise the library would take it as still unread.
        if (*uploadSize > 0) {
            // A body of exactly MaxWebBody bytes passes. The check on Content-Length cannot
            // replace this one, because a chunked request has no such header.
            if (!exchange->tooBig && exchange->body.size() + qsizetype(*uploadSize) <= MaxWebBody) {
                exchange->body.append(upload, qsizetype(*uploadSize));
            } else if (!exchange->tooBig) {
                // A chunked body that grew too big: refused now, the rest
                // is not kept.
                exchange->tooBig = true;
                exchange->body.clear();
                // When the library takes no response while the body is still arriving, answered
                // stays false. The remaining pieces are then skipped, and the last call goes to
                // Route, which sees tooBig and answers there.
                if (Send(front, connection, TooBig()) == MHD_YES) {
                    exchange->answered = true;
                }
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        if (exchange->answered)
            return MHD_YES;
        exchange->answered = true;
        return Send(front, connection, front.Route(connection, *exchange));
    }

    static void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode)
    {
        // This also runs when the connection broke off, so the Exchange is freed then too. Without
        // one the pointer is null, which delete accepts.
        delete static_cast<WebFrontEnd::Exchange*>(*context);
        *context = nullptr;
    }

    // An event stream's next bytes: what waits, a keep-alive after 15 s of
    // nothing, or its end.
    static ssize_t ReadEvents(void* holder, uint64_t, char* buffer, size_t max)
    {
        // The holder's shared_ptr keeps the stream in being until FreeEvents, even after Broadcast
        // or Stop has closed it.
        WebFrontEnd::Stream& stream = **static_cast<std::shared_ptr<WebFrontEnd::Stream>*>(holder);
        std::unique_lock lock(stream.mutex);
        stream.wake.wait_for(lock, std::chrono::milliseconds(EventKeepAliveMs),
                             [&] { return stream.closed || !stream.out.isEmpty(); });
        // closed is looked at before out, so a closed stream ends at once and lines still waiting
        // in it are not sent.
        if (stream.closed)
            return MHD_CONTENT_READER_END_OF_STREAM;
        // A line that begins with a colon is a comment in an event stream: it puts bytes on the
        // connection, but the page's script gets no event.
        if (stream.out.isEmpty())
            stream.out = QByteArrayLiteral(": keep-alive\n\n");
        // What does not fit stays for the next call: with max 4096, an event of 10000 bytes leaves
        // in pieces of 4096, 4096 and 1808. A cut inside an event does no harm, since the browser
        // reads one run of bytes and ends an event at its blank line.
        const qsizetype n = std::min(stream.out.size(), qsizetype(max));
        std::memcpy(buffer, stream.out.constData(), std::size_t(n));
        stream.out.remove(0, n);
        return ssize_t(n);
    }

    static void FreeEvents(void* holder)
    {
        // Called by the library when it lets go of the response, and by Send when no response
        // could be made. Forget comes before the delete, because the holder may own the last
        // reference once streams_ has dropped its own.
        auto* stream = static_cast<std::shared_ptr<WebFrontEnd::Stream>*>(holder);
        (*stream)->front->Forget(*stream);
        delete stream;
    }

    static MHD_Result Send(WebFrontEnd& front, MHD_Connection* connection, WebFrontEnd::Reply reply)
    {
        MHD_Response* response = nullptr;
        if (reply.stream) {
            // The library passes a plain pointer to its callbacks, so the shared_ptr itself is put
            // on the heap; FreeEvents deletes it.
            auto* holder = new std::shared_ptr<WebFrontEnd::Stream>(reply.stream);
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadEvents, holder, &FreeEvents);
            // Without this the stream would stay in streams_ and keep counting against the limits
            // of OpenEvents.
            if (!response)
                FreeEvents(holder);
        } else {
            // The body is copied because reply ends with this call, while the library may still be
            // sending the response.
            response = MHD_create_response_from_buffer(std::size_t(reply.body.size()),
                                                       const_cast<char*>(reply.body.constData()),
                                                       MHD_RESPMEM_MUST_COPY);
        }
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.constData());
        MHD_add_response_header(response, "Content-Security-Policy", ContentSecurityPolicy);
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, reply.api ? "no-store" : "no-cache");
        // Browsers heed this header only over HTTPS. It makes them use HTTPS for this host for
        // 31536000 seconds, which is 365 days.
        if (front.options_.Tls())
            MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
        for (const auto& [name, value] : reply.headers)
            MHD_add_response_header(response, name.constData(), value.constData());
        const MHD_Result queued = MHD_queue_response(connection, unsigned(reply.status), response);
        // Queuing takes a reference of its own, so this one is given up at once. If queuing
        // failed, it was the last: the response is freed here, and for an event stream that runs
        // FreeEvents.
        MHD_destroy_response(response);
        return queued;
    }
};

WebFrontEnd::WebFrontEnd(HeaterService& service, const WebOptions& options, const ::History* history, QObject* parent)
    : QObject(parent), service_(service), requests_(service), options_(options), history_(history),
      passwordHash_(options.passwordHash.toUtf8())
{
    // Both signals end in Broadcast, which passes the news on to the open event streams.
    connect(&service_, &HeaterService::StateChanged, this, &WebFrontEnd::OnStateChanged);
    connect(&service_, &HeaterService::Problem, this, &WebFrontEnd::OnProblem);
}

WebFrontEnd::~WebFrontEnd()
{
    // The connections' threads work on this object, so they must have ended before its members are
    // destroyed.
    Stop();
}

bool WebFrontEnd::Start(QString& why)
{
    // The page's files, read once: the connections' threads only look them up.
    const QDir folder(QStringLiteral(":/web"));
    // files_ is complete before the server starts and is not changed afterwards, so the threads
    // read it without a lock. Only files directly in the folder are taken, so no key holds a
    // slash. A file that cannot be opened is left out and answers 404.
    for (const QString& name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files_.insert(name, {file.readAll(), TypeOf(name)});
    }
    if (options_.Tls()) {
        for (const auto& [path, into] : {std::pair{options_.certFile, &cert_}, std::pair{options_.keyFile, &key_}}) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                why = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
                return false;
            }
            *into = file.readAll();
            // The library is given the certificate and the key as zero-terminated text. cert_ and
            // key_ are members, so the pointers passed below stay valid after Start has returned.
            into->append('\0');
        }
    }

    QString host;
    int port = 0;
    if (!SplitListen(options_.listen, host, port)) {
        why = QStringLiteral("the web page's address must be HOST:PORT, not '%1'").arg(options_.listen);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const QByteArray hostBytes = host.toUtf8();
    const QByteArray portBytes = QByteArray::number(port);
    if (const int error = ::getaddrinfo(hostBytes.constData(), portBytes.constData(), &hints, &found); error != 0) {
        why = QStringLiteral("cannot listen on %1: %2").arg(options_.listen, QString::fromLocal8Bit(::gai_strerror(error)));
        return false;
    }
    int lastError = 0;
    // One name can stand for several addresses, as localhost may for ::1 and 127.0.0.1. The first
    // one that can be bound and listened on is taken and the rest are not tried; when all fail,
    // lastError holds the last reason.
    for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // Without SO_REUSEADDR a restart could fail with "address already in use" while
        // connections of the previous run are still winding down on the port.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) {
            // [::] takes IPv4 too.
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, ListenBacklog) != 0) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0) {
        why = QStringLiteral("cannot listen on %1: %2").arg(options_.listen, ErrnoText(lastError));
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    // The port is read back from the socket because with port 0 the system picks one. It comes in
    // network byte order, hence ntohs.
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0)
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // With a thread for each connection, OnMainThread and ReadEvents may block: they hold up only
    // their own connection. The internal polling thread takes new connections, so Start returns
    // and the caller's event loop goes on.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_LISTEN_SOCKET, intptr_t(listenFd_), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(MaxWebConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(MaxWebConnectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(WebConnectionTimeoutS), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(WebConnectionMemory), nullptr},
        {MHD_OPTION_THREAD_STACK_SIZE, intptr_t(WebThreadStack), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&WebCallbacks::OnCompleted), nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&LogServerMessage), nullptr},
    };
    if (options_.Tls()) {
        flags |= MHD_USE_TLS;
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
    }
    // The library reads the array up to this mark, so it has to come last, after the TLS items.
    items.push_back({MHD_OPTION_END, 0, nullptr});
    {
        const std::lock_guard lock(lastServerMessageMutex);
        // Cleared first, so that the error text below cannot quote a message from before this
        // start.
        lastServerMessage.clear();
    }
    // The port argument 0 has no effect, since the listening socket is already open and is handed
    // over as an option.
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &WebCallbacks::OnRequest, this, MHD_OPTION_ARRAY,
                               items.data(), MHD_OPTION_END);
    if (!daemon_) {
        ::close(listenFd_);
        listenFd_ = -1;
        const std::lock_guard lock(lastServerMessageMutex);
        why = QStringLiteral("cannot start the web page on %1%2")
                  .arg(options_.listen, lastServerMessage.isEmpty() ? QString() : QStringLiteral(": ") + lastServerMessage);
        return false;
    }
    LogLine(QStringLiteral("web page on %1://%2/%3")
                .arg(options_.Tls() ? QStringLiteral("https") : QStringLiteral("http"), options_.listen,
                     passwordHash_.isEmpty() ? QStringLiteral(" (no password: this machine only)") : QString()));
    return true;
}

void WebFrontEnd::Stop()
{
    std::set<std::shared_ptr<Waiting>> waiting;
    std::set<std::shared_ptr<Stream>> streams;
    {
        // stopping_ is set in the same locked step that copies the two sets. OnMainThread and
        // OpenEvents test it under this lock before they add anything, so a request either is in
        // the copy or is refused; none is missed. A second call, such as the destructor's after an
        // explicit Stop, returns here.
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        waiting = waiting_;
        streams = streams_;
    }
    // Waiting threads and streams are let go before MHD_stop_daemon, which waits for their
    // threads: the work they wait for cannot run while Stop occupies this object's thread. mutex_
    // is free again by now, since those threads take it on their way out, in OnMainThread and
    // Forget.
    for (const auto& w : waiting)
        w->Give(ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the service is stopping")));
    for (const auto& stream : streams) {
        const std::lock_guard lock(stream->mutex);
        stream->closed = true;
        stream->wake.notify_all();
    }
    if (daemon_) {
        // Closes the listening socket and waits for the connections' threads.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        listenFd_ = -1;
    }
}

WebFrontEnd::Reply WebFrontEnd::OnMainThread(std::function<void(std::function<void(Reply)>)> work)
{
    // To be called from a connection's thread only. On this object's own thread it would wait for
    // work that the same thread has yet to run.
    const auto waiting = std::make_shared<Waiting>();
    {
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the service is stopping"));
        waiting_.insert(waiting);
    }
    // The queued call runs later in the event loop of this object's thread. work must call the
    // function it is given, now or later; if it did not, the connection's thread would stay
    // blocked until Stop answers for it.
    QMetaObject::invokeMethod(
        this, [waiting, work = std::move(work)] { work([waiting](Reply reply) { waiting->Give(std::move(reply)); }); },
        Qt::QueuedConnection);
    Reply reply;
    {
        std::unique_lock lock(waiting->mutex);
        // The condition is tested before the first sleep, so an answer given before this line is
        // reached is not missed.
        waiting->done.wait(lock, [&] { return waiting->reply.has_value(); });
        reply = std::move(*waiting->reply);
    }
    const std::lock_guard lock(mutex_);
    waiting_.erase(waiting);
    return reply;
}

void WebFrontEnd::Forget(const std::shared_ptr<Stream>& stream)
{
    const std::lock_guard lock(mutex_);
    streams_.erase(stream);
}

WebFrontEnd::Reply WebFrontEnd::Route(MHD_Connection* connection, Exchange& exchange)
{
    // Runs on the connection's thread. The order of the checks decides the answer: unknown path
    // 404, wrong method 405, body too big 413, and for the API then the host, the session, the
    // CSRF token and the content type. A body that is too big for an unknown path is thus a 404
    // here.
    const QString path = QString::fromUtf8(exchange.path);
    // HEAD takes the same way as GET; the library sends the headers and leaves out the body.
    const bool get = exchange.method == MHD_HTTP_METHOD_GET || exchange.method == MHD_HTTP_METHOD_HEAD;
    const bool post = exchange.method == MHD_HTTP_METHOD_POST;
    const auto notFound = [&] {
        return ErrorReply(MHD_HTTP_NOT_FOUND, QStringLiteral("no such page: %1").arg(LogSafe(path, 100)));
    };
    const auto notAllowed = [&](bool isGet) {
        Reply reply = ErrorReply(MHD_HTTP_METHOD_NOT_ALLOWED,
                                 QStringLiteral("%1 takes %2, not %3")
                                     .arg(LogSafe(path, 100), isGet ? QStringLiteral("GET") : QStringLiteral("POST"),
                                          LogSafe(QString::fromUtf8(exchange.method), 20)));
        reply.headers.emplace_back("Allow", isGet ? "GET, HEAD" : "POST");
        return reply;
    };

    if (!path.startsWith(QStringLiteral("/api/"))) {
        // "/" stands for index.html and "/app.js" for the key "app.js". "/api" without a final
        // slash also lands here and is looked up as a file named "api".
        const QString name = path == u"/" ? QStringLiteral("index.html") : path.mid(1);
        const auto file = files_.constFind(name);
        if (name.contains(u'/') || file == files_.constEnd())
            return notFound();
        if (!get)
            return notAllowed(true);
        if (exchange.tooBig)
            return TooBig();
        Reply reply;
        reply.body = file->first;
        reply.type = file->second;
        reply.api = false;
        return reply;
    }
    const ApiRoute* route = nullptr;
    for (const ApiRoute& r : ApiRoutes)
        if (path == QLatin1String(r.path))
            route = &r;
    if (!route)
        return notFound();
    // A POST to /api/state, for example, gets a 405 with "Allow: GET, HEAD", and a GET of
    // /api/login one with "Allow: POST".
    if (route->method == Method::Get ? !get : !post)
        return notAllowed(route->method == Method::Get);
    if (exchange.tooBig)
        return TooBig();

    const bool passwordRequired = !passwordHash_.isEmpty();
    // Without a password the page is this machine's alone: a request for
    // another host name is a web site's that made its name point here (DNS
    // rebinding), and gets nothing.
    if (!passwordRequired) {
        const char* hostHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        // Brackets and port are taken off before the name is compared: "[::1]:8080" gives ::1, and
        // "localhost:8080" gives localhost.
        QString host = hostHeader ? QString::fromUtf8(hostHeader) : QString();
        if (host.startsWith(u'['))
            host = host.mid(1, host.indexOf(u']') - 1);
        else if (host.count(u':') == 1)
            host = host.section(u':', 0, 0);
        if (!IsLoopbackHost(host))
            return ErrorReply(MHD_HTTP_FORBIDDEN,
                              QStringLiteral("without a password the page answers only for this machine's own names"
                                             " (localhost, 127.0.0.1, [::1]), not '%1'")
                                  .arg(LogSafe(host, 64)));
    }
    const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, SessionCookie);
    const QByteArray id = cookie ? QByteArray(cookie) : QByteArray();
    // Find restarts the idle time, so an API request that comes this far with a valid cookie keeps
    // its session from expiring, whatever the answer then is.
    const std::optional<WebSessions::Session> session = id.isEmpty() ? std::nullopt : sessions_.Find(id);
    const std::string_view name = route->path;

    // Answered before a session is demanded, because this is where the page learns whether it has
    // to log in. The CSRF token travels in the body: the cookie is HttpOnly, so the page's script
    // cannot read anything from there.
    if (name == "/api/session") {
        if (session)
            return JsonReply(MHD_HTTP_OK, JsonObject()
                                              .Add("authenticated", true)
                                              .Add("password_required", passwordRequired)
                                              .Add("csrf", QString::fromLatin1(session->csrf))
                                              .Text()
                                              .toUtf8());
        // Without a password a session is opened unasked. The other routes can then demand a
        // session and a token in either case and need no second set of rules.
        if (!passwordRequired) {
            const WebSessions::Session opened = sessions_.Open();
            Reply reply = JsonReply(MHD_HTTP_OK, JsonObject()
                                                     .Add("authenticated", true)
                                                     .Add("password_required", false)
                                                     .Add("csrf", QString::fromLatin1(opened.csrf))
                                                     .Text()
                                                     .toUtf8());
            reply.headers.emplace_back("Set-Cookie", SessionCookieHeader(opened.id, options_.Tls()));
            return reply;
        }
        return JsonReply(MHD_HTTP_OK, JsonObject()
                                          .Add("authenticated", false)
                                          .Add("password_required", true)
                                          .AddNull("csrf")
                                          .Text()
                                          .toUtf8());
    }
    if (post) {
        const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        const QByteArray mime = type ? QByteArray(type).split(';').first().trimmed().toLower() : QByteArray();
        // This has to come before the token check, which reads session->csrf and needs a session
        // to be there.
        if (name != "/api/login" && !session)
            return ErrorReply(MHD_HTTP_UNAUTHORIZED, QStringLiteral("log in first"));
        if (name != "/api/login") {
            // Another site may make a browser send a request here, but it cannot read the token
            // from the answer of /api/session, so it cannot supply this header.
            const char* token = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-CSRF-Token");
            if (!token || !SameBytes(session->csrf, QByteArray(token)))
                return ErrorReply(MHD_HTTP_FORBIDDEN, QStringLiteral("missing or wrong CSRF token"));
        }
        // An HTML form cannot send this type, and a script of another site may do so only after an
        // OPTIONS request, which gets a 405 above. Parameters were cut off before, so
        // "application/json; charset=utf-8" passes.
        if (mime != "application/json")
            return ErrorReply(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, QStringLiteral("a POST takes Content-Type: application/json"));
        if (name == "/api/login")
            return Login(exchange);
    }
    // This is for the GETs; a POST without a session was turned away above, and a login has
    // already been answered.
    if (!session)
        return ErrorReply(MHD_HTTP_UNAUTHORIZED, QStringLiteral("log in first"));

    if (name == "/api/logout") {
        sessions_.Close(session->id);
        Reply reply = JsonReply(MHD_HTTP_OK, JsonObject().Add("authenticated", false).Text().toUtf8());
        reply.headers.emplace_back("Set-Cookie", SessionCookieHeader({}, options_.Tls()));
        return reply;
    }
    if (name == "/api/events")
        return OpenEvents(exchange);
    // State, meta and commands are handled on this object's thread, the one that also handles the
    // signals of service_, so requests_ is not used from two threads at once.
    if (name == "/api/state")
        return OnMainThread([this](auto reply) { reply(JsonReply(MHD_HTTP_OK, requests_.StateLine(false))); });
    if (name == "/api/meta")
        return OnMainThread([this](auto reply) { reply(Meta()); });
    if (name == "/api/history") {
        const auto argument = [&](const char* key) {
            const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
            return value ? QString::fromUtf8(value) : QString();
        };
        const QString range = argument("range"), from = argument("from"), to = argument("to");
        // On this thread: the history reads on a connection of its own, and
        // a month's query (some 60 ms) must not hold up the heater's poll.
        return History(range, from, to);
    }
    // /api/command
    const QByteArray body = exchange.body;
    // Body and address are copied because the queued work can outlive the request: once Stop has
    // answered in its place, the Exchange may be deleted before the lambda runs.
    const std::string address = exchange.address;
    return OnMainThread([this, body, address](auto reply) { Command(body, address, std::move(reply)); });
}

WebFrontEnd::Reply WebFrontEnd::Login(Exchange& exchange)
{
    const std::string& address = exchange.address;
    const QString shown = QString::fromStdString(address);
    // Asked before the body is parsed and before a hash is computed, so a login that has to wait
    // costs little.
    if (const int wait = sessions_.LoginWait(address); wait > 0) {
        Reply reply = ErrorReply(MHD_HTTP_TOO_MANY_REQUESTS,
                                 QStringLiteral("too many failed logins; try again in %1 s").arg(wait));
        reply.headers.emplace_back("Retry-After", QByteArray::number(wait));
        return reply;
    }
    // Broken JSON yields an empty object, and password is then no string: the answer is the same
    // 400 as for a missing field.
    const QJsonObject body = QJsonDocument::fromJson(exchange.body).object();
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (!password.isString())
        return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("a login takes {\"password\": TEXT}"));
    // With no password set, right is true from the start, no hash is computed, and a session is
    // opened for whatever text was sent.
    bool right = passwordHash_.isEmpty();
    if (!right) {
        // One hash at a time: each takes its memory and a core.
        const std::lock_guard lock(verifyMutex_);
        right = VerifyPassword(passwordHash_, password.toString().toUtf8());
    }
    if (!right) {
        sessions_.LoginFailed(address);
        LogLine(QStringLiteral("web login with a wrong password from %1").arg(shown));
        return ErrorReply(MHD_HTTP_UNAUTHORIZED, QStringLiteral("wrong password"));
    }
    sessions_.LoginSucceeded(address);
    LogVerbose(QStringLiteral("web login from %1").arg(shown));
    const WebSessions::Session opened = sessions_.Open();
    Reply reply = JsonReply(
        MHD_HTTP_OK,
        JsonObject().Add("authenticated", true).Add("csrf", QString::fromLatin1(opened.csrf)).Text().toUtf8());
    reply.headers.emplace_back("Set-Cookie", SessionCookieHeader(opened.id, options_.Tls()));
    return reply;
}

WebFrontEnd::Reply WebFrontEnd::OpenEvents(Exchange& exchange)
{
    auto stream = std::make_shared<Stream>();
    stream->front = this;
    stream->address = exchange.address;
    {
        // Counting and inserting happen under one lock, so two requests at the same moment cannot
        // both take the last place.
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the service is stopping"));
        const auto fromThere = std::count_if(streams_.begin(), streams_.end(),
                                             [&](const auto& s) { return s->address == exchange.address; });
        if (fromThere >= MaxEventStreamsPerAddress)
            return ErrorReply(MHD_HTTP_TOO_MANY_REQUESTS,
                              QStringLiteral("more than %1 event streams from one address").arg(MaxEventStreamsPerAddress));
        if (qsizetype(streams_.size()) >= MaxEventStreams)
            return ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE,
                              QStringLiteral("more than %1 event streams").arg(MaxEventStreams));
        streams_.insert(stream);
    }
    // The state now, first: made on the main thread, in order with the
    // changes that follow.
    const std::weak_ptr<Stream> weak = stream;
    // The work holds the stream weakly: if the browser has left by then, nothing is sent. The
    // stream is already in streams_, so a change may reach it before this does; the state is read
    // when the work runs, so what follows is the same or newer, not older.
    QMetaObject::invokeMethod(
        this,
        [this, weak] {
            if (const std::shared_ptr<Stream> s = weak.lock())
                Broadcast("event: state\ndata: " + requests_.StateObject() + "\n\n", s);
        },
        Qt::QueuedConnection);
    Reply reply;
    reply.type = "text/event-stream; charset=utf-8";
    reply.stream = stream;
    reply.headers.emplace_back("X-Accel-Buffering", "no");
    return reply;
}

void WebFrontEnd::Broadcast(const QByteArray& event, const std::shared_ptr<Stream>& only)
{
    std::vector<std::shared_ptr<Stream>> streams;
    {
        // The set is copied so that mutex_ is released before a stream's own mutex is taken. The
        // two are not held together anywhere here, so they cannot block each other.
        const std::lock_guard lock(mutex_);
        if (only) {
            // The stream may have been forgotten since the caller got hold of it; then nothing is
            // sent.
            if (streams_.count(only))
                streams.push_back(only);
        } else {
            streams.assign(streams_.begin(), streams_.end());
        }
    }
    for (const auto& stream : streams) {
        const std::lock_guard lock(stream->mutex);
        if (stream->closed)
            continue;
        // Filling up to exactly MaxEventBacklog is allowed. The limit keeps memory bounded, since
        // a stream whose browser does not read would otherwise grow with every event.
        if (stream->out.size() + event.size() > MaxEventBacklog) {
            // It reads too slowly: it ends, and its page opens a new one.
            stream->closed = true;
            stream->out.clear();
            LogLine(QStringLiteral("dropped a web event stream of %1: it reads too slowly")
                        .arg(QString::fromStdString(stream->address)));
        } else {
            stream->out += event;
        }
        // Wakes ReadEvents in both cases, to send the new event or to end the stream.
        stream->wake.notify_all();
    }
}

void WebFrontEnd::OnStateChanged()
{
    {
        // Spares building the state when nobody listens. The lock ends with this block, because
        // Broadcast takes mutex_ itself.
        const std::lock_guard lock(mutex_);
        if (streams_.empty())
            return;
    }
    Broadcast("event: state\ndata: " + requests_.StateObject() + "\n\n");
}

void WebFrontEnd::OnProblem(const QString& text)
{
    Broadcast("event: problem\ndata: " + requests_.ProblemObject(text) + "\n\n");
}

WebFrontEnd::Reply WebFrontEnd::Meta() const
{
    QJsonArray settings;
    for (const SettingInfo& s : SettingTable) {
        QJsonObject setting{{QStringLiteral("name"), Utf8(s.name)},
                            {QStringLiteral("label"), SettingLabel(s)},
                            {QStringLiteral("min"), s.min},
                            {QStringLiteral("max"), s.max}};
        // Each kind gets its own extra fields. A fuel period is a count of steps, so the page is
        // also given the length of one step; a run time above constantly_above is told apart by
        // that value.
        switch (s.kind) {
        case SettingKind::FuelPeriod:
            setting.insert(QStringLiteral("kind"), QStringLiteral("fuel-period"));
            setting.insert(QStringLiteral("unit"), QStringLiteral("× %1 ms").arg(FuelPeriodStepMs));
            setting.insert(QStringLiteral("step_ms"), FuelPeriodStepMs);
            break;
        case SettingKind::TurbineLevel:
            setting.insert(QStringLiteral("kind"), QStringLiteral("turbine-level"));
            setting.insert(QStringLiteral("unit"), QString());
            break;
        case SettingKind::RunTime:
            setting.insert(QStringLiteral("kind"), QStringLiteral("run-time"));
            setting.insert(QStringLiteral("unit"), QStringLiteral("min"));
            setting.insert(QStringLiteral("constantly_above"), RunTimeConstantlyAbove);
            break;
        }
        settings.append(setting);
    }
    // Without automation there is no configuration to read, so the defaults of ThermostatConfig
    // are sent. The thermostat object is thus present either way, and the automation field says
    // whether it applies.
    const ThermostatConfig thermostat =
        service_.Automatic() ? service_.Automatic()->Config().thermostat : ThermostatConfig{};
    QJsonArray modes;
    for (int mode = 0; mode <= 4; ++mode)
        modes.append(ModeName(std::uint8_t(mode)));
    const QJsonObject meta{
        {QStringLiteral("service"), QStringLiteral("kalvenord")},
        {QStringLiteral("version"), QStringLiteral(KALVENOR_VERSION)},
        {QStringLiteral("settings"), settings},
        {QStringLiteral("cabin_fan"),
         QJsonArray{Utf8(CabinFanSetting.constantlyName), Utf8(CabinFanSetting.above50Name)}},
        {QStringLiteral("modes"), modes},
        {QStringLiteral("thermostat"),
         QJsonObject{{QStringLiteral("min"), thermostat.minTarget},
                     {QStringLiteral("max"), thermostat.maxTarget},
                     {QStringLiteral("step"), thermostat.targetStep}}},
        {QStringLiteral("automation"), service_.Automatic() != nullptr},
        {QStringLiteral("history"), history_ != nullptr},
        {QStringLiteral("password_required"), !passwordHash_.isEmpty()},
    };
    return JsonReply(MHD_HTTP_OK, QJsonDocument(meta).toJson(QJsonDocument::Compact));
}

WebFrontEnd::Reply WebFrontEnd::History(const QString& range, const QString& fromText, const QString& toText) const
{
    // Milliseconds in 64 bits: 31 days are 2678400000 ms, more than a 32-bit int can hold.
    constexpr qint64 Hour = 3600 * 1000;
    constexpr qint64 MaxSpan = 31 * 24 * Hour;
    constexpr qint64 ClockSlack = 60 * 1000; // a browser's clock a little ahead
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 from = 0, to = now;
    if (!range.isEmpty()) {
        if (!fromText.isEmpty() || !toText.isEmpty())
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("history takes range or from and to, not both"));
        if (range == u"hour")
            from = now - Hour;
        else if (range == u"day")
            from = now - 24 * Hour;
        else if (range == u"week")
            from = now - 7 * 24 * Hour;
        else
            return ErrorReply(MHD_HTTP_BAD_REQUEST,
                              QStringLiteral("range must be hour, day or week, not '%1'").arg(LogSafe(range, 20)));
    } else {
        bool fromOk = false, toOk = false;
        // An empty or missing value does not parse, so a request with neither range nor both ends
        // gets the 400 below.
        from = fromText.toLongLong(&fromOk);
        to = toText.toLongLong(&toOk);
        if (!fromOk || !toOk)
            return ErrorReply(MHD_HTTP_BAD_REQUEST,
                              QStringLiteral("history takes range=hour|day|week, or from and to in ms since the epoch"));
        if (to > now + ClockSlack)
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("to is in the future"));
        // Example: with now at 1000000, a to of 1030000 lies within the slack and is cut to
        // 1000000. The comparison with from comes after the cut, so a from of 1010000 is then
        // refused. from is also known not to be negative before it is subtracted, so the span
        // cannot overflow.
        to = std::min(to, now);
        if (from < 0 || from >= to)
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("from must be before to"));
        if (to - from > MaxSpan)
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("a history spans at most 31 days"));
    }
    QJsonArray points;
    // Without a history the request still succeeds, with an empty list of points.
    if (history_) {
        // A value that a point lacks is sent as null, so each point has the same four fields.
        for (const HistoryPoint& p : history_->Range(from, to, MaxHistoryPoints)) {
            points.append(QJsonObject{
                {QStringLiteral("t"), p.t},
                {QStringLiteral("temperature"), p.temperature ? QJsonValue(*p.temperature) : QJsonValue()},
                {QStringLiteral("voltage"), p.voltage ? QJsonValue(*p.voltage) : QJsonValue()},
                {QStringLiteral("mode"), p.mode ? QJsonValue(*p.mode) : QJsonValue()},
            });
        }
    }
    const QJsonObject answer{{QStringLiteral("from"), from}, {QStringLiteral("to"), to}, {QStringLiteral("points"), points}};
    return JsonReply(MHD_HTTP_OK, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void WebFrontEnd::Command(const QByteArray& body, const std::string& address, std::function<void(Reply)> reply)
{
    QByteArray failure;
    // On failure Parse leaves a finished body in failure, which is sent as it is with a 400.
    const std::optional<ServiceRequests::Request> request = ServiceRequests::Parse(body, failure);
    if (!request) {
        reply(JsonReply(MHD_HTTP_BAD_REQUEST, failure));
        return;
    }
    // reply moves into the callback, so Command may return before the answer is there: the
    // connection's thread waits for reply, not for this function. The exit code picks the HTTP
    // status, and the line is the body.
    requests_.Run(*request, {QStringLiteral("web client %1").arg(QString::fromStdString(address)), true},
                  [reply = std::move(reply)](const ServiceRequests::Answer& answer) {
                      reply(JsonReply(StatusOfExit(answer.exit), answer.line));
                  });
}
