/*
 * Talks to a service over a local socket, first with blocking waits and then, once Listen is
 * called, from the event loop. Find goes through the paths and keeps the first connection whose
 * answer names a service; Ask and ReadLine then wait on that same socket. They and the event
 * loop's delivery take lines from one shared buffer, so bytes read beyond one newline are kept for
 * whoever takes the next line. Find has to succeed before the others have a connection to use.
 */
#include "app/ServiceLink.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>

namespace {

// A socket with nobody behind it refuses at once; a service that does not
// take the connection soon is as good as none.
constexpr int ConnectTimeoutMs = 500;
// The service answers who it is between two transactions with the heater:
// within a transaction's three tries (about 0.9 s) and a poll's three
// readings.
constexpr int ServiceAnswerMs = 5000;

// A socket this user may not connect to: its group, and how to join it.
QString AccessRefused(const QString& path)
{
    const QFileInfo socket(path);
    const QString group = socket.group();
    // Qt gives an empty name when it cannot determine the group; there is then no group to suggest
    // joining.
    if (group.isEmpty())
        return QStringLiteral("permission denied");
    return QStringLiteral("permission denied (the socket is for the group %1: sudo usermod -aG %1 $USER, then log in "
                          "again)")
        .arg(group);
}

// Why a connection failed, in our words (Qt's name the call, not the cause).
QString ConnectFailure(const QLocalSocket& socket, const QString& path)
{
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError: return QStringLiteral("no socket there");
    case QLocalSocket::ConnectionRefusedError: return QStringLiteral("nothing listens there (a service that ended)");
    case QLocalSocket::SocketAccessError: return AccessRefused(path);
    case QLocalSocket::SocketTimeoutError: return QStringLiteral("no connection within %1 ms").arg(ConnectTimeoutMs);
    default: return socket.errorString();
    }
}

} // namespace

struct ServiceLink::Private {
    QLocalSocket socket;
    QByteArray buffer; // read, not yet taken as lines
    ServiceInfo info;
    bool gone = false;
    bool refused = false;
    std::function<void(const QByteArray&)> onLine;
    std::function<void(const QString&)> onGone;

    // The next whole line in the buffer, without its newline.
    std::optional<QByteArray> TakeLine()
    {
        // With "a\nb" in the buffer, end is 1: "a" is returned and "b" stays until its own newline
        // arrives.
        const qsizetype end = buffer.indexOf('\n');
        if (end < 0)
            return std::nullopt;
        QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        return line;
    }

    QString Gone() const
    {
        return QStringLiteral("kalvenord at %1 went away").arg(info.socket);
    }

    void Deliver()
    {
        buffer += socket.readAll();
        // Until Listen sets onLine, nothing is taken here and the bytes stay in the buffer for
        // ReadLine.
        while (onLine && !gone) {
            const std::optional<QByteArray> line = TakeLine();
            if (!line)
                break;
            onLine(*line);
        }
    }

    void Lost()
    {
        if (gone)
            return;
        // Lines that arrived just before the end go out first; once gone is set, Deliver hands out
        // nothing more.
        Deliver();
        gone = true;
        if (onGone)
            onGone(Gone());
    }
};

ServiceLink::ServiceLink() : d_(std::make_unique<Private>()) {}

ServiceLink::~ServiceLink()
{
    // Aborting a connected socket emits disconnected, which would run Lost and call onGone in the
    // middle of destruction; the signals are cut first.
    d_->socket.disconnect();
    d_->socket.abort();
}

