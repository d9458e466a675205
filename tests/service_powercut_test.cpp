// kalvenord killed with SIGKILL at random moments of a heater session, many
// times, as a power cut would end it: after each kill every state file is
// valid, the history passes PRAGMA integrity_check, no count is lower than
// one the service showed before the kill, the starts equal the Start frames
// the simulator got, and the run time the kills lost is at most a minute
// each. The real binary on the simulator's pseudo-terminal (heater time
// sped up), its socket and state in a temporary folder.
//
// KALVENOR_POWERCUT_KILLS sets the number of kills (25 by default),
// KALVENOR_POWERCUT_SEED the random seed (fixed by default); some 6.5 s a
// kill: more than 40 need a longer QTEST_FUNCTION_TIMEOUT (ms) than 300 s.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <thread>

#include <sqlite3.h>

#include "automation/RunAccounting.h"
#include "automation/StateFile.h"
#include "automation/Thermostat.h"
#include "protocol/Commands.h"
#include "protocol/Modes.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"
#include "support/LineClient.h"
#include "support/ServiceFixture.h"

namespace {

// The counts a restart must never show lower.
const char* const Counts[] = {"run_hours", "starts", "failed_starts", "strokes", "litres"};
const char* const Hours[] = {"stop", "kindling", "burning1", "burning2", "blowing", "other"};

std::map<QString, double> CountsOf(const QJsonObject& accounting)
{
    std::map<QString, double> counts;
    for (const char* name : Counts)
        counts[QLatin1String(name)] = accounting.value(QLatin1String(name)).toDouble();
    const QJsonObject hours = accounting.value(QStringLiteral("hours")).toObject();
    for (const char* name : Hours)
        counts[QStringLiteral("hours.") + QLatin1String(name)] = hours.value(QLatin1String(name)).toDouble();
    return counts;
}

double RunSeconds(const QJsonObject& accounting)
{
    return accounting.value(QStringLiteral("run_hours")).toDouble() * 3600;
}

// PRAGMA integrity_check of the database at path; "ok" when it is sound.
QString IntegrityCheck(const QString& path)
{
    sqlite3* db = nullptr;
    QString result;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK)
            while (sqlite3_step(statement) == SQLITE_ROW)
                result += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        else
            result = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(statement);
    } else {
        result = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return result;
}

// The time the simulated heater runs (KINDLING, BURNING), on a thread of
// its own.
class RunClock {
public:
    explicit RunClock(const HeaterSim& sim) : sim_(sim)
    {
        thread_ = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const auto now = std::chrono::steady_clock::now();
                if (IsRunning(sim_.Mode()))
                    ms_ += std::chrono::duration_cast<std::chrono::microseconds>(now - last).count() / 1000.0;
                last = now;
            }
        });
    }
    ~RunClock()
    {
        stop_ = true;
        thread_.join();
    }
    double Seconds() const { return ms_ / 1000.0; }

private:
    const HeaterSim& sim_;
    std::atomic<bool> stop_ = false;
    std::atomic<double> ms_ = 0;
    std::thread thread_;
};

} // namespace

class ServicePowercutTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    LineClient client_;

    void StartService()
    {
        RunService(ServiceArguments());
        QVERIFY2(WaitReady(client_), "the service did not get ready");
    }

    void Kill()
    {
        ::kill(pid_t(service_->processId()), SIGKILL);
        QVERIFY(service_->waitForFinished(5000));
        client_.Close();
        service_.reset();
    }

    QJsonObject Accounting() { return client_.Ask(R"({"request":"accounting"})").value("accounting").toObject(); }

    int StartFrames() const { return Count(Start); }

