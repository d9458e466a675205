/*
 * Runs the page's HTTP(S) server on libmicrohttpd: opens the listening socket, turns the library's
 * callbacks into WebRequest objects for the handler, and sends its WebReply back, as bytes or as a
 * stream. A request's state hangs on the library's context pointer from its first callback until
 * OnCompleted. Beside that, a table of open connections, guarded by connectionsMutex_, records
 * which ones still owe a whole request and since when. The connection threads update it through
 * Opened, Waiting and Closed, and a sweeper thread shuts the overdue ones. Start runs the sweeper
 * before the daemon; Stop ends them in the reverse order.
 */
#include "service/web/WebServer.h"

#include <QFile>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "heater/JsonObject.h"
#include "service/Log.h"

const QByteArray WebJsonType = QByteArrayLiteral("application/json; charset=utf-8");

namespace {

// One stack per connection: at 128 connections this is 128 x 512 KiB = 64 MiB of address space, so
// a deep call or a big local buffer in a handler counts against 512 KiB.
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

// The client's address as text: 192.0.2.1, 2001:db8::1 (an IPv4 address
// mapped into IPv6 shown as IPv4).
std::string AddressOf(MHD_Connection* connection)
{
    // The info points into libmicrohttpd's connection, so the address is copied out as text here.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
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

// The last thing libmicrohttpd said, for a start that failed.
std::mutex lastServerMessageMutex;
// Written by whichever thread the library logs on and read by Start, so touched only under the
// mutex above.
QString lastServerMessage;

void LogServerMessage(void*, const char* format, va_list arguments)
{
    char text[512];
    // A message longer than 511 bytes is cut, not overrun; vsnprintf always ends the text with a
    // null.
    std::vsnprintf(text, sizeof text, format, arguments);
    QString line = QString::fromLocal8Bit(text).trimmed();
    {
        const std::lock_guard lock(lastServerMessageMutex);
        lastServerMessage = line;
    }
    LogVerbose(QStringLiteral("web server: ") + LogSafe(line, 300));
}

} // namespace

WebReply JsonReply(int status, const QByteArray& body)
{
    WebReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

WebReply ErrorReply(int status, const QString& text)
{
    return JsonReply(status, ErrorBody(text));
}

WebReply TooBig()
{
    return ErrorReply(MHD_HTTP_CONTENT_TOO_LARGE, QStringLiteral("request over %1 bytes").arg(MaxWebBody));
}

// Null when the request has no such header. The text belongs to libmicrohttpd and lasts only as
// long as the request: copy what must outlive it.
const char* WebRequest::Header(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// A lookup gives one value and hides repeats; this walks all the headers, so a caller can tell a
// header sent twice from one sent once.
int WebRequest::HeaderCount(const char* name) const
{
    struct Count {
        const char* name;
        int n = 0;
    } count{name};
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* into, MHD_ValueKind, const char* key, const char*) {
            auto& c = *static_cast<Count*>(into);
            // Header names ignore case: "Host" and "host" together count as 2.
            if (key && ::strcasecmp(key, c.name) == 0)
                ++c.n;
            // MHD_YES goes on to the next header; MHD_NO would end the walk at the first.
            return MHD_YES;
        },
        &count);
    return count.n;
}

const char* WebRequest::Cookie(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, name);
}

// Null for a key that is absent and also for one without a value, as in "?key".
const char* WebRequest::Argument(const char* key) const
{
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
}

