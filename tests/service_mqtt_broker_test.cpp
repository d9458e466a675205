// kalvenord and the broker, the hard way: the real binary against Debian's
// mosquitto (a configuration of its own in a temporary folder) with a
// password file, with TLS listeners whose certificates are made here with
// openssl, and with what a hostile or careless client publishes: payloads of
// megabytes, control characters in topics and payloads, a second service
// with the same client id. The heater is the simulator on a pseudo-terminal.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "protocol/Commands.h"
#include "protocol/Settings.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/CoreSupport.h"

// kalvenord is built with the tests: under AddressSanitizer when they are.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif

namespace {

const QString Prefix = QStringLiteral("kalvenor/heater");

QString SetTopic(const QString& name)
{
    return Prefix + QStringLiteral("/set/") + name;
}

// True once the service is online. It subscribes to its commands before it
// says so, and the broker keeps a connection's order: a command published
// after this is not lost.
bool Listening(MqttProbe& probe)
{
    const QString availability = Prefix + QStringLiteral("/availability");
    if (!probe.Subscribe(availability))
        return false;
    return WaitUntil(
        [&] {
            const auto last = probe.Last(availability);
            return last && last->payload == "online";
        },
        10000);
}

// Runs a program to its end; its output when it fails.
bool Run(const QString& program, const QStringList& args, const QString& folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    qWarning().noquote() << program << args.join(u' ') << ":" << process.readAll();
    return false;
}

// Certificates made with openssl in a folder: CAs, and servers' and
// clients' certificates they sign (EC keys: quick to make).
class Certificates {
public:
    QString Folder() const { return dir_.path(); }
    QString Pem(const QString& name) const { return dir_.path() + u'/' + name + QStringLiteral(".pem"); }
    QString Key(const QString& name) const { return dir_.path() + u'/' + name + QStringLiteral(".key"); }

    bool MakeCa(const QString& name)
    {
        return Run(QStringLiteral("openssl"),
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=" + name, "-keyout", Key(name), "-out", Pem(name)},
                   Folder());
    }

    // A certificate for the names (subjectAltName: "IP:127.0.0.1,DNS:...")
    // signed by the CA.
    bool Make(const QString& name, const QString& ca, const QString& altNames)
    {
        const QString ext = dir_.path() + u'/' + name + QStringLiteral(".ext");
        QFile file(ext);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("subjectAltName=" + altNames.toUtf8() + "\n");
        file.close();
        const QString csr = dir_.path() + u'/' + name + QStringLiteral(".csr");
        return Run(QStringLiteral("openssl"),
                   {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    "/CN=" + name, "-keyout", Key(name), "-out", csr},
                   Folder())
            && Run(QStringLiteral("openssl"),
                   {"x509", "-req", "-in", csr, "-CA", Pem(ca), "-CAkey", Key(ca), "-CAcreateserial", "-days", "2",
                    "-extfile", ext, "-out", Pem(name)},
                   Folder());
    }

private:
    QTemporaryDir dir_;
};

// One kalvenord: its own folders, socket and log.
class Service {
public:
    // A heater port (the simulator's, or one that is not there), the
    // broker, a configuration's text, more arguments, more environment.
    Service(const QString& bin, const QString& port, const QString& broker, const QByteArray& config,
            const QStringList& extra = {}, const QStringList& env = {})
    {
        QDir().mkpath(folders_.RuntimeDir());
        QDir().mkpath(folders_.ConfigHome());
        const QString conf = folders_.Root() + QStringLiteral("/kalvenord.conf");
        QFile file(conf);
        if (file.open(QIODevice::WriteOnly))
            file.write(config);
        file.close();
        QStringList args{"--config", conf, "--port", port, "--socket", folders_.RuntimeDir() + "/kalvenord.sock",
                         "--state-dir", folders_.Root() + "/state"};
        if (!broker.isEmpty())
            args << "--broker" << broker;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("KALVENOR_PORT"));
        environment.remove(QStringLiteral("CREDENTIALS_DIRECTORY"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folders_.ConfigHome());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folders_.RuntimeDir());
        for (const QString& e : env)
            environment.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
        process_.setProcessEnvironment(environment);
        process_.start(bin, args + extra);
    }

