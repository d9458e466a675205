#include "service/socket/SocketFrontEnd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "service/HeaterService.h"
#include "protocol/HeaterState.h"
#include "service/Log.h"
#include "service/ServiceRequests.h"
#include "heater/HeaterCommands.h"
#include "heater/JsonObject.h"
#include "heater/ServicePaths.h"
#include "kalvenor/Version.h"

namespace {

// The group that may open serial devices: it may speak to the service too.
constexpr const char* SocketGroup = "dialout";
constexpr mode_t SocketMode = 0660;
// How long a socket already there has to answer before it counts as left
// behind.
constexpr int ProbeMs = 1000;

QByteArray Failure(const QString& why, int exit = ExitUsage)
{
    return FailureJson(why, exit);
}

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Hands each connection over as its descriptor.
class DescriptorServer : public QLocalServer {
public:
    DescriptorServer(std::function<void(int)> onConnection, QObject* parent)
        : QLocalServer(parent), onConnection_(std::move(onConnection))
    {
    }

protected:
    void incomingConnection(quintptr descriptor) override { onConnection_(static_cast<int>(descriptor)); }

private:
    std::function<void(int)> onConnection_;
};

} // namespace

// One connection, on its descriptor: its input cut into lines, the
// requests waiting their turn, its output not taken yet, and whether it
// watches. A client that has shut down its writing side (echo ... | socat)
// still gets its answers; the connection ends after the last.
class SocketClient : public QObject {
public:
    SocketClient(SocketFrontEnd& front, int fd, quint64 id)
        : QObject(&front), front_(front), fd_(fd), id_(id), readable_(fd, QSocketNotifier::Read, this),
          writable_(fd, QSocketNotifier::Write, this)
    {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        writable_.setEnabled(false);
        connect(&readable_, &QSocketNotifier::activated, this, &SocketClient::OnReadable);
        connect(&writable_, &QSocketNotifier::activated, this, [this] { Flush(); });
    }

    ~SocketClient() override { CloseDescriptor(); }

    quint64 Id() const { return id_; }
    bool Watching() const { return watching_ && !gone_; }

    // One line of output, its newline added. A client whose output waits
    // unsent beyond the limit is dropped: it reads too slowly.
    void Send(const QByteArray& line)
    {
        if (gone_)
            return;
        out_ += line;
        out_ += '\n';
        Flush();
        if (!gone_ && out_.size() > MaxUnsentOutput)
            Drop(QStringLiteral("it reads too slowly (more than %1 KiB of output unsent)").arg(MaxUnsentOutput / 1024));
    }

    // Closes the connection for a reason the log tells.
    void Drop(const QString& why)
    {
        if (gone_)
            return;
        LogWarning(QStringLiteral("dropped socket client %1: %2").arg(id_).arg(why));
        End();
    }

    // The service is stopping.
    void Close()
    {
        gone_ = true;
        CloseDescriptor();
    }

    // Whether it is in the middle of answering (a transaction may be
    // running, the event loop nested): it cannot be deleted now.
    bool Pumping() const { return pumping_; }

    // What came with the connection.
    void OnReadable()
    {
        ReadAvailable();
        SchedulePump();
    }

private:
    struct Waiting {
        QByteArray line;
        bool oversized = false;
        bool unterminated = false; // the input ended before its newline
    };

    // Writes what the client's side takes now; the rest when it can.
    void Flush()
    {
        while (!gone_ && !out_.isEmpty()) {
            const ssize_t n = ::send(fd_, out_.constData(), static_cast<std::size_t>(out_.size()), MSG_NOSIGNAL);
            if (n > 0) {
                out_.remove(0, n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                writable_.setEnabled(true);
                return;
            } else {
                // It has gone: what it asked goes nowhere.
                Left();
                return;
            }
        }
        writable_.setEnabled(false);
        FinishIfDone();
    }

    // After the client's last request, once its last answer has gone.
    void FinishIfDone()
    {
        if (!gone_ && inputEnded_ && !busy_ && waiting_.empty() && out_.isEmpty() && !pumping_)
            Left();
    }

    void Left()
    {
        if (gone_)
            return;
        LogVerbose(QStringLiteral("socket client %1 left").arg(id_));
        End();
    }

    void End()
    {
        gone_ = true;
        CloseDescriptor();
        front_.Remove(this);
    }

    void CloseDescriptor()
    {
        readable_.setEnabled(false);
        writable_.setEnabled(false);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void SchedulePump()
    {
        if (pumpScheduled_ || gone_)
            return;
        pumpScheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                pumpScheduled_ = false;
                Pump();
            },
            Qt::QueuedConnection);
    }