// libmicrohttpd's callbacks, on its threads.
struct WebCallbacks {
    // Called several times for one request: first with the headers alone, then once for each piece
    // of the body, last with no bytes left. A body in two pieces makes four calls. The context
    // pointer, null at the first call, ties them together.
    static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char* upload, size_t* uploadSize, void** context)
    {
        WebServer& server = *static_cast<WebServer*>(self);
        auto* exchange = static_cast<WebRequest*>(*context);
        if (!exchange) {
            // Owned by the library's context pointer from here on; OnCompleted deletes it, however
            // the request ends.
            exchange = new WebRequest;
            exchange->connection = connection;
            exchange->method = method;
            exchange->path = url;
            exchange->address = AddressOf(connection);
            *context = exchange;
            // A body said to be too big is refused before it is read.
            if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                 MHD_HTTP_HEADER_CONTENT_LENGTH)) {
                char* end = nullptr;
                errno = 0;
                // A number too large for the type sets errno and is refused too. Text that is no
                // number reads as 0 and passes, but the bytes are counted again as they arrive, so
                // the header is never relied on alone.
                const unsigned long long size = std::strtoull(length, &end, 10);
                if (errno != 0 || size > std::size_t(MaxWebBody)) {
                    exchange->tooBig = true;
                    exchange->answered = true;
                    server.Waiting(connection, false);
                    return Send(server, connection, TooBig());
                }
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // A body of exactly MaxWebBody bytes is taken; one byte more is refused. The sum is
            // checked before appending, so the buffer never grows past the limit.
            if (!exchange->tooBig && exchange->body.size() + qsizetype(*uploadSize) <= MaxWebBody) {
                exchange->body.append(upload, qsizetype(*uploadSize));
            } else if (!exchange->tooBig) {
                // A chunked body that grew too big: refused now, the rest
                // is not kept.
                exchange->tooBig = true;
                exchange->body.clear();
                // The library may not take an answer in the middle of an upload. Then answered
                // stays false, and the last call goes to the handler with tooBig set and an empty
                // body.
                if (Send(server, connection, TooBig()) == MHD_YES) {
                    exchange->answered = true;
                    server.Waiting(connection, false);
                }
            }
            *uploadSize = 0;
            // The size set to 0 tells the library that the whole piece was consumed; otherwise it
            // would offer the same bytes again.
            return MHD_YES;
        }
        // A request gets one answer: if the refusal is already queued, the handler must not run.
        if (exchange->answered)
            return MHD_YES;
        exchange->answered = true;
        // The whole request is in: its deadline is met.
        server.Waiting(connection, false);
        return Send(server, connection, server.handler_(*exchange));
    }

    static void OnCompleted(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
    {
        // The pointer is null if no request was begun, and deleting null does nothing. Clearing it
        // makes the next request on this connection start with a fresh object.
        delete static_cast<WebRequest*>(*context);
        *context = nullptr;
        // Kept alive, it waits for its next request.
        static_cast<WebServer*>(self)->Waiting(connection, true);
    }

    static void OnConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
    {
        WebServer& server = *static_cast<WebServer*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            server.Opened(connection);
        else
            server.Closed(connection);
    }

    // A stream's next bytes, or its end.
    static ssize_t ReadStream(void* holder, uint64_t, char* buffer, size_t max)
    {
        // The holder is a shared_ptr on the heap, because the library carries only a plain
        // pointer. It keeps the stream alive while the response can still read from it.
        WebStreamBody& stream = **static_cast<std::shared_ptr<WebStreamBody>*>(holder);
        const std::optional<std::size_t> n = stream.Read(buffer, max);
        // An empty optional ends the stream; a number is the count of bytes put in the buffer.
        return n ? ssize_t(*n) : MHD_CONTENT_READER_END_OF_STREAM;
    }

    static void FreeStream(void* holder)
    {
        // Runs once per holder, when the response's last reference goes, so Finished is called
        // also when the client went away or the answer could not be queued.
        auto* stream = static_cast<std::shared_ptr<WebStreamBody>*>(holder);
        (*stream)->Finished();
        delete stream;
    }

    static MHD_Result Send(WebServer& server, MHD_Connection* connection, WebReply reply)
    {
        MHD_Response* response = nullptr;
        if (reply.stream) {
            auto* holder = new std::shared_ptr<WebStreamBody>(reply.stream);
            // The length is unknown beforehand, so the body has no Content-Length. 4096 is the
            // block size the library reads with, and so bounds max in ReadStream. If no response
            // is made, nobody else owns the holder and it is freed here.
            response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadStream, holder, &FreeStream);
            if (!response)
                FreeStream(holder);
        } else {
            // The bytes must be copied: reply dies when this function returns, while the library
            // sends the body later.
            response = MHD_create_response_from_buffer(std::size_t(reply.body.size()),
                                                       const_cast<char*>(reply.body.constData()),
                                                       MHD_RESPMEM_MUST_COPY);
        }
        // MHD_NO makes the library close the connection without an answer.
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.constData());
        MHD_add_response_header(response, "Content-Security-Policy", ContentSecurityPolicy);
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        // API answers may not be stored at all; the page's files may be, but must be checked with
        // the server before each reuse.
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, reply.api ? "no-store" : "no-cache");
        if (server.tls_)
            MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
        for (const auto& [name, value] : reply.headers)
            MHD_add_response_header(response, name.constData(), value.constData());
        const MHD_Result queued = MHD_queue_response(connection, unsigned(reply.status), response);
        // Drops only this function's reference; a queued response is kept by the library until it
        // is sent. If queuing failed, this frees it at once, with its stream.
        MHD_destroy_response(response);
        return queued;
    }
};