    ~Service()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QString Root() const { return folders_.Root(); }
    QProcess& Process() { return process_; }
    qint64 Pid() const { return process_.processId(); }

    QString Log()
    {
        log_ += process_.readAllStandardError();
        return QString::fromUtf8(log_);
    }

    // Waits a while for the text to show in the log.
    bool Shows(const QString& text, int timeoutMs = 5000)
    {
        return WaitUntil([&] { return Log().contains(text); }, timeoutMs);
    }

    int Count(const QString& text) { return int(Log().count(text)); }

    // Ends with its status (-1 if it did not end in time).
    int Finish(int timeoutMs = 10000)
    {
        if (!process_.waitForFinished(timeoutMs))
            return -1;
        Log();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    // Resident memory in kB (0 when not running): now, and the most so far.
    long RssKb() const { return StatusKb("VmRSS"); }
    long PeakRssKb() const { return StatusKb("VmHWM"); }

private:
    long StatusKb(const char* field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        const QRegularExpression line(QLatin1String(field) + QStringLiteral(":\\s+(\\d+) kB"));
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(status.readAll()));
        return m.hasMatch() ? m.captured(1).toLong() : 0;
    }

    IsolatedFolders folders_;
    QProcess process_;
    QByteArray log_;
};

const QString NoHeater = QStringLiteral("/nonexistent/ttyKALV0");

// A broker of MQTT 3.1.1 only, as far as a CONNECT goes: an MQTT 5 one gets
// 3.1.1's "unacceptable protocol version" and the connection closed, a
// 3.1.1 one is accepted (and nothing more is read).
class OldBroker : public QObject {
public:
    OldBroker()
    {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Read(socket); });
            }
        });
    }
    int Port() const { return server_.serverPort(); }
    QList<int> Levels() const { return levels_; } // the protocol level of each CONNECT

private:
    void Read(QTcpSocket* socket)
    {
        QByteArray& in = buffers_[socket];
        in += socket->readAll();
        // Fixed header 0x10, a one-byte length here, "\0\4MQTT", the level.
        if (in.size() < 9 || in.at(0) != 0x10)
            return;
        const int level = in.at(8);
        in.clear();
        levels_ << level;
        socket->write(QByteArray::fromHex(level == 5 ? "20020001" : "20020000"));
        if (level == 5)
            socket->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QList<int> levels_;
};

} // namespace

class ServiceMqttBrokerTest : public QObject {
    Q_OBJECT

private:
    QString bin_;
    std::unique_ptr<Certificates> certs_;

    QString Broker(int port) const { return QStringLiteral("127.0.0.1:%1").arg(port); }

    // Commands other than the poll's.
    static QStringList Commands(const HeaterSim& sim)
    {
        QStringList list;
        for (const ReceivedCommand& c : sim.Received())
            if (c.code != ReadMode && c.code != ReadVoltage && c.code != ReadTemperature)
                list << CommandText(c.code, c.parameter);
        return list;
    }

