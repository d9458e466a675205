// A test's HTTP client of kalvenord's web page, on a plain (or TLS) TCP
// socket, blocking: one request a connection, or an event stream read as it
// comes; or raw bytes written by hand for the malformed and the slow cases.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// An answer cut into its parts by HttpClient::Parse. Headers stay in the order they came, and a
// repeated name keeps an entry for each time.
struct HttpAnswer {
    int status = 0; // 0: no answer
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray Header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    // For names that may come more than once, such as Set-Cookie, where Header() stops at the
    // first.
    QList<QByteArray> Headers(const QByteArray& name) const
    {
        QList<QByteArray> all;
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                all << value;
        return all;
    }
    // An empty object when the body is not JSON or not an object, so a lookup in it finds nothing
    // instead of failing.
    QJsonObject Json() const { return QJsonDocument::fromJson(body).object(); }
};

// Decodes a chunked body as far as it has come; the bytes not decoded yet
// stay in raw.
inline QByteArray Dechunk(QByteArray& raw, bool* ended = nullptr)
{
    QByteArray out;
    for (;;) {
        const qsizetype line = raw.indexOf("\r\n");
        if (line < 0)
            return out;
        bool ok = false;
        // The size is hexadecimal, and what follows a semicolon is a chunk extension, which is
        // dropped: "1a;x=y" gives 26.
        const qsizetype size = raw.left(line).split(';').first().trimmed().toLongLong(&ok, 16);
        if (!ok)
            return out;
        if (size == 0) {
            // The chunk of size 0 ends the body, and trailers behind it are thrown away. ended is
            // not set to false anywhere here, so the caller must initialise it.
            if (ended)
                *ended = true;
            raw.clear();
            return out;
        }
        if (raw.size() < line + 2 + size + 2)
            return out;
        out += raw.mid(line + 2, size);
        raw.remove(0, line + 2 + size + 2);
    }
}

// Holds settings, not a connection: each request gets a new socket, and a cookie must be passed as
// a header every time.
class HttpClient {
public:
    explicit HttpClient(int port, bool tls = false, QString host = QStringLiteral("127.0.0.1"))
        : port_(port), tls_(tls), host_(std::move(host))
    {
    }

    // Connects from this address (127.0.0.2: another client of this machine).
    void From(const QString& address) { from_ = address; }

    // The certificate that a TLS server must show (self-signed).
    void Trust(const QList<QSslCertificate>& certificates) { trusted_ = certificates; }

    // Null when binding, connecting or the TLS handshake fails or takes too long. A QSslSocket
    // opened with connectToHost stays plain TCP, so one return type serves both cases.
    std::unique_ptr<QSslSocket> Connect(int timeoutMs = 5000) const
    {
        auto socket = std::make_unique<QSslSocket>();
        if (!from_.isEmpty() && !socket->bind(QHostAddress(from_)))
            return nullptr;
        if (tls_) {
            QSslConfiguration config = socket->sslConfiguration();
            // Replaces the socket's list of authorities, so the handshake accepts a self-signed
            // certificate that Trust() was given.
            config.setCaCertificates(trusted_);
            socket->setSslConfiguration(config);
            // The certificate is checked against this name instead of host_, which is an IP
            // address by default.
            socket->setPeerVerifyName(QStringLiteral("localhost"));
            socket->connectToHostEncrypted(host_, quint16(port_));
            if (!socket->waitForEncrypted(timeoutMs))
                return nullptr;
        } else {
            socket->connectToHost(host_, quint16(port_));
            if (!socket->waitForConnected(timeoutMs))
                return nullptr;
        }
        return socket;
    }