    // Cuts what has come into lines; a line longer than the limit is
    // answered with an error and the rest of it is skipped.
    void ReadAvailable()
    {
        char chunk[MaxRequestLine];
        while (!gone_ && !inputEnded_) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                // The client has sent its last request (or has gone: its
                // answers will find that out).
                inputEnded_ = true;
                readable_.setEnabled(false);
                if (n < 0) {
                    Left();
                    return;
                }
                // A last line without its newline is not run (it may be
                // cut short), but answered.
                if (!line_.isEmpty() && !skipping_) {
                    LogVerbose(QStringLiteral("socket client %1 ended a request without a newline").arg(id_));
                    Enqueue({line_, false, true});
                    line_.clear();
                }
                return;
            }
            const char* p = chunk;
            const char* const end = chunk + n;
            while (p < end && !gone_) {
                const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                const char* const stop = newline ? newline : end;
                if (skipping_) {
                    skipping_ = newline == nullptr;
                } else if (line_.size() + (stop - p) > MaxRequestLine) {
                    line_.clear();
                    skipping_ = newline == nullptr;
                    Enqueue({QByteArray(), true});
                } else {
                    line_.append(p, stop - p);
                    if (newline) {
                        Enqueue({line_, false});
                        line_.clear();
                    }
                }
                p = newline ? newline + 1 : end;
            }
        }
    }

    void Enqueue(Waiting item)
    {
        if (qsizetype(waiting_.size()) >= MaxWaitingRequests) {
            Send(Failure(QStringLiteral("more than %1 requests wait for their answers: the client floods, and is closed")
                             .arg(MaxWaitingRequests)));
            Drop(QStringLiteral("it floods (more than %1 requests waiting)").arg(MaxWaitingRequests));
            return;
        }
        waiting_.push_back(std::move(item));
    }

    // Answers the waiting requests in order; a heater request holds the
    // rest back until its answer has gone out.
    void Pump()
    {
        if (pumping_)
            return;
        pumping_ = true;
        while (!gone_ && !busy_ && !waiting_.empty()) {
            const Waiting item = std::move(waiting_.front());
            waiting_.pop_front();
            // A heater request may run its transactions here, the event
            // loop nested: the client may have left when it returns (it is
            // deleted only after this).
            Handle(item);
        }
        pumping_ = false;
        if (gone_)
            deleteLater();
        else
            FinishIfDone();
    }

    void Handle(const Waiting& item)
    {
        if (item.oversized) {
            Send(Failure(QStringLiteral("request over %1 bytes").arg(MaxRequestLine)));
            return;
        }
        if (item.unterminated) {
            Send(Failure(QStringLiteral("the request ended without a newline, and was not run: end each request "
                                        "with one")));
            return;
        }
        QByteArray failure;
        const std::optional<ServiceRequests::Request> request = ServiceRequests::Parse(item.line, failure);
        if (!request) {
            Send(failure);
            return;
        }
        if (ServiceRequests::IsWatch(request->word)) {
            watching_ = true;
            Send(JsonObject().Add("watching", true).Text().toUtf8());
            Send(front_.requests_.StateLine(true));
            return;
        }
        if (ServiceRequests::IsUnwatch(request->word)) {
            watching_ = false;
            Send(JsonObject().Add("watching", false).Text().toUtf8());
            return;
        }
        // Answered at once, or when its heater request has run: the next
        // ones wait until then.
        busy_ = true;
        const QPointer<SocketClient> self(this);
        const auto waiting = std::make_shared<bool>(false);
        const ServiceRequests::Asker asker{QStringLiteral("socket client %1").arg(id_), false};
        front_.requests_.Run(*request, asker, [self, waiting](const ServiceRequests::Answer& answer) {
            // A client that has left meanwhile: the answer goes nowhere.
            if (!self || self->gone_)
                return;
            self->busy_ = false;
            self->Send(answer.line);
            if (*waiting)
                self->SchedulePump();
        });
        *waiting = true;
    }

    SocketFrontEnd& front_;
    int fd_;
    const quint64 id_;
    QSocketNotifier readable_;
    QSocketNotifier writable_;
    QByteArray out_;           // written, not taken yet by the client
    bool inputEnded_ = false;  // it sends nothing more
    QByteArray line_;          // the line so far, at most MaxRequestLine bytes
    bool skipping_ = false;    // the rest of an oversized line
    std::deque<Waiting> waiting_;
    bool busy_ = false;        // a heater request of its own runs or waits in the queue
    bool watching_ = false;
    bool pumping_ = false;
    bool pumpScheduled_ = false;
    bool gone_ = false;
};

SocketFrontEnd::SocketFrontEnd(HeaterService& service, const QString& socketOption, QObject* parent)
    : QObject(parent), service_(service), requests_(service), path_(ServiceSocketPath(socketOption))
{
    connect(&service_, &HeaterService::StateChanged, this, &SocketFrontEnd::OnStateChanged);
    connect(&service_, &HeaterService::Problem, this, &SocketFrontEnd::OnProblem);
}

