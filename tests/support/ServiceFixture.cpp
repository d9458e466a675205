/*
 * Runs the service as a separate process against a simulated heater, with its socket, state,
 * configuration and log below one temporary folder for each fixture. The program is looked up
 * first, then OpenFixture makes the folders and the simulator, RunService starts the process and
 * WaitReady polls its socket until the heater's values are there. StopService ends the process and
 * checks how it ended; EndService only ends it. CloseFixture does neither, so the process has to
 * be ended before it. The MQTT variant puts a broker and a listening probe around the same steps.
 */
#include "support/ServiceFixture.h"

#include <QFile>
#include <QJsonObject>
#include <QtTest>

namespace {

// A check as QVERIFY2 makes it, from a helper that returns whether it held.
bool Check(bool holds, const char* what, const char* why, int line)
{
    // Records the failure without leaving the caller, unlike QVERIFY2, so helpers can return the
    // result. The line is the one of the call.
    return QTest::qVerify(holds, what, why, __FILE__, line);
}

} // namespace

bool ServiceFixture::FindService()
{
    QString why;
    bin_ = BuiltProgram(QStringLiteral("kalvenord"), why);
    return Check(!bin_.isEmpty(), "!bin_.isEmpty()", qPrintable(why), __LINE__);
}

bool ServiceFixture::FindCtl()
{
    QString why;
    ctl_ = BuiltProgram(QStringLiteral("kalvenorctl"), why);
    return Check(!ctl_.isEmpty(), "!ctl_.isEmpty()", qPrintable(why), __LINE__);
}

bool ServiceFixture::OpenFixture()
{
    folders_ = std::make_unique<IsolatedFolders>();
    if (!Check(folders_->IsValid(), "folders_->IsValid()", "", __LINE__))
        return false;
    // Built from the folders, so they must exist first.
    socket_ = folders_->RuntimeDir() + QStringLiteral("/kalvenor/kalvenord.sock");
    sim_ = std::make_unique<HeaterSim>();
    return Check(sim_->Open(), "sim_->Open()", "", __LINE__);
}

void ServiceFixture::CloseFixture()
{
    // The log lies in the temporary folder, so it has to be printed before folders_ is reset. The
    // folders are missing if the test failed before OpenFixture.
    if (QTest::currentTestFailed() && folders_)
        qInfo().noquote() << "kalvenord's log:\n" << Log().right(20000);
    sim_.reset();
    folders_.reset();
}

QString ServiceFixture::LogPath() const
{
    return folders_->Root() + QStringLiteral("/kalvenord.log");
}

QString ServiceFixture::StateDir() const
{
    return folders_->Root() + QStringLiteral("/state");
}

QString ServiceFixture::ConfigPath() const
{
    return folders_->Root() + QStringLiteral("/kalvenord.conf");
}

QString ServiceFixture::Log() const
{
    return FileText(LogPath());
}

bool ServiceFixture::LogShows(const QString& text, int timeoutMs) const
{
    // Reads the whole file anew at each try. The log is appended to, so text from an earlier run
    // in the same fixture also matches.
    return WaitUntil([&] { return Log().contains(text); }, timeoutMs);
}

bool ServiceFixture::WriteConfigFile(const QByteArray& text) const
{
    QFile file(ConfigPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text);
    return true;
}

QStringList ServiceFixture::ServiceArguments() const
{
    return ServiceArguments(*sim_, socket_);
}

// For another simulator or socket; the state folder and the configuration file remain those of
// this fixture.
QStringList ServiceFixture::ServiceArguments(const HeaterSim& sim, const QString& socket) const
{
    return {QStringLiteral("--port"),      QString::fromStdString(sim.SlavePath()),
            QStringLiteral("--socket"),    socket,
            QStringLiteral("--state-dir"), StateDir(),
            QStringLiteral("--config"),    ConfigPath()};
}

std::unique_ptr<QProcess> ServiceFixture::LaunchService(const QStringList& arguments,
                                                        const QProcessEnvironment& environment,
                                                        const QString& logPath) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setStandardOutputFile(QProcess::nullDevice());
    // Appending keeps the log of earlier runs when a test restarts the service.
    process->setStandardErrorFile(logPath, QIODevice::Append);
    process->start(bin_, arguments);
    return process;
}

void ServiceFixture::RunService(const QStringList& arguments)
{
    RunService(arguments, folders_->Environment());
}

void ServiceFixture::RunService(const QStringList& arguments, const QProcessEnvironment& environment)
{
    service_ = LaunchService(arguments, environment, LogPath());
    // On failure this leaves only RunService; the test itself goes on unless it checks for the
    // failure.
    QVERIFY(service_->waitForStarted(5000));
}

bool ServiceFixture::WaitReady(LineClient& client, int timeoutMs) const
{
    return WaitUntil([&] {
        // The service may not be listening yet, so a failed connection means another try. On
        // success the client stays connected for the test.
        if (!client.Connected() && !client.Connect(socket_))
            return false;
        const QJsonObject state = client.Ask(R"({"request":"state"})").value("state").toObject();
        return state.value("connected").toBool() && state.value("run-time").isDouble();
    }, timeoutMs);
}

void ServiceFixture::StopService()
{
    if (!service_)
        return;
    if (service_->state() != QProcess::NotRunning) {
        // EndProcess falls back to SIGKILL after 10 s, which shows as a crash exit and fails the
        // next check.
        EndProcess(*service_);
        // SIGTERM ends it cleanly, whatever its clients did.
        QCOMPARE(service_->exitStatus(), QProcess::NormalExit);
        QCOMPARE(service_->exitCode(), 0);
    }
    service_.reset();
    // The sanitizers report to standard error, which goes to the log. It is read after the process
    // has ended, so reports made at exit are included.
    QVERIFY2(!Log().contains("runtime error") && !Log().contains("Sanitizer"), "a sanitizer spoke");
}

// For cleaning up: no checks, and nothing to do after a completed StopService. A failed check
// there leaves service_ set, and this then clears it.
void ServiceFixture::EndService()
{
    if (!service_)
        return;
    EndProcess(*service_);
    service_.reset();
}

int ServiceFixture::Count(std::uint8_t code, std::size_t from) const
{
    const auto all = sim_->Received();
    int n = 0;
    // Adds 1 for each match, whatever the parameter. With codes 96, 97, 96 and from 1, Count(96,
    // 1) is 1.
    for (std::size_t i = from; i < all.size(); ++i)
        n += all[i].code == code;
    return n;
}

bool MqttServiceFixture::StartBroker()
{
    broker_ = std::make_unique<MosquittoBroker>();
    return Check(broker_->Start(), "broker_->Start()", "mosquitto did not start (apt install mosquitto)", __LINE__);
}

bool MqttServiceFixture::OpenMqttFixture(const QString& topics)
{
    // CloseMqttFixture kills the broker, so it is started for each test; StartBroker must have
    // created it before.
    if (!Check(broker_->Start(), "broker_->Start()", "", __LINE__) || !OpenFixture())
        return false;
    probe_ = std::make_unique<MqttProbe>(broker_->Port());
    // The probe subscribes before a test starts the service, so it is already listening when the
    // first messages are published.
    return Check(probe_->Connect(), "probe_->Connect()", "", __LINE__)
        && Check(probe_->Subscribe(topics), "probe_->Subscribe(topics)", "", __LINE__);
}

void MqttServiceFixture::CloseMqttFixture()
{
    // The service goes first, while its broker, simulator and folders still exist. The broker
    // object is kept for the next OpenMqttFixture.
    EndService();
    probe_.reset();
    broker_->Kill();
    CloseFixture();
}