    // One request on a connection of its own.
    HttpAnswer Ask(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                   const QList<QPair<QByteArray, QByteArray>>& headers = {}, int timeoutMs = 10000) const
    {
        // Connecting has its own limit of 5 s; timeoutMs counts only from the start of reading. A
        // failed connection shows as status 0.
        const std::unique_ptr<QSslSocket> socket = Connect();
        if (!socket)
            return {};
        // A Host header from the caller replaces the default one, so a test can send another name
        // without sending two Host lines.
        bool hostGiven = false;
        for (const auto& [name, value] : headers)
            hostGiven = hostGiven || name.compare("Host", Qt::CaseInsensitive) == 0;
        QByteArray request = method + ' ' + path + " HTTP/1.1\r\n" + (hostGiven ? "" : "Host: localhost\r\n")
            + "Connection: close\r\n";
        for (const auto& [name, value] : headers)
            request += name + ": " + value + "\r\n";
        if (!body.isEmpty() || method == "POST")
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        request += "\r\n" + body;
        socket->write(request);
        return ReadAnswer(*socket, timeoutMs);
    }

    // The answer on a connection, read until it closes (Connection: close).
    static HttpAnswer ReadAnswer(QSslSocket& socket, int timeoutMs = 10000)
    {
        QByteArray raw;
        QDeadlineTimer deadline(timeoutMs);
        // The closing of the connection marks the end of the answer. If it stays open, this takes
        // the whole timeout and what came by then is parsed.
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(200, deadline.remainingTime()))));
            raw += socket.readAll();
        }
        // Takes what is still buffered when the connection was already closed before the loop
        // looked at it.
        raw += socket.readAll();
        return Parse(raw);
    }

    static HttpAnswer Parse(QByteArray raw)
    {
        HttpAnswer answer;
        const qsizetype end = raw.indexOf("\r\n\r\n");
        // Without a complete head the status stays 0, as if nothing had come.
        if (end < 0)
            return answer;
        const QList<QByteArray> lines = raw.left(end).split('\n');
        const QList<QByteArray> status = lines.first().trimmed().split(' ');
        answer.status = status.size() > 1 ? status[1].toInt() : 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Cuts at the first colon, so a value such as "localhost:80" keeps its own; trimming
            // also removes the carriage return that the split left.
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                answer.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        raw.remove(0, end + 4);
        answer.body = answer.Header("Transfer-Encoding").toLower() == "chunked" ? Dechunk(raw) : raw;
        return answer;
    }

private:
    int port_;
    bool tls_;
    QString host_;
    QString from_;
    QList<QSslCertificate> trusted_;
};

// An event stream: its events as they come.
class EventStream {
public:
    struct Event {
        QByteArray name;
        QByteArray data;
    };

    // Sends the request and reads up to the end of the head; true only for status 200. Stream
    // bytes that came along with the head stay in raw_ for Next().
    bool Open(const HttpClient& client, const QByteArray& cookie, int timeoutMs = 10000)
    {
        socket_ = client.Connect();
        if (!socket_)
            return false;
        socket_->write("GET /api/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nCookie: " + cookie
                       + "\r\n\r\n");
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            socket_->waitForReadyRead(100);
            raw_ += socket_->readAll();
            if (const qsizetype end = raw_.indexOf("\r\n\r\n"); end >= 0) {
                // The blank line is passed along because Parse takes a head without it for no
                // answer.
                head_ = HttpClient::Parse(raw_.left(end + 4));
                raw_.remove(0, end + 4);
                return head_.status == 200;
            }
            if (socket_->state() != QAbstractSocket::ConnectedState)
                break;
        }
        head_ = HttpClient::Parse(raw_);
        return false;
    }

    const HttpAnswer& Head() const { return head_; }

    // The next event (comments are skipped, and counted); nothing when none
    // came in time.
    std::optional<Event> Next(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // The + 1 turns "not found" (-1) into 0, which ends the loop. For "data: x\n\n" the
            // index is 7 and end is 8: the block is 7 bytes and 9 are removed.
            while (const qsizetype end = text_.indexOf("\n\n") + 1) {
                const QByteArray block = text_.left(end - 1);
                text_.remove(0, end + 1);
                Event event;
                // Several data lines of one event are joined without a separator.
                for (const QByteArray& line : block.split('\n')) {
                    if (line.startsWith(':'))
                        ++comments_;
                    else if (line.startsWith("event: "))
                        event.name = line.mid(7);
                    else if (line.startsWith("data: "))
                        event.data += line.mid(6);
                }
                // A block of nothing but comments gives no event, and the search goes on.
                if (!event.name.isEmpty() || !event.data.isEmpty())
                    return event;
            }
            // Checked after the loop above, so events already in text_ are handed out even when
            // the time is up or the connection is gone.
            if (deadline.hasExpired() || !socket_ || socket_->state() != QAbstractSocket::ConnectedState)
                return std::nullopt;
            socket_->waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(100, deadline.remainingTime()))));
            raw_ += socket_->readAll();
            // An event may be spread over several chunks, so decoded text collects in text_ until
            // its blank line is there.
            text_ += Dechunk(raw_, &ended_);
        }
    }

    // Also true before Open() and after Close(). Events already decoded may still wait for Next().
    bool Ended() const { return ended_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState; }
    int Comments() const { return comments_; }
    void Close() { socket_.reset(); }