SocketFrontEnd::~SocketFrontEnd()
{
    Stop();
}

bool SocketFrontEnd::Start(QString& why)
{
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder)) {
        why = QStringLiteral("cannot make the folder %1 for the socket").arg(folder);
        return false;
    }
    const QByteArray local = QFile::encodeName(path_);
    struct stat there {};
    if (::lstat(local.constData(), &there) == 0) {
        if (!S_ISSOCK(there.st_mode)) {
            why = QStringLiteral("%1 is there and is not a socket; it is left alone").arg(path_);
            return false;
        }
        QLocalSocket probe;
        probe.connectToServer(path_);
        if (probe.waitForConnected(ProbeMs)) {
            probe.abort();
            why = QStringLiteral("another kalvenord serves %1").arg(path_);
            return false;
        }
        if (probe.error() != QLocalSocket::ConnectionRefusedError && probe.error() != QLocalSocket::ServerNotFoundError) {
            why = QStringLiteral("cannot tell whether a service answers at %1: %2").arg(path_, probe.errorString());
            return false;
        }
        if (!QLocalServer::removeServer(path_)) {
            why = QStringLiteral("cannot remove the socket left behind at %1").arg(path_);
            return false;
        }
        LogWarning(QStringLiteral("replaced the socket a service that ended left at %1").arg(path_));
    }

    server_ = new DescriptorServer([this](int fd) { OnNewConnection(fd); }, this);
    // Made in a private folder with its mode, then moved into place.
    server_->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    server_->setMaxPendingConnections(int(MaxSocketClients));
    if (!server_->listen(path_)) {
        why = QStringLiteral("cannot listen on %1: %2").arg(path_, server_->errorString());
        delete server_;
        server_ = nullptr;
        return false;
    }
    // Read and write are what a socket's mode means.
    if (::chmod(local.constData(), SocketMode) != 0) {
        why = QStringLiteral("cannot set the mode of %1: %2").arg(path_, ErrnoText());
        Stop();
        return false;
    }
    // The group that may use the serial port may use the service. Only a
    // member of it (or root) may give it; else the socket keeps the
    // service's own group.
    if (const group* g = ::getgrnam(SocketGroup)) {
        if (::chown(local.constData(), static_cast<uid_t>(-1), g->gr_gid) != 0)
            LogVerbose(QStringLiteral("%1 keeps its group: %2 (not a member of %3)")
                           .arg(path_, ErrnoText(), QString::fromLatin1(SocketGroup)));
    }
    LogLine(QStringLiteral("serving %1 on %2").arg(QString::fromStdString(service_.Port()), path_));
    return true;
}

void SocketFrontEnd::Stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    for (SocketClient* client : std::as_const(clients_)) {
        client->Close();
        if (!client->Pumping())
            client->deleteLater();
    }
    clients_.clear();
    if (server_) {
        server_->close();
        // close() removes it; left there, it would look stale to the next.
        QFile::remove(path_);
        delete server_;
        server_ = nullptr;
    }
}

void SocketFrontEnd::OnNewConnection(int fd)
{
    if (stopped_ || clients_.size() >= MaxSocketClients) {
        LogWarning(QStringLiteral("refused a socket client: %1 are connected already").arg(clients_.size()));
        const QByteArray line = Failure(QStringLiteral("too many clients"), ExitPortUnusable) + '\n';
        // A new connection's buffer takes it whole.
        if (::send(fd, line.constData(), static_cast<std::size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            LogVerbose(QStringLiteral("could not tell a refused socket client why: %1").arg(ErrnoText()));
        ::close(fd);
        return;
    }
    auto* client = new SocketClient(*this, fd, nextClient_++);
    clients_.append(client);
    LogVerbose(QStringLiteral("socket client %1 connected (%2 connected)").arg(client->Id()).arg(clients_.size()));
    client->OnReadable();
}

void SocketFrontEnd::Remove(SocketClient* client)
{
    clients_.removeOne(client);
    // One in the middle of answering goes when it has ended.
    if (!client->Pumping())
        client->deleteLater();
}

void SocketFrontEnd::OnStateChanged()
{
    if (stopped_)
        return;
    QByteArray line;
    // A dropped watcher leaves the list: go through a copy.
    const QList<SocketClient*> clients = clients_;
    for (SocketClient* client : clients)
        if (client->Watching()) {
            if (line.isEmpty())
                line = requests_.StateLine(true);
            client->Send(line);
        }
}

void SocketFrontEnd::OnProblem(const QString& text)
{
    if (stopped_)
        return;
    const QByteArray line = requests_.ProblemLine(text);
    const QList<SocketClient*> clients = clients_;
    for (SocketClient* client : clients)
        if (client->Watching())
            client->Send(line);
}