private slots:
    void initTestCase() { FindService(); }

    void init() { OpenFixture(); }

    void cleanup()
    {
        client_.Close();
        EndService();
        CloseFixture();
    }

    void killedAtRandom()
    {
        const int kills = qEnvironmentVariableIsSet("KALVENOR_POWERCUT_KILLS")
                              ? qEnvironmentVariableIntValue("KALVENOR_POWERCUT_KILLS") : 25;
        const quint32 seed = qEnvironmentVariableIsSet("KALVENOR_POWERCUT_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("KALVENOR_POWERCUT_SEED")) : 4242;
        QRandomGenerator random(seed);
        QVERIFY(WriteConfigFile("[fuel]\ntank_litres=20\nml_per_stroke=10\n"));
        // Heater time 20 times as fast: a run kindles and burns within a
        // few seconds, and ends through BLOWING.
        sim_->SetTimeScale(20);
        RunClock truth(*sim_);

        StartService();
        std::map<QString, double> shown = CountsOf(Accounting());
        double trueAt = truth.Seconds();
        double countedAt = RunSeconds(Accounting());
        double mostLost = 0;
        double lostInAll = 0;
        for (int kill = 1; kill <= kills; ++kill) {
            // Start or stop at random, and the kill a random time after it
            // (sometimes before the answer has come).
            const bool running = IsRunning(sim_->Mode());
            if (random.bounded(3) != 0)
                client_.Send(running ? QByteArrayLiteral(R"({"request":"stop"})") : QByteArrayLiteral(R"({"request":"start"})"));
            const QElapsedTimer since = [] { QElapsedTimer t; t.start(); return t; }();
            const int wait = random.bounded(8000);
            while (since.elapsed() < wait) {
                Serve(100);
                if (client_.Connected()) {
                    // What was shown before the kill: the highest of each
                    // count.
                    const QJsonObject a = client_.Ask(R"({"request":"accounting"})", 2000).value("accounting").toObject();
                    if (!a.isEmpty())
                        for (const auto& [name, value] : CountsOf(a))
                            shown[name] = std::max(shown[name], value);
                }
            }
            Kill();

            // Every file valid, the history sound.
            const QString accountingPath = StateDir() + QStringLiteral("/accounting.json");
            QFile accountingFile(accountingPath);
            QVERIFY2(accountingFile.open(QIODevice::ReadOnly), "no accounting.json");
            QString why;
            RunAccounting read;
            QVERIFY2(read.FromJson(QJsonDocument::fromJson(accountingFile.readAll()).object(), &why),
                     qPrintable(QStringLiteral("kill %1: accounting.json: %2").arg(kill).arg(why)));
            // The periodic writes beside it: the newest slot sound.
            if (QFileInfo::exists(accountingPath + QStringLiteral(".slots"))) {
                const std::optional<SlotFile::Slot> slot = SlotFile::Newest(accountingPath + QStringLiteral(".slots"));
                QVERIFY2(slot && read.FromJson(QJsonDocument::fromJson(slot->data).object(), &why),
                         qPrintable(QStringLiteral("kill %1: accounting.json.slots: no sound slot %2").arg(kill).arg(why)));
            }
            if (QFileInfo::exists(StateDir() + QStringLiteral("/thermostat.json"))) {
                const LoadedThermostatSettings thermostat =
                    LoadThermostatSettings(StateDir() + QStringLiteral("/thermostat.json"), ThermostatConfig{});
                QVERIFY2(thermostat.message.isEmpty(), qPrintable(thermostat.message));
            }
            QCOMPARE(IntegrityCheck(StateDir() + QStringLiteral("/history.sqlite")), QStringLiteral("ok"));

            StartService();
            Serve(1500);
            // Never lower than what was shown; the starts are the Start
            // frames the heater got.
            QVERIFY2(WaitUntil([&] { return Accounting().value("starts").toInt() == StartFrames(); }, 5000),
                     qPrintable(QStringLiteral("kill %1: %2 starts counted, %3 Start frames")
                                    .arg(kill)
                                    .arg(Accounting().value("starts").toInt())
                                    .arg(StartFrames())));
            const QJsonObject after = Accounting();
            const double trueNow = truth.Seconds();
            for (const auto& [name, value] : CountsOf(after))
                QVERIFY2(value >= shown[name],
                         qPrintable(QStringLiteral("kill %1: %2 is %3 after the restart, %4 before")
                                        .arg(kill)
                                        .arg(name)
                                        .arg(value)
                                        .arg(shown[name])));
            // The run time of this kill: what the heater ran since the last
            // restart less what was counted.
            const double lost = (trueNow - trueAt) - (RunSeconds(after) - countedAt);
            mostLost = std::max(mostLost, lost);
            lostInAll += lost;
            trueAt = trueNow;
            countedAt = RunSeconds(after);
            shown = CountsOf(after);
            QVERIFY2(lost <= 60, qPrintable(QStringLiteral("kill %1 lost %2 s of run time").arg(kill).arg(lost)));
        }
        QVERIFY2(!Log().contains(QStringLiteral("is damaged")), qPrintable(Log()));
        qInfo("%d kills: %d starts counted, %d Start frames; run time %.1f s, counted %.1f s; at most %.1f s lost at one "
              "kill, %.1f s in all",
              kills, Accounting().value("starts").toInt(), StartFrames(), truth.Seconds(), RunSeconds(Accounting()),
              mostLost, lostInAll);
    }
};

QTEST_GUILESS_MAIN(ServicePowercutTest)
#include "service_powercut_test.moc"