private:
    std::unique_ptr<QSslSocket> socket_;
    HttpAnswer head_;
    QByteArray raw_;
    QByteArray text_;
    bool ended_ = false;
    int comments_ = 0;
};

// The page's session (its cookie and CSRF token) once the service's state
// shows the heater connected and its settings read; false until then.
inline bool OpenWebSession(const HttpClient& client, QByteArray& cookie, QByteArray& csrf)
{
    const HttpAnswer session = client.Ask("GET", "/api/session");
    if (session.status != 200)
        return false;
    // Keeps the name and value without the attributes: "a=b; Path=/" becomes "a=b", the form a
    // Cookie header takes.
    cookie = session.Header("Set-Cookie").split(';').first();
    csrf = session.Json().value(QStringLiteral("csrf")).toString().toUtf8();
    const QJsonObject state =
        client.Ask("GET", "/api/state", {}, {{"Cookie", cookie}}).Json().value(QStringLiteral("state")).toObject();
    // A missing or null run-time is not a number, so this stays false until the state carries a
    // value.
    return state.value(QStringLiteral("connected")).toBool() && state.value(QStringLiteral("run-time")).isDouble();
}

// Clients that post {"request":"settings"} to the web page's /api/command
// back to back, each on its own thread, a connection a request, until the
// flood ends.
class WebFlood {
public:
    // others of the clients from other addresses of this machine
    // (127.0.0.2 on), the rest from 127.0.0.1.
    WebFlood(int port, const QByteArray& cookie, const QByteArray& csrf, int clients, int others)
    {
        for (int i = 0; i < clients; ++i)
            threads_.emplace_back([this, port, cookie, csrf, i, others] {
                // Each thread has its own client and its own copies of the cookie and token, as
                // the constructor's arguments may be gone while it runs.
                HttpClient client(port);
                if (i < others)
                    client.From(QStringLiteral("127.0.0.%1").arg(2 + i));
                while (!stop_) {
                    const HttpAnswer answer = client.Ask(
                        "POST", "/api/command", R"({"request":"settings"})",
                        {{"Cookie", cookie}, {"X-CSRF-Token", csrf}, {"Content-Type", "application/json"}}, 20000);
                    // The conditional picks the counter to increment. Failed also takes status 0,
                    // so a refused connection or a timeout counts there.
                    ++(answer.status == 200 ? answered_ : answer.status == 503 ? busy_ : failed_);
                }
            });
    }
    ~WebFlood()
    {
        // The flag is looked at between requests, so joining can wait for one request in progress
        // per thread. The threads use this object's members and must end before it does.
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }
    int Answered() const { return answered_; }
    int Busy() const { return busy_; }     // 503: the service is busy
    int Failed() const { return failed_; } // anything else

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> busy_{0};
    std::atomic<int> failed_{0};
};