bool ServiceLink::Find(const QStringList& sockets, QString& why)
{
    for (const QString& path : sockets) {
        // Each path starts clean: bytes left from the previous socket would otherwise be taken as
        // this one's answer.
        d_->socket.abort();
        d_->buffer.clear();
        d_->info = ServiceInfo();
        d_->info.socket = path;
        d_->refused = false;
        d_->socket.connectToServer(path);
        if (!d_->socket.waitForConnected(ConnectTimeoutMs)) {
            d_->refused = d_->socket.error() == QLocalSocket::SocketAccessError;
            why = QStringLiteral("no kalvenord answers at %1: %2").arg(path, ConnectFailure(d_->socket, path));
            continue;
        }
        QString lost;
        const std::optional<QByteArray> answer = Ask(QByteArrayLiteral("{\"request\":\"service\"}"), ServiceAnswerMs, lost);
        if (!answer) {
            why = QStringLiteral("no kalvenord answers at %1: %2").arg(path, lost);
            continue;
        }
        const QJsonObject object = QJsonDocument::fromJson(*answer).object();
        // An answer that is not a JSON object becomes an empty object, so it fails here too.
        if (!object.value(QStringLiteral("service")).isString()) {
            why = QStringLiteral("no kalvenord answers at %1: it answered %2").arg(path, QString::fromUtf8(answer->left(200)));
            continue;
        }
        d_->info.name = object.value(QStringLiteral("service")).toString();
        d_->info.version = object.value(QStringLiteral("version")).toString();
        d_->info.port = object.value(QStringLiteral("port")).toString();
        d_->info.portOpen = object.value(QStringLiteral("port_open")).toBool();
        d_->info.connected = object.value(QStringLiteral("connected")).toBool();
        return true;
    }
    // A socket that connected but answered wrongly or too late may still be open. With an empty
    // list, why is left untouched.
    d_->socket.abort();
    return false;
}

bool ServiceLink::Refused() const
{
    return d_->refused;
}

const ServiceInfo& ServiceLink::Info() const
{
    return d_->info;
}

std::optional<QByteArray> ServiceLink::Ask(const QByteArray& line, int timeoutMs, QString& why)
{
    QLocalSocket& socket = d_->socket;
    if (socket.state() != QLocalSocket::ConnectedState) {
        why = d_->Gone();
        return std::nullopt;
    }
    socket.write(line + '\n');
    // One deadline covers both halves: if sending takes 200 of 5000 ms, ReadLine gets the
    // remaining 4800.
    const QDeadlineTimer deadline(timeoutMs);
    // The wait also returns false when nothing was left to write, so only bytes still pending
    // count as a failure.
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())) && socket.bytesToWrite() > 0) {
        why = d_->Gone();
        return std::nullopt;
    }
    return ReadLine(static_cast<int>(std::max<qint64>(0, deadline.remainingTime())), why);
}

std::optional<QByteArray> ServiceLink::ReadLine(int timeoutMs, QString& why)
{
    QLocalSocket& socket = d_->socket;
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Reading comes before the state and time checks, so a line that arrived just before a
        // disconnect or the deadline is still returned, even with a time-out of 0.
        d_->buffer += socket.readAll();
        if (std::optional<QByteArray> answer = d_->TakeLine())
            return answer;
        if (socket.state() != QLocalSocket::ConnectedState) {
            why = d_->Gone();
            return std::nullopt;
        }
        if (deadline.hasExpired()) {
            why = QStringLiteral("kalvenord at %1 did not answer in time").arg(d_->info.socket);
            return std::nullopt;
        }
        // The result is not needed: the next turn looks at buffer, state and deadline again.
        socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
}

void ServiceLink::Listen(std::function<void(const QByteArray&)> onLine, std::function<void(const QString&)> onGone)
{
    Private* d = d_.get();
    d->onLine = std::move(onLine);
    d->onGone = std::move(onGone);
    // The socket is the context of both connections and the timer, so they end with it and never
    // use d after Private is destroyed.
    QObject::connect(&d->socket, &QLocalSocket::readyRead, &d->socket, [d] { d->Deliver(); });
    QObject::connect(&d->socket, &QLocalSocket::disconnected, &d->socket, [d] { d->Lost(); });
    // What came already, and a service that went before we listened.
    QTimer::singleShot(0, &d->socket, [d] {
        d->Deliver();
        // A disconnect before Listen sent its signal to nobody, so the state is checked; gone
        // keeps onGone to one call.
        if (d->socket.state() != QLocalSocket::ConnectedState)
            d->Lost();
    });
}