WebServer::WebServer(Handler handler) : handler_(std::move(handler)) {}

WebServer::~WebServer()
{
    // Needed even if Start failed or Stop was called before: destroying a std::thread that still
    // runs would end the process. A second Stop finds nothing to do.
    Stop();
}

// On every failing return listenFd_ is -1 and no thread is left running.
bool WebServer::Start(const WebOptions& options, QString& why)
{
    tls_ = options.Tls();
    if (tls_) {
        for (const auto& [path, into] : {std::pair{options.certFile, &cert_}, std::pair{options.keyFile, &key_}}) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                why = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
                return false;
            }
            *into = file.readAll();
            // The library takes the certificate and key as null-terminated strings, without a
            // length.
            into->append('\0');
        }
    }

    QString host;
    int port = 0;
    if (!SplitListen(options.listen, host, port)) {
        why = QStringLiteral("the web page's address must be HOST:PORT, not '%1'").arg(options.listen);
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
        why = QStringLiteral("cannot listen on %1: %2").arg(options.listen, QString::fromLocal8Bit(::gai_strerror(error)));
        return false;
    }
    int lastError = 0;
    for (addrinfo* a = found; a && listenFd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // Lets a restarted service bind again while old connections on the port are still in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (a->ai_family == AF_INET6) {
            // [::] takes IPv4 too.
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, ListenBacklog) != 0) {
            // Saved before close, which may change errno.
            lastError = errno;
            ::close(fd);
            continue;
        }
        listenFd_ = fd;
    }
    ::freeaddrinfo(found);
    if (listenFd_ < 0) {
        why = QStringLiteral("cannot listen on %1: %2").arg(options.listen, ErrnoText(lastError));
        return false;
    }
    // Asks for the port really bound: if port 0 was asked for, the kernel chose one.
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0)
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
    // The logger stands first, so that what the library says about the later options already goes
    // through it.
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&LogServerMessage), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, intptr_t(listenFd_), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(MaxWebConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(MaxWebConnectionsPerAddress), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(WebConnectionTimeoutS), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(WebConnectionMemory), nullptr},
        {MHD_OPTION_THREAD_STACK_SIZE, intptr_t(WebThreadStack), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&WebCallbacks::OnCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&WebCallbacks::OnConnection), this},
    };
    if (tls_) {
        flags |= MHD_USE_TLS;
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_.data()});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    {
        // A failure must report this start's message, not one left from before.
        const std::lock_guard lock(lastServerMessageMutex);
        lastServerMessage.clear();
    }
    {
        const std::lock_guard lock(connectionsMutex_);
        // Set before the thread starts: Sweep would otherwise see false and return at once.
        sweeping_ = true;
    }
    sweeper_ = std::thread([this] { Sweep(); });
    // The port is 0 because the socket given in the options is already bound.
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &WebCallbacks::OnRequest, this, MHD_OPTION_ARRAY,
                               items.data(), MHD_OPTION_END);
    if (!daemon_) {
        StopSweeping();
        ::close(listenFd_);
        listenFd_ = -1;
        const std::lock_guard lock(lastServerMessageMutex);
        why = QStringLiteral("cannot start the web page on %1%2")
                  .arg(options.listen, lastServerMessage.isEmpty() ? QString() : QStringLiteral(": ") + lastServerMessage);
        return false;
    }
    return true;
}

