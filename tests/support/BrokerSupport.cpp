/*
 * Runs mosquitto as a child process of the test and talks to it through a libmosquitto client. The
 * broker's settings live in its members, and the whole configuration file is rewritten from them
 * after each change; mosquitto is given that file at launch, so a password or TLS listener must be
 * set up before Start. The client's callbacks run on libmosquitto's thread and store what they see
 * under a mutex, which the test's thread takes to read it. Starting, connecting and publishing
 * poll in short steps and give up with false.
 */
#include "support/BrokerSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// One completed TCP handshake is enough; no MQTT is spoken and the connection is dropped at once.
bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

QString MosquittoBinary()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
    // An ordinary user's PATH often lacks the sbin folders, so they are searched second. Still
    // empty when neither search finds it, which makes Start return false.
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return found;
}

} // namespace

int FreeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, and getsockname reads the choice back. Closing
    // the socket releases the port again, so it is not reserved for the caller. The result is 0 if
    // either call fails.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The port is chosen once and kept, so a broker killed and started again is found at the same
// address.
MosquittoBroker::MosquittoBroker() : port_(FreeLocalPort())
{
    WriteConfig();
}

void MosquittoBroker::WriteConfig()
{
    QString text = QStringLiteral("listener %1 127.0.0.1\nallow_anonymous %2\npersistence false\nlog_dest stderr\n")
                       .arg(port_)
                       .arg(password_ ? QStringLiteral("false") : QStringLiteral("true"));
    if (password_)
        text += QStringLiteral("password_file %1/passwords\n").arg(dir_.path());
    for (const TlsListener& l : tls_) {
        // The certificate lines apply to the listener line just above them, so each listener's
        // block must stay together. The last two values go in with one arg call, so a percent sign
        // in the certificate's path is not taken for a placeholder.
        text += QStringLiteral("listener %1 127.0.0.1\ncertfile %2\nkeyfile %3\n").arg(l.port).arg(l.cert, l.key);
        if (!l.clientCa.isEmpty())
            text += QStringLiteral("cafile %1\nrequire_certificate true\n").arg(l.clientCa);
    }
    // Run as root it drops to its own user, who could not read the files in
    // the folder.
    if ((password_ || !tls_.empty()) && ::geteuid() == 0)
        text += QStringLiteral("user root\n");
    QFile conf(dir_.path() + QStringLiteral("/mosquitto.conf"));
    if (conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        conf.write(text.toUtf8());
}

bool MosquittoBroker::RequirePassword(const QString& user, const QString& password)
{
    QString tool = QStandardPaths::findExecutable(QStringLiteral("mosquitto_passwd"));
    if (tool.isEmpty())
        return false;
    QProcess passwd;
    // -c creates the file anew, so a second call leaves only its own user in it; -b takes the
    // password from the command line instead of asking for it.
    passwd.start(tool, {QStringLiteral("-c"), QStringLiteral("-b"), dir_.path() + QStringLiteral("/passwords"), user,
                        password});
    if (!passwd.waitForFinished(10000) || passwd.exitStatus() != QProcess::NormalExit || passwd.exitCode() != 0)
        return false;
    // Set only once the password file exists, so that the configuration never names a file that
    // was not made.
    password_ = true;
    WriteConfig();
    return true;
}

int MosquittoBroker::AddTlsListener(const QString& certFile, const QString& keyFile, const QString& clientCa)
{
    const int port = FreeLocalPort();
    tls_.push_back({port, certFile, keyFile, clientCa});
    WriteConfig();
    return port;
}

QString MosquittoBroker::LogText() const
{
    QFile log(dir_.path() + QStringLiteral("/mosquitto.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

MosquittoBroker::~MosquittoBroker()
{
    Kill();
}

bool MosquittoBroker::Start()
{
    if (pid_ > 0)
        return true;
    const QByteArray binary = MosquittoBinary().toLocal8Bit();
    if (binary.isEmpty())
        return false;
    const QByteArray conf = (dir_.path() + QStringLiteral("/mosquitto.conf")).toLocal8Bit();
    // Its log in the folder, opened here: run as root it drops to its own
    // user, who could not open a file there.
    const QByteArray log = (dir_.path() + QStringLiteral("/mosquitto.log")).toLocal8Bit();
    // Appending keeps the log of earlier runs when the broker is restarted. The descriptor itself
    // closes on exec, but its dup2 copies on 1 and 2 stay open for mosquitto.
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    // The child only redirects its output and executes; the strings it needs were built before the
    // fork. If exec fails, _exit ends it without running the test program's own exit handlers, and
    // the loop below sees it gone.
    if (pid_ == 0) {
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        ::execl(binary.constData(), "mosquitto", "-c", conf.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (logFd >= 0)
        ::close(logFd);
    // 500 tries 10 ms apart, about 5 s in all. Only the plain port is tried, not the TLS ones.
    for (int i = 0; i < 500; ++i) {
        if (Accepts(port_))
            return true;
        int status = 0;
        // A mosquitto that ended early, say over its configuration, is reaped here without waiting
        // out the loop. Clearing pid_ keeps Kill from signalling a number the system may have
        // given to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void MosquittoBroker::Kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child and makes sure it is gone before Kill returns, so a following Start
    // does not meet the old process on the port.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

MqttProbe::MqttProbe(int port) : port_(port)
{
    mosquitto_lib_init();
    // No client id is given, so the library makes one up, which requires a clean session. The
    // callbacks get this object's address, so it must stay where it is while the client lives.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
        auto* probe = static_cast<MqttProbe*>(self);
        std::lock_guard lock(probe->mutex_);
        // A refusal, such as a wrong password, arrives here with a nonzero code and leaves Connect
        // waiting until its time is up.
        probe->connected_ = rc == 0;
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
        auto* probe = static_cast<MqttProbe*>(self);
        std::lock_guard lock(probe->mutex_);
        probe->acked_.push_back(mid);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* probe = static_cast<MqttProbe*>(self);
        // Topic and payload are copied because the library frees its message after the callback.
        // The time is taken before the lock, so waiting for a reader does not delay it.
        MqttMessage message{QString::fromUtf8(m->topic),
                            QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain,
                            std::chrono::steady_clock::now()};
        std::lock_guard lock(probe->mutex_);
        probe->messages_.push_back(std::move(message));
    });
}

MqttProbe::~MqttProbe()
{
    mosquitto_disconnect(mosq_);
    // The thread has to be stopped before the client is destroyed and the mutex and lists its
    // callbacks use go away.
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

bool MqttProbe::Connect()
{
    if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS)
        return false;
    // mosquitto_connect only sends the request; the broker's answer is handled by this thread,
    // which sets connected_.
    mosquitto_loop_start(mosq_);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (connected_)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool MqttProbe::Subscribe(const QString& topic)
{
    const QByteArray t = topic.toUtf8();
    // True means the request was handed over, not that the broker has confirmed it. The 1 is the
    // highest QoS asked for.
    return mosquitto_subscribe(mosq_, nullptr, t.constData(), 1) == MOSQ_ERR_SUCCESS;
}

bool MqttProbe::Publish(const QString& topic, const QByteArray& payload, bool retain)
{
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, t.constData(), static_cast<int>(payload.size()), payload.constData(), 1, retain)
        != MOSQ_ERR_SUCCESS)
        return false;
    // The acknowledgement can come before mosquitto_publish has even returned, so ids are
    // collected in a list and looked up here, for about a second at least.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (std::find(acked_.begin(), acked_.end(), mid) != acked_.end())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<MqttMessage> MqttProbe::Messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<MqttMessage> MqttProbe::On(const QString& topic) const
{
    std::vector<MqttMessage> on;
    // Messages takes the lock and returns a copy; taking it here as well would deadlock, as the
    // mutex is not recursive. Topics are compared exactly, without MQTT wildcards.
    for (const MqttMessage& m : Messages())
        if (m.topic == topic)
            on.push_back(m);
    return on;
}

std::optional<MqttMessage> MqttProbe::Last(const QString& topic) const
{
    const std::vector<MqttMessage> on = On(topic);
    if (on.empty())
        return std::nullopt;
    return on.back();
}

void MqttProbe::Clear()
{
    std::lock_guard lock(mutex_);
    messages_.clear();
}

QJsonObject JsonOf(const QByteArray& payload)
{
    // Both invalid JSON and a valid array give an empty object.
    return QJsonDocument::fromJson(payload).object();
}