    // A setting written through the broker reaches the heater: the service
    // goes on taking commands.
    static bool CommandsStillWork(MqttProbe& probe, const HeaterSim& sim)
    {
        const SettingInfo& s = SettingTable[SettingCount - 1];
        const QString frame = CommandText(s.setCode, static_cast<std::uint8_t>(s.min));
        return probe.Publish(SetTopic(QString::fromUtf8(s.name.data(), qsizetype(s.name.size()))),
                             QByteArray::number(s.min))
            && WaitUntil([&] { return Commands(sim).contains(frame); }, 10000);
    }

private slots:
    void initTestCase()
    {
        QString why;
        bin_ = BuiltProgram(QStringLiteral("kalvenord"), why);
        QVERIFY2(!bin_.isEmpty(), qPrintable(why));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(), "apt install openssl");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("mosquitto_passwd")).isEmpty(), "apt install mosquitto");
        certs_ = std::make_unique<Certificates>();
        // The broker's CA and another one; a certificate for 127.0.0.1, one
        // for another name, and a client's.
        QVERIFY(certs_->MakeCa(QStringLiteral("ca")));
        QVERIFY(certs_->MakeCa(QStringLiteral("other-ca")));
        QVERIFY(certs_->Make(QStringLiteral("broker"), QStringLiteral("ca"), QStringLiteral("IP:127.0.0.1,DNS:localhost")));
        QVERIFY(certs_->Make(QStringLiteral("elsewhere"), QStringLiteral("ca"), QStringLiteral("DNS:broker.example")));
        QVERIFY(certs_->Make(QStringLiteral("client"), QStringLiteral("ca"), QStringLiteral("DNS:heater.example")));
    }

    void cleanupTestCase() { certs_.reset(); }

    // A configuration that is wrong ends it at once with status 2 and says
    // which key and why; nothing is connected to.
    void configErrors_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("message");
        const QByteArray mqtt = "[mqtt]\nhost=127.0.0.1\n";
        QTest::newRow("password_file without user")
            << mqtt + "password_file=@PASSWORD@\n" << QStringList{}
            << "[mqtt] password_file is set but [mqtt] user is not";
        QTest::newRow("credential without user") << mqtt << QStringList{"CREDENTIALS_DIRECTORY=@SCRATCH@"}
                                                 << "the credential mqtt-password";
        for (const char* prefix : {"$SYS/heater", "kalvenor/+", "kalvenor/#", "a$b"})
            QTest::addRow("topic_prefix %s", prefix)
                << mqtt + "topic_prefix=" + prefix + "\n" << QStringList{}
                << QStringLiteral("[mqtt] topic_prefix '%1' has $, + or #").arg(QLatin1String(prefix));
        QTest::newRow("topic_prefix empty level") << mqtt + "topic_prefix=kalvenor//heater\n" << QStringList{}
                                                  << "[mqtt] topic_prefix 'kalvenor//heater' has an empty level";
        QTest::newRow("topic_prefix leading /") << mqtt + "topic_prefix=/kalvenor\n" << QStringList{}
                                                << "[mqtt] topic_prefix '/kalvenor' starts or ends with /";
        QTest::newRow("topic_prefix trailing /") << mqtt + "topic_prefix=kalvenor/\n" << QStringList{}
                                                 << "[mqtt] topic_prefix 'kalvenor/' starts or ends with /";
        QTest::newRow("discovery_prefix wildcard") << mqtt + "discovery_prefix=home+assistant\n" << QStringList{}
                                                   << "[mqtt] discovery_prefix 'home+assistant' has $, + or #";
        QTest::newRow("discovery_prefix empty level") << mqtt + "discovery_prefix=a//b\n" << QStringList{}
                                                      << "[mqtt] discovery_prefix 'a//b' has an empty level";
        QTest::newRow("discovery_prefix empty") << mqtt + "discovery_prefix=\n" << QStringList{}
                                                << "[mqtt] discovery_prefix '' is empty";
        QTest::newRow("cert_file without key_file") << mqtt + "ca_file=@CA@\ncert_file=@CERT@\n" << QStringList{}
                                                    << "[mqtt] cert_file is set but key_file is not";
        QTest::newRow("key_file without cert_file") << mqtt + "ca_file=@CA@\nkey_file=@KEY@\n" << QStringList{}
                                                    << "[mqtt] key_file is set but cert_file is not";
        QTest::newRow("client certificate without ca_file") << mqtt + "cert_file=@CERT@\nkey_file=@KEY@\n" << QStringList{}
                                                            << "[mqtt] cert_file is set but ca_file is not";
        QTest::newRow("tls_version without ca_file") << mqtt + "tls_version=tlsv1.3\n" << QStringList{}
                                                     << "[mqtt] tls_version is set but ca_file is not";
        QTest::newRow("tls_version old") << mqtt + "ca_file=@CA@\ntls_version=tlsv1.1\n" << QStringList{}
                                         << "[mqtt] tls_version must be tlsv1.2 or tlsv1.3, not 'tlsv1.1'";
        QTest::newRow("ca_file missing") << mqtt + "ca_file=/nonexistent/ca.pem\n" << QStringList{}
                                         << "[mqtt] ca_file: cannot read /nonexistent/ca.pem: No such file";
        QTest::newRow("cert_file missing") << mqtt + "ca_file=@CA@\ncert_file=/nonexistent/c.pem\nkey_file=@KEY@\n"
                                           << QStringList{}
                                           << "[mqtt] cert_file: cannot read /nonexistent/c.pem: No such file";
        QTest::newRow("key_file missing") << mqtt + "ca_file=@CA@\ncert_file=@CERT@\nkey_file=/nonexistent/c.key\n"
                                          << QStringList{}
                                          << "[mqtt] key_file: cannot read /nonexistent/c.key: No such file";
        QTest::newRow("ca_file a folder") << mqtt + "ca_file=@FOLDER@\n" << QStringList{} << "[mqtt] ca_file: cannot read";
    }

    void configErrors()
    {
        QFETCH(QByteArray, config);
        QFETCH(QStringList, env);
        QFETCH(QString, message);
        QTemporaryDir scratch;
        const QString password = scratch.path() + QStringLiteral("/password");
        QFile file(password);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("secret\n");
        file.close();
        QVERIFY(QFile::copy(password, scratch.path() + QStringLiteral("/mqtt-password")));
        // @NAME@ stands for a file or folder of the test's own: no path of
        // theirs holds an @, so no path is replaced in turn.
        config.replace("@PASSWORD@", password.toUtf8())
            .replace("@FOLDER@", scratch.path().toUtf8())
            .replace("@CA@", certs_->Pem("ca").toUtf8())
            .replace("@CERT@", certs_->Pem("client").toUtf8())
            .replace("@KEY@", certs_->Key("client").toUtf8());
        for (QString& e : env)
            e.replace(QStringLiteral("@SCRATCH@"), scratch.path());
        Service service(bin_, NoHeater, {}, config, {}, env);
        QCOMPARE(service.Finish(), 2);
        const QString log = service.Log();
        QVERIFY2(log.contains(message), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("kalvenord.conf")) || message.startsWith(u"the credential"), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("connected")), qPrintable(log));
    }

    // A broker that wants a password: the right one connects (from a file or
    // from a systemd credential), a wrong one is told once as not authorised
    // and as nothing else.
    void password_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("credential");
        QTest::addColumn<QString>("message");
        QTest::newRow("right password") << QByteArray("s3cret\n") << false << "connected to the broker";
        QTest::newRow("right password, a credential") << QByteArray("s3cret") << true << "connected to the broker";
        QTest::newRow("wrong password") << QByteArray("guess\n") << false << "refused the connection: not authorised";
    }

    void password()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, credential);
        QFETCH(QString, message);
        MosquittoBroker broker;
        QVERIFY(broker.RequirePassword(QStringLiteral("heater"), QStringLiteral("s3cret")));
        QVERIFY(broker.Start());
        QTemporaryDir scratch;
        const QString file = scratch.path() + (credential ? QStringLiteral("/mqtt-password") : QStringLiteral("/pw"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(password);
        out.close();
        QByteArray config = "[mqtt]\nuser=heater\n";
        if (!credential)
            config += "password_file=" + file.toUtf8() + "\n";
        Service service(bin_, NoHeater, Broker(broker.Port()), config, {},
                        credential ? QStringList{"CREDENTIALS_DIRECTORY=" + scratch.path()} : QStringList{});
        QVERIFY2(service.Shows(message), qPrintable(service.Log()));
        if (message.startsWith(u"connected")) {
            QVERIFY(WaitUntil([&] { return broker.LogText().contains(QStringLiteral("u'heater'")); }, 5000));
            return;
        }
        // Tried again at 1 and 3 s: said once, and not as "cannot reach".
        Serve(4000);
        QVERIFY2(broker.LogText().count(QStringLiteral("not authorised")) >= 2, qPrintable(broker.LogText()));
        QCOMPARE(service.Count(QStringLiteral("refused the connection")), 1);
        QVERIFY2(!service.Log().contains(QStringLiteral("cannot reach")), qPrintable(service.Log()));
        QVERIFY2(!service.Log().contains(QStringLiteral("connected to the broker")), qPrintable(service.Log()));
    }

    // TLS against listeners with certificates made here: each way it fails
    // says why, once.
    void tls_data()
    {
        QTest::addColumn<QString>("listener"); // the broker's certificate; "plain" for the plain port
        QTest::addColumn<QString>("ca");       // the CA file kalvenord trusts
        QTest::addColumn<QByteArray>("more");  // more of [mqtt]
        QTest::addColumn<QString>("message");
        QTest::newRow("trusted") << "broker" << "ca" << QByteArray() << "connected to the broker";
        QTest::newRow("trusted, TLS 1.3 at least") << "broker" << "ca" << QByteArray("tls_version=tlsv1.3\n")
                                                   << "connected to the broker";
        QTest::newRow("trusted, TLS 1.2 at least") << "broker" << "ca" << QByteArray("tls_version=tlsv1.2\n")
                                                   << "connected to the broker";
        QTest::newRow("client certificate") << "client-ca" << "ca" << QByteArray("cert_file=@CERT@\nkey_file=@KEY@\n")
                                            << "connected to the broker";
        QTest::newRow("no client certificate") << "client-ca" << "ca" << QByteArray() << "wants a client certificate: set cert_file and key_file";
        QTest::newRow("another CA") << "broker" << "other-ca" << QByteArray()
                                    << "certificate is not trusted: @OTHER@ did not sign it";
        QTest::newRow("another host name") << "elsewhere" << "ca" << QByteArray()
                                           << "has a certificate for another host name (host name mismatch)";
        QTest::newRow("plain against the TLS port") << "broker" << "" << QByteArray()
                                                    << "closed the connection before answering (a TLS port? set ca_file)";
        QTest::newRow("TLS against the plain port") << "plain" << "ca" << QByteArray() << "closed the connection during the TLS handshake: is it a plain MQTT port";
    }

    void tls()
    {
        QFETCH(QString, listener);
        QFETCH(QString, ca);
        QFETCH(QByteArray, more);
        QFETCH(QString, message);
        MosquittoBroker broker;
        int port = broker.Port();
        if (listener == u"client-ca")
            port = broker.AddTlsListener(certs_->Pem("broker"), certs_->Key("broker"), certs_->Pem("ca"));
        else if (listener != u"plain")
            port = broker.AddTlsListener(certs_->Pem(listener), certs_->Key(listener));
        QVERIFY(broker.Start());
        message.replace(QStringLiteral("@OTHER@"), certs_->Pem(ca));
        more.replace("@CERT@", certs_->Pem("client").toUtf8()).replace("@KEY@", certs_->Key("client").toUtf8());
        const QByteArray caFile = ca.isEmpty() ? QByteArray() : "ca_file=" + certs_->Pem(ca).toUtf8() + "\n";
        Service service(bin_, NoHeater, Broker(port), "[mqtt]\n" + caFile + more);
        QVERIFY2(service.Shows(message), qPrintable(service.Log() + broker.LogText()));
        if (message.startsWith(u"connected"))
            return;
        // Tried again at 1 and 3 s: the same reason, said once.
        Serve(3500);
        const QString log = service.Log();
        QCOMPARE(service.Count(message), 1);
        QVERIFY2(!log.contains(QStringLiteral("connected to the broker")), qPrintable(log));
        if (!ca.isEmpty())
            QVERIFY2(!log.contains(QStringLiteral("cannot reach")), qPrintable(log));
    }

    // The broker is not there: said once, as "cannot reach", with the
    // system's reason, also over TLS (where the handshake would wait for
    // ever on a refused connection).
    void unreachable_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << false << "127.0.0.1" << "Connection refused";
        QTest::newRow("refused, TLS") << true << "127.0.0.1" << "Connection refused";
        QTest::newRow("name not found") << false << "broker.invalid" << "the name broker.invalid is not found";
        // A port that takes the connection and never answers.
        QTest::newRow("silent, TLS") << true << "silent" << "no answer within 15 s (timed out)";
    }

    void unreachable()
    {
        QFETCH(bool, tls);
        QFETCH(QString, host);
        QFETCH(QString, message);
        int port = FreeLocalPort();
        QTcpServer silent; // listens; the system takes connections, nobody reads them
        if (host == u"silent") {
            silent.setMaxPendingConnections(1);
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            silent.pauseAccepting();
            port = silent.serverPort();
            host = QStringLiteral("127.0.0.1");
        }
        const QString broker = QStringLiteral("%1:%2").arg(host).arg(port);
        Service service(bin_, NoHeater, broker,
                        tls ? "[mqtt]\nca_file=" + certs_->Pem("ca").toUtf8() + "\n" : QByteArray("[mqtt]\n"));
        message = QStringLiteral("cannot reach the broker %1: %2").arg(broker, message);
        QVERIFY2(service.Shows(message, 20000), qPrintable(service.Log()));
        Serve(3500);
        QCOMPARE(service.Count(QStringLiteral("cannot reach")), 1);
    }

    // A broker that speaks MQTT 3.1.1 only: told once, and connected with
    // 3.1.1.
    void oldBroker()
    {
        OldBroker broker;
        Service service(bin_, NoHeater, Broker(broker.Port()), "[mqtt]\n");
        QVERIFY2(service.Shows(QStringLiteral("connected to the broker")), qPrintable(service.Log()));
        QCOMPARE(broker.Levels(), (QList<int>{5, 4}));
        QCOMPARE(service.Count(QStringLiteral("does not speak MQTT 5: using MQTT 3.1.1")), 1);
        QVERIFY2(!service.Log().contains(QStringLiteral("refused")), qPrintable(service.Log()));
    }

    // Megabytes on a command topic and on Home Assistant's status, and one
    // message of 200 MB: the service asked the broker (MQTT 5's maximum
    // packet size) for nothing so large, so the broker drops them for it and
    // libmosquitto reads none; the memory stays small (the peak under 64 MB)
    // and commands go on working.
    void oversizedPayloads()
    {
        MosquittoBroker broker;
        QVERIFY(broker.Start());
        HeaterSim sim;
        QVERIFY(sim.Open());
        Service service(bin_, QString::fromStdString(sim.SlavePath()), Broker(broker.Port()), "[mqtt]\n");
        MqttProbe probe(broker.Port());
        QVERIFY(probe.Connect());
        QVERIFY(service.Shows(QStringLiteral("connected to the broker")));
        QVERIFY(Listening(probe));
        QVERIFY(WaitUntil([&] { return sim.Received().size() > 20; }, 10000)); // settled, the settings read
        Serve(500);
        const long before = service.RssKb();
        QVERIFY(before > 0);

        constexpr int Size = 10 * 1024 * 1024;
        const QByteArray big(Size, 's');
        for (int i = 0; i < 5; ++i)
            QVERIFY(probe.Publish(SetTopic(QStringLiteral("heater")), big));
        QVERIFY(probe.Publish(QStringLiteral("homeassistant/status"), big));
        {
            constexpr int Huge = 200 * 1024 * 1024;
            const QByteArray huge(Huge, '1');
            QVERIFY(probe.Publish(SetTopic(QStringLiteral("thermostat-target")), huge));
        }
        // Through: what came after them is read.
        QVERIFY(CommandsStillWork(probe, sim));
        Serve(500);
        const long after = service.RssKb();
        const long peak = service.PeakRssKb();
        qInfo("kalvenord's resident memory: %ld kB before, %ld kB after 6 x %d MB and 200 MB, %ld kB at most", before,
              after, Size >> 20, peak);
        // Under AddressSanitizer the heap is the sanitizer's: the figures
        // say nothing there.
        if (!UnderAddressSanitizer) {
            QVERIFY2(after - before < 8 * 1024, qPrintable(QStringLiteral("%1 kB -> %2 kB").arg(before).arg(after)));
            QVERIFY2(peak <= 64 * 1024, qPrintable(QStringLiteral("%1 kB, at most %2 kB").arg(before).arg(peak)));
        }
        QCOMPARE(service.Count(QStringLiteral("without reading it")), 0);
        QVERIFY(!Commands(sim).contains(CommandText(Start)));
        QCOMPARE(service.Process().state(), QProcess::Running);
    }

    // Topics and payloads in the log: a newline and other control characters
    // escaped, so that no line can be forged; a long topic cut.
    void logEscapes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("shown");
        QTest::newRow("newline in a payload") << "heater" << QByteArray("on\nkalvenord: stopped")
                                              << "dropped the command heater 'on\\nkalvenord: stopped'";
        QTest::newRow("carriage return, escape, backslash")
            << "heater" << QByteArray("a\r\x1b[2J\\n") << "dropped the command heater 'a\\r\\x1b[2J\\\\n'";
        QTest::newRow("line separator") << "heater" << QByteArray("on\u2028x") << "dropped the command heater 'on\\u2028x'";
        // MQTT keeps control characters out of topics, not the separators.
        QTest::newRow("line separator in a topic") << QStringLiteral("boost\u2028kalvenord: stopped") << QByteArray("1")
                                                   << "dropped the command boost\\u2028kalvenord: stopped '1'";
        QTest::newRow("long topic") << QString(300, u'x') << QByteArray("1")
                                    << "dropped the command " + QString(128, u'x') + QChar(0x2026) + " '1'";
    }

    void logEscapes()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, payload);
        QFETCH(QString, shown);
        MosquittoBroker broker;
        QVERIFY(broker.Start());
        HeaterSim sim;
        QVERIFY(sim.Open());
        Service service(bin_, QString::fromStdString(sim.SlavePath()), Broker(broker.Port()), "[mqtt]\n");
        MqttProbe probe(broker.Port());
        QVERIFY(probe.Connect());
        QVERIFY(service.Shows(QStringLiteral("connected to the broker")));
        QVERIFY(Listening(probe));
        QVERIFY(probe.Publish(SetTopic(name), payload));
        QVERIFY2(service.Shows(shown), qPrintable(service.Log()));
        // Every line is one of kalvenord's.
        for (const QString& line : service.Log().split(u'\n', Qt::SkipEmptyParts))
            QVERIFY2(line.startsWith(QStringLiteral("kalvenord: ")), qPrintable(line));
        // None forged: it is still running.
        for (const QString& line : service.Log().split(u'\n', Qt::SkipEmptyParts))
            QVERIFY2(!line.startsWith(QStringLiteral("kalvenord: stopped")), qPrintable(line));
    }

    // Two services with one client id: the broker gives the session to each
    // in turn. One of them says so in one line and backs off; the
    // connections over ten seconds stay few (without backing off: one a
    // second each).
    void sameClientId()
    {
        MosquittoBroker broker;
        QVERIFY(broker.Start());
        Service first(bin_, NoHeater + QStringLiteral("1"), Broker(broker.Port()), "[mqtt]\n");
        QVERIFY(first.Shows(QStringLiteral("connected to the broker")));
        Service second(bin_, NoHeater + QStringLiteral("2"), Broker(broker.Port()), "[mqtt]\n");
        QVERIFY(second.Shows(QStringLiteral("connected to the broker")));
        const QString clash = QStringLiteral("another client with the id kalvenor-heater is connected to the broker");
        QVERIFY2(WaitUntil([&] { return first.Log().contains(clash) || second.Log().contains(clash); }, 10000),
                 qPrintable(first.Log() + second.Log()));
        const QString connected = QStringLiteral("as kalvenor-heater");
        const int before = int(broker.LogText().count(connected));
        Serve(10000);
        const int during = int(broker.LogText().count(connected)) - before;
        qInfo("%d connections as kalvenor-heater in 10 s", during);
        QVERIFY2(during <= 4, qPrintable(broker.LogText()));
        // Said once by each that found it.
        QVERIFY(first.Count(clash) <= 1 && second.Count(clash) <= 1);
    }
};

QTEST_GUILESS_MAIN(ServiceMqttBrokerTest)
#include "service_mqtt_broker_test.moc"