// The daemon stops first, since its threads still call Waiting and Closed. It waits for every
// connection's thread, so one blocked in the handler or in a stream's Read holds Stop up until it
// returns. The mutex is not held meanwhile, as Closed needs it.
void WebServer::Stop()
{
    if (daemon_) {
        // Closes the listening socket and waits for the connections' threads.
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
        listenFd_ = -1;
    }
    StopSweeping();
}

void WebServer::StopSweeping()
{
    {
        const std::lock_guard lock(connectionsMutex_);
        sweeping_ = false;
        sweepWake_.notify_all();
    }
    // Joined with the lock released, because Sweep must take it again to see the flag and leave.
    if (sweeper_.joinable())
        sweeper_.join();
    const std::lock_guard lock(connectionsMutex_);
    // Closes the duplicates of connections that Closed never took out of the table.
    for (auto& [connection, c] : connections_)
        ::close(c.fd);
    connections_.clear();
}

void WebServer::Opened(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // A duplicate of its own: the library may close its descriptor and the number be reused, but
    // this one names the same socket until Closed. If it cannot be made, the connection goes
    // untracked, and only the library's own limits and timeout apply.
    const int fd = info ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        return;
    Connection opened;
    opened.fd = fd;
    opened.address = AddressOf(connection);
    opened.since = Clock::now();
    const std::lock_guard lock(connectionsMutex_);
    connections_[connection] = std::move(opened);
    // Too many waiting for their requests: the one waiting longest goes.
    std::size_t waiting = 0;
    Connection* longest = nullptr;
    for (auto& [other, c] : connections_) {
        // One already shut down stays in the table until its thread ends; counting it would close
        // a further connection for nothing.
        if (!c.waiting || c.closing)
            continue;
        ++waiting;
        if (!longest || c.since < longest->since)
            longest = &c;
    }
    // With a limit of 32, closing begins at 33 waiting.
    if (waiting <= MaxWaitingConnections || !longest)
        return;
    Close(*longest);
    // Said once while it lasts, not at every connection.
    if (crowdedCloses_++ == 0)
        LogWarning(QStringLiteral("more than %1 web connections wait for their requests: the one waiting longest is"
                               " closed at each new one")
                    .arg(MaxWaitingConnections));
}

// Each call restarts the clock. Pieces of a body do not call it, so a client sending a byte now
// and then still meets the deadline.
void WebServer::Waiting(MHD_Connection* connection, bool waiting)
{
    const std::lock_guard lock(connectionsMutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end())
        return;
    it->second.waiting = waiting;
    it->second.since = Clock::now();
}

void WebServer::Closed(MHD_Connection* connection)
{
    const std::lock_guard lock(connectionsMutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end())
        return;
    ::close(it->second.fd);
    connections_.erase(it);
    if (crowdedCloses_ > 0) {
        const auto waiting = std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& c) { return c.second.waiting && !c.second.closing; });
        // Half the limit, not the limit itself, ends the crowded spell: with 32, at 15 waiting.
        // Numbers swinging around 32 so do not log again and again.
        if (std::size_t(waiting) < MaxWaitingConnections / 2) {
            LogLine(QStringLiteral("fewer web connections wait for their requests; %1 were closed to make room")
                        .arg(crowdedCloses_));
            crowdedCloses_ = 0;
        }
    }
}

// Call with connectionsMutex_ held. Shutdown acts on the socket itself, so the library's thread
// wakes and ends the connection; the entry and the duplicate stay until Closed.
void WebServer::Close(Connection& connection)
{
    connection.closing = true;
    ::shutdown(connection.fd, SHUT_RDWR);
}

void WebServer::Sweep()
{
    std::unique_lock lock(connectionsMutex_);
    while (sweeping_) {
        // The lock is released while waiting. Waking early only makes a pass sooner. With one pass
        // a second, an overdue connection goes about a second late at most.
        sweepWake_.wait_for(lock, std::chrono::seconds(1));
        const Clock::time_point now = Clock::now();
        for (auto& [connection, c] : connections_)
            if (c.waiting && !c.closing && now - c.since >= WebRequestDeadline) {
                Close(c);
                LogVerbose(QStringLiteral("closed a web connection of %1: no whole request in %2 s")
                               .arg(QString::fromStdString(c.address))
                               .arg(WebRequestDeadline.count()));
            }
    }
}
