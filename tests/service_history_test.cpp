// The readings' history (service/History): what is stored and when, the
// pruning after 30 days, the thinning for a chart, a damaged database set
// aside, a folder that cannot be written; on a clock the test passes in.
// Then the real kalvenord on the simulator's pseudo-terminal, writing its
// history into $XDG_STATE_HOME/kalvenor.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <unistd.h>

#include <sqlite3.h>

#include "protocol/HeaterState.h"
#include "service/History.h"
#include "heater/Readings.h"
#include "sim/HeaterSim.h"
#include "support/CoreSupport.h"
#include "support/ServiceFixture.h"

namespace {

constexpr qint64 Second = 1000;
constexpr qint64 Minute = 60 * Second;

HistoryPoint Point(qint64 t, std::optional<double> temperature, std::optional<double> voltage, std::optional<int> mode)
{
    HistoryPoint point;
    point.t = t;
    point.temperature = temperature;
    point.voltage = voltage;
    point.mode = mode;
    return point;
}

// "T:TEMPERATURE:VOLTAGE:MODE" each, "-" for null: "0:20:12.5:0 1000:-:-:-".
std::vector<HistoryPoint> Points(const QString& text)
{
    std::vector<HistoryPoint> points;
    for (const QString& item : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList f = item.split(QLatin1Char(':'));
        const auto real = [](const QString& s) { return s == QLatin1String("-") ? std::nullopt : std::optional(s.toDouble()); };
        points.push_back(Point(f[0].toLongLong(), real(f[1]), real(f[2]),
                               f[3] == QLatin1String("-") ? std::nullopt : std::optional(f[3].toInt())));
    }
    return points;
}

QString Times(const std::vector<HistoryPoint>& points)
{
    QStringList times;
    for (const HistoryPoint& point : points)
        times << QString::number(point.t);
    return times.join(QLatin1Char(' '));
}

// What LogLine writes while run runs: standard error, caught in a file.
QString CaughtLog(const std::function<void()>& run)
{
    QTemporaryFile file;
    if (!file.open())
        return QStringLiteral("(cannot catch the log)");
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file.handle(), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    file.seek(0);
    return QString::fromUtf8(file.readAll());
}

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A database's rows as another program sees them: read-only, its own
// connection; and its journal mode.
struct Peek {
    std::vector<HistoryPoint> rows;
    QString journalMode;
    bool ok = false;
};

Peek PeekAt(const QString& path)
{
    Peek peek;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return peek;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        peek.journalMode = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT t, temperature, voltage, mode FROM history ORDER BY t", -1, &statement, nullptr)
        == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto real = [&](int c) {
                return sqlite3_column_type(statement, c) == SQLITE_NULL ? std::nullopt
                                                                         : std::optional(sqlite3_column_double(statement, c));
            };
            peek.rows.push_back(Point(sqlite3_column_int64(statement, 0), real(1), real(2),
                                      sqlite3_column_type(statement, 3) == SQLITE_NULL
                                          ? std::nullopt
                                          : std::optional(sqlite3_column_int(statement, 3))));
        }
        peek.ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return peek;
}

} // namespace

class ServiceHistoryTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;

    QString Dir() const { return dir_->path(); }
    QString DbPath() const { return Dir() + QStringLiteral("/history.sqlite"); }

    void Open(History& history)
    {
        QString why;
        QVERIFY2(history.Open(Dir(), why), qPrintable(why));
    }

    // A day at a row every 10 s, its values changing with the time.
    static void FillDay(History& history, qint64 start)
    {
        for (qint64 t = start; t < start + 24 * 60 * Minute; t += 10 * Second)
            history.Record(Point(t, double((t / Minute) % 40), 12 + double((t / Second) % 100) / 100, int((t / Minute) % 5)));
    }

    // kalvenord on the simulator, its folders those of the test (and what
    // env adds), its state in $XDG_STATE_HOME/kalvenor.
    void Launch(QProcessEnvironment env)
    {
        env.remove(QStringLiteral("STATE_DIRECTORY"));
        service_ = LaunchService({QStringLiteral("--port"), QString::fromStdString(sim_->SlavePath())}, env, LogPath());
    }

private slots:
    void initTestCase() { FindService(); }

    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    // The service's cases open the fixture themselves.
    void cleanup()
    {
        EndService();
        CloseFixture();
        dir_.reset();
    }

    // A reading is stored when it differs from the last stored one, or 10 s
    // after it.
    void storedWhenChangedOrQuiet_data()
    {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QString>("stored");
        QTest::newRow("the first") << "0:20:12.5:0" << "0";
        QTest::newRow("same within 10 s") << "0:20:12.5:0 1000:20:12.5:0 9999:20:12.5:0" << "0";
        QTest::newRow("same, 10 s on") << "0:20:12.5:0 5000:20:12.5:0 10000:20:12.5:0 15000:20:12.5:0" << "0 10000";
        QTest::newRow("temperature") << "0:20:12.5:0 1000:21:12.5:0" << "0 1000";
        QTest::newRow("voltage") << "0:20:12.5:0 1000:20:12.51:0" << "0 1000";
        QTest::newRow("mode") << "0:20:12.5:0 1000:20:12.5:1" << "0 1000";
        QTest::newRow("a value read") << "0:-:12.5:0 1000:20:12.5:0" << "0 1000";
        QTest::newRow("connection lost") << "0:20:12.5:0 1000:-:-:- 2000:-:-:- 11000:-:-:-" << "0 1000 11000";
        QTest::newRow("back again") << "0:-:-:- 1000:20:12.5:2" << "0 1000";
        QTest::newRow("10 s from the last stored") << "0:20:12.5:0 5000:21:12.5:0 14000:21:12.5:0 15000:21:12.5:0"
                                                   << "0 5000 15000";
        QTest::newRow("changed back") << "0:20:12.5:0 1000:21:12.5:0 2000:20:12.5:0" << "0 1000 2000";
        QTest::newRow("clock set back") << "50000:20:12.5:0 40000:20:12.5:0 45000:20:12.5:0" << "40000 50000";
    }

    void storedWhenChangedOrQuiet()
    {
        QFETCH(QString, recorded);
        QFETCH(QString, stored);
        History history;
        Open(history);
        for (const HistoryPoint& point : Points(recorded))
            history.Record(point);
        const std::vector<HistoryPoint> rows = PeekAt(DbPath()).rows;
        QCOMPARE(Times(rows), stored);
        QCOMPARE(Times(history.Range(-1, 1000000)), stored);
    }

    // What was stored last before a restart counts after it.
    void ruleGoesOnAfterReopen()
    {
        {
            History history;
            Open(history);
            history.Record(Point(0, 20, 12.5, 0));
        }
        History history;
        Open(history);
        history.Record(Point(4000, 20, 12.5, 0));
        history.Record(Point(10000, 20, 12.5, 0));
        QCOMPARE(Times(history.Range(0, 20000)), QStringLiteral("0 10000"));
    }

    // The values come back as they went in: nulls as nulls.
    void valuesKept()
    {
        History history;
        Open(history);
        history.Record(Point(1000, 21, 12.63, 3));
        history.Record(Point(2000, std::nullopt, std::nullopt, std::nullopt));
        history.Record(Point(3000, -5, std::nullopt, 0));
        const std::vector<HistoryPoint> points = history.Range(0, 5000);
        QCOMPARE(points.size(), std::size_t(3));
        QCOMPARE(points[0].temperature, std::optional(21.0));
        QCOMPARE(points[0].voltage, std::optional(12.63));
        QCOMPARE(points[0].mode, std::optional(3));
        QVERIFY(!points[1].temperature && !points[1].voltage && !points[1].mode);
        QCOMPARE(points[2].temperature, std::optional(-5.0));
        QVERIFY(!points[2].voltage);
        QCOMPARE(points[2].mode, std::optional(0));
    }

    // The heater's state as a point: the panel's voltage, nothing while not
    // connected.
    void pointOfState()
    {
        HeaterState state;
        state.connected = true;
        state.mode = 2;
        state.voltage = 150;
        state.temperature = 23;
        HistoryPoint point = PointOf(state, 77);
        QCOMPARE(point.t, qint64(77));
        QCOMPARE(point.mode, std::optional(2));
        QCOMPARE(point.temperature, std::optional(23.0));
        QCOMPARE(point.voltage, std::optional(ShownVoltageHundredths(150) / 100.0));
        state.connected = false;
        point = PointOf(state, 78);
        QVERIFY(!point.mode && !point.temperature && !point.voltage);
    }

    // Rows older than 30 days go, at the first reading and then at most
    // once an hour.
    void prunedAfter30Days()
    {
        const qint64 keep = History::KeepMs;
        {
            History history;
            Open(history);
            history.Record(Point(0, 1, 12, 0));
            history.Record(Point(10 * Minute, 2, 12, 0));
            history.Record(Point(20 * Minute, 3, 12, 0));
        }
        History history;
        Open(history);
        // The first reading after the start prunes: the row at 0 is older
        // than 30 days.
        const qint64 t1 = keep + 5 * Minute;
        history.Record(Point(t1, 4, 12, 0));
        QCOMPARE(Times(PeekAt(DbPath()).rows), QStringLiteral("%1 %2 %3").arg(10 * Minute).arg(20 * Minute).arg(t1));
        // Half an hour on, the rows at 10 and 20 min are too old, but the
        // last pruning is not an hour ago.
        history.Record(Point(t1 + 30 * Minute, 5, 12, 0));
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(4));
        // An hour on: pruned.
        history.Record(Point(t1 + 60 * Minute, 6, 12, 0));
        QCOMPARE(Times(PeekAt(DbPath()).rows), QStringLiteral("%1 %2 %3").arg(t1).arg(t1 + 30 * Minute).arg(t1 + 60 * Minute));
        // Prune takes what is older than its time, not the row at it.
        QCOMPARE(history.Prune(t1), 0);
        QCOMPARE(history.Prune(t1 + 1), 1);
    }

    // More points than asked for: equal time buckets, one point each.
    void thinnedIntoBuckets()
    {
        History history;
        Open(history);
        // t = 0..99 ms; temperature t, voltage 12 + t/10, mode 0 but 2 at
        // 35 and null from 60 to 79; 40..49 not recorded at all.
        for (int t = 0; t < 100; ++t) {
            if (t >= 40 && t < 50)
                continue;
            if (t >= 60 && t < 80)
                history.Record(Point(t, std::nullopt, std::nullopt, std::nullopt));
            else
                history.Record(Point(t, t, 12 + t / 10.0, t == 35 ? 2 : 0));
        }
        // Null rows: only where it changes or 10 s pass, so one row at 60.
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(90 - 19));
        const std::vector<HistoryPoint> points = history.Range(0, 99, 10);
        // Buckets of 10 ms, each point at its bucket's last row; 40..49 has
        // no rows, so no point; 60..69 has only the null row at 60 (a gap),
        // 70..79 no row.
        QCOMPARE(Times(points), QStringLiteral("9 19 29 39 59 60 89 99"));
        QCOMPARE(points[0].temperature, std::optional(4.5));
        QCOMPARE(points[0].voltage, std::optional(12.45));
        QCOMPARE(points[0].mode, std::optional(0));
        QCOMPARE(points[3].temperature, std::optional(34.5));
        QCOMPARE(points[3].mode, std::optional(2));
        QCOMPARE(points[4].temperature, std::optional(54.5));
        QVERIFY(!points[5].temperature && !points[5].voltage && !points[5].mode);
        QCOMPARE(points[6].temperature, std::optional(84.5));
        QCOMPARE(points[7].temperature, std::optional(94.5));
        QCOMPARE(points[7].voltage, std::optional(21.45));
        // A bucket partly null: the mean of what there is.
        const std::vector<HistoryPoint> wide = history.Range(0, 99, 4); // 25 ms each
        QCOMPARE(Times(wide), QStringLiteral("24 39 60 99"));
        QCOMPARE(wide[1].mode, std::optional(2));
        QCOMPARE(wide[2].temperature, std::optional(54.5)); // 50..59; 60 is null
        QCOMPARE(wide[3].temperature, std::optional(89.5)); // 80..99
        // Means to the readings' precision: a tenth of a degree, a
        // hundredth of a volt.
        History other;
        QTemporaryDir otherDir;
        QString why;
        QVERIFY(other.Open(otherDir.path(), why));
        other.Record(Point(0, 20, 12.01, 0));
        other.Record(Point(1, 21, 12.02, 0));
        other.Record(Point(2, 21, 12.02, 1));
        const std::vector<HistoryPoint> mean = other.Range(0, 2, 1);
        QCOMPARE(mean.size(), std::size_t(1));
        QCOMPARE(mean[0].temperature, std::optional(20.7)); // 20.666…
        QCOMPARE(mean[0].voltage, std::optional(12.02));    // 12.01666…
        QCOMPARE(mean[0].mode, std::optional(1));
    }

    void rangeLimits_data()
    {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<int>("maxPoints");
        QTest::addColumn<QString>("times");
        QTest::newRow("all, not thinned") << qint64(0) << qint64(100000) << 1000 << "10000 20000 30000 40000 50000";
        QTest::newRow("edges included") << qint64(20000) << qint64(40000) << 1000 << "20000 30000 40000";
        QTest::newRow("one instant") << qint64(30000) << qint64(30000) << 1000 << "30000";
        QTest::newRow("as many as rows") << qint64(0) << qint64(100000) << 5 << "10000 20000 30000 40000 50000";
        QTest::newRow("thinned to 2") << qint64(0) << qint64(59999) << 2 << "20000 50000";
        QTest::newRow("thinned to 1") << qint64(0) << qint64(59999) << 1 << "50000";
        QTest::newRow("empty range") << qint64(51000) << qint64(90000) << 1000 << "";
        QTest::newRow("before everything") << qint64(-90000) << qint64(-1) << 1000 << "";
        QTest::newRow("from after to") << qint64(40000) << qint64(20000) << 1000 << "";
        QTest::newRow("no points asked") << qint64(0) << qint64(100000) << 0 << "";
        QTest::newRow("the whole clock") << std::numeric_limits<qint64>::min() << std::numeric_limits<qint64>::max() << 3
                                         << "50000";
        QTest::newRow("the whole clock, unthinned") << std::numeric_limits<qint64>::min()
                                                    << std::numeric_limits<qint64>::max() << 1000
                                                    << "10000 20000 30000 40000 50000";
    }

    void rangeLimits()
    {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(int, maxPoints);
        QFETCH(QString, times);
        History history;
        Open(history);
        for (int i = 1; i <= 5; ++i)
            history.Record(Point(i * 10000, i, 12, 0));
        QCOMPARE(Times(history.Range(from, to, maxPoints)), times);
    }

    // A day of rows: at most the points asked for, oldest first, the last
    // point the last reading, each point's values within its bucket's.
    void dayThinned()
    {
        History history;
        Open(history);
        const qint64 start = 1700000000000;
        FillDay(history, start);
        const qint64 end = start + 24 * 60 * Minute - 10 * Second;
        for (const int maxPoints : {1000, 300, 7}) {
            const std::vector<HistoryPoint> points = history.Range(start, end, maxPoints);
            QVERIFY(!points.empty());
            QVERIFY(int(points.size()) <= maxPoints);
            QVERIFY(int(points.size()) >= maxPoints - 1);
            for (std::size_t i = 1; i < points.size(); ++i)
                QVERIFY(points[i - 1].t < points[i].t);
            QCOMPARE(points.back().t, end);
            for (const HistoryPoint& p : points) {
                QVERIFY(p.temperature && *p.temperature >= 0 && *p.temperature <= 39);
                QVERIFY(p.voltage && *p.voltage >= 12 && *p.voltage <= 12.99);
                QVERIFY(p.mode && *p.mode >= 0 && *p.mode <= 4);
            }
        }
        // An hour of it: 360 rows, given as they are.
        QCOMPARE(history.Range(start, start + 60 * Minute - 1).size(), std::size_t(360));
    }

    void walMode()
    {
        History history;
        Open(history);
        history.Record(Point(1000, 20, 12, 0));
        QCOMPARE(PeekAt(DbPath()).journalMode, QStringLiteral("wal"));
        QVERIFY(QFile::exists(DbPath() + QStringLiteral("-wal")));
    }

    // Range on another thread while readings are written.
    void readWhileWriting()
    {
        History history;
        Open(history);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<bool> wrong{false};
        std::thread reader([&] {
            while (!done) {
                const std::vector<HistoryPoint> points = history.Range(0, 1LL << 40, 100);
                for (std::size_t i = 1; i < points.size(); ++i)
                    if (points[i - 1].t >= points[i].t)
                        wrong = true;
                ++reads;
            }
        });
        for (int i = 0; i < 3000; ++i)
            history.Record(Point(i * 10000, i % 50, 12, 0));
        done = true;
        reader.join();
        QVERIFY(!wrong);
        QVERIFY(reads > 0);
        QCOMPARE(history.Range(0, 1LL << 40, 5000).size(), std::size_t(3000));
    }

    // A file that is no usable database: set aside with one log line, and a
    // new one works.
    void damagedSetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("garbage bytes") << "garbage";
        QTest::newRow("text") << "text";
        QTest::newRow("truncated database") << "truncated";
        QTest::newRow("header only") << "header";
        QTest::newRow("another table") << "foreign";
    }

    void damagedSetAside()
    {
        QFETCH(QString, kind);
        QByteArray bytes;
        if (kind == QLatin1String("garbage")) {
            bytes.resize(16384);
            QRandomGenerator(42).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            QVERIFY(WriteBytes(DbPath(), bytes));
            QVERIFY(WriteBytes(DbPath() + QStringLiteral("-wal"), bytes.left(1000)));
        } else if (kind == QLatin1String("text")) {
            bytes = "[thermostat]\nmode=heat\n";
            QVERIFY(WriteBytes(DbPath(), bytes));
        } else if (kind == QLatin1String("foreign")) {
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(DbPath()).constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "CREATE TABLE history(name TEXT); INSERT INTO history VALUES('x')", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(db);
            bytes = Contents(DbPath());
        } else {
            {
                History history;
                Open(history);
                FillDay(history, 0);
            } // closed: the log is checkpointed into the file
            QVERIFY(!QFile::exists(DbPath() + QStringLiteral("-wal")));
            const QByteArray whole = Contents(DbPath());
            QVERIFY(whole.size() > 100000);
            bytes = kind == QLatin1String("header") ? whole.left(60) : whole.left(whole.size() / 2);
            QVERIFY(WriteBytes(DbPath(), bytes));
        }

        History history;
        bool opened = false;
        QString why;
        const QString log = CaughtLog([&] { opened = history.Open(Dir(), why); });
        QVERIFY2(opened, qPrintable(why));
        QCOMPARE(log.count(QLatin1Char('\n')), 1);
        QVERIFY2(log.startsWith(QStringLiteral("kalvenord: the history %1 is damaged (").arg(DbPath())), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("): set aside as %1.damaged-").arg(DbPath())), qPrintable(log));
        QVERIFY2(log.endsWith(QStringLiteral("; a new one is started\n")), qPrintable(log));
        const QStringList aside = QDir(Dir()).entryList({QStringLiteral("history.sqlite.damaged-*")}, QDir::Files, QDir::Name);
        const QString asideMain = QDir(Dir()).filePath(aside.value(0));
        QVERIFY2(aside.size() >= 1 && !aside[0].endsWith(QStringLiteral("-wal")), qPrintable(aside.join(' ')));
        if (kind == QLatin1String("foreign")) {
            // Set aside as it was, the other program's row in it.
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open_v2(QFile::encodeName(asideMain).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            sqlite3_stmt* statement = nullptr;
            QCOMPARE(sqlite3_prepare_v2(db, "SELECT name FROM history", -1, &statement, nullptr), SQLITE_OK);
            QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))), QByteArray("x"));
            sqlite3_finalize(statement);
            sqlite3_close(db);
        } else {
            QCOMPARE(Contents(asideMain), bytes);
        }
        if (kind == QLatin1String("garbage")) {
            QCOMPARE(Contents(asideMain + QStringLiteral("-wal")), bytes.left(1000));
        }
        // The new one.
        history.Record(Point(5000, 20, 12.5, 1));
        QCOMPARE(Times(history.Range(0, 10000)), QStringLiteral("5000"));
        QCOMPARE(Times(PeekAt(DbPath()).rows), QStringLiteral("5000"));
    }

    // A good database is used as it is: no line in the log.
    void goodDatabaseKept()
    {
        {
            History history;
            Open(history);
            history.Record(Point(1000, 20, 12.5, 0));
        }
        History history;
        const QString log = CaughtLog([&] { Open(history); });
        QCOMPARE(log, QString());
        QCOMPARE(Times(history.Range(0, 2000)), QStringLiteral("1000"));
        QCOMPARE(QDir(Dir()).entryList({QStringLiteral("*.damaged-*")}), QStringList());
    }

    // Held rows: none on the disk until the hold is over or the mode
    // changes, all of them in one transaction then; Range shows them
    // meanwhile.
    void heldRowsWrittenTogether()
    {
        History history;
        Open(history);
        history.HoldFor(Minute);
        // The first is written at once; the next ones are held from 1 s on.
        for (qint64 s = 0; s <= 60; ++s)
            history.Record(Point(s * Second, double(s), 12, 0), s * Second);
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(1));
        QCOMPARE(history.Range(0, 2 * Minute).size(), std::size_t(61));
        QCOMPARE(history.Commits(), qint64(1));
        history.Record(Point(61 * Second, 61, 12, 0), 61 * Second); // a minute after the first held
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(62));
        QCOMPARE(history.Commits(), qint64(2));
        QCOMPARE(history.RowsWritten(), qint64(62));
        // A change of mode: written at once.
        history.Record(Point(62 * Second, 62, 12, 0), 62 * Second);
        history.Record(Point(63 * Second, 62, 12, 1), 63 * Second);
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(64));
        QCOMPARE(history.Commits(), qint64(3));
        // Flush: what is held.
        history.Record(Point(64 * Second, 63, 12, 1), 64 * Second);
        QCOMPARE(history.Range(0, 2 * Minute).size(), std::size_t(65));
        QVERIFY(history.Flush());
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(65));
        QCOMPARE(history.Range(0, 2 * Minute).size(), std::size_t(65));
    }

    // The wall clock jumps 40 days ahead and back while the monotonic one
    // goes on: nothing is pruned for it, the jump shows in the rows' times,
    // and the 10 s rule counts on the monotonic clock.
    void wallClockJumpsPruneNothing()
    {
        const qint64 start = 100 * 24 * 60 * Minute;
        History history;
        Open(history);
        qint64 mono = 0;
        for (int i = 0; i < 128; ++i, mono += 10 * Second)
            history.Record(Point(start + mono, 20, 12, 0), mono);
        const qint64 ahead = 40LL * 24 * 60 * Minute;
        // Ahead: the same reading 5 s on the monotonic clock after the last
        // row is not stored, though the wall clock says 40 days.
        history.Record(Point(start + mono - 5 * Second + ahead, 20, 12, 0), mono - 5 * Second);
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(128));
        // An hour and more of readings 40 days ahead: pruned past the hour,
        // and still nothing of the 128 goes.
        for (int i = 0; i < 400; ++i, mono += 10 * Second)
            history.Record(Point(start + mono + ahead, 21, 12, 0), mono);
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(528));
        // Back: a row at once (the clock went back), and nothing goes.
        history.Record(Point(start + mono, 21, 12, 0), mono);
        mono += 10 * Second;
        for (int i = 0; i < 400; ++i, mono += 10 * Second)
            history.Record(Point(start + mono, 22, 12, 0), mono);
        QCOMPARE(PeekAt(DbPath()).rows.size(), std::size_t(929));
        // 30 days on the monotonic clock later, the first rows go.
        history.Record(Point(start + mono + History::KeepMs, 23, 12, 0), mono + History::KeepMs);
        QVERIFY(PeekAt(DbPath()).rows.size() < std::size_t(929));
    }

    // Writes that fail (the table gone under it): one log line, not one a
    // reading; another when writing works again, and the rule goes on.
    void writeErrorLoggedOnce()
    {
        History history;
        Open(history);
        history.Record(Point(0, 20, 12.5, 0));
        const auto outside = [&](const char* sql) {
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(DbPath()).constData(), &db), SQLITE_OK);
            sqlite3_busy_timeout(db, 2000);
            QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        };
        outside("DROP TABLE history");
        QString log = CaughtLog([&] {
            for (int i = 1; i <= 5; ++i)
                history.Record(Point(i * 1000, 20 + i, 12.5, 0));
        });
        QCOMPARE(log.count(QLatin1Char('\n')), 1);
        QVERIFY2(log.startsWith(QStringLiteral("kalvenord: cannot write the history %1: ").arg(DbPath())), qPrintable(log));
        outside("CREATE TABLE history(t INTEGER PRIMARY KEY, temperature REAL, voltage REAL, mode INTEGER)");
        log = CaughtLog([&] {
            history.Record(Point(6000, 26, 12.5, 0));
            history.Record(Point(7000, 26, 12.5, 0));
        });
        QCOMPARE(log, QStringLiteral("kalvenord: the history %1 is written again\n").arg(DbPath()));
        QCOMPARE(Times(history.Range(0, 10000)), QStringLiteral("6000"));
    }

    // A state folder that cannot be used: Open says why, and the history
    // does nothing, without crashing.
    void folderCannotBeWritten_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a file in the way") << "file";
        QTest::newRow("the database is a folder") << "folder";
    }

    void folderCannotBeWritten()
    {
        QFETCH(QString, kind);
        QString stateDir = Dir();
        if (kind == QLatin1String("file")) {
            QVERIFY(WriteBytes(Dir() + QStringLiteral("/plain"), "x"));
            stateDir = Dir() + QStringLiteral("/plain/kalvenor");
        } else {
            QVERIFY(QDir().mkpath(DbPath()));
        }
        History history;
        QString why;
        bool opened = true;
        const QString log = CaughtLog([&] { opened = history.Open(stateDir, why); });
        QVERIFY(!opened);
        QVERIFY2(why.contains(QStringLiteral("history.sqlite")), qPrintable(why));
        QCOMPARE(log, QString()); // the caller says it
        QVERIFY(!history.IsOpen());
        history.Record(Point(1000, 20, 12.5, 0));
        QVERIFY(history.Range(0, 2000).empty());
        QCOMPARE(QDir(Dir()).entryList({QStringLiteral("*.damaged-*")}), QStringList());
    }

    // The real service on the simulator: its readings reach
    // $XDG_STATE_HOME/kalvenor/history.sqlite on a change, and again 10 s
    // later while nothing changes; held in memory, they are written at a
    // change of mode (the heater found) and when the service stops.
    void serviceWritesHistory()
    {
        QVERIFY(OpenFixture());
        sim_->SetTemperature(17);
        sim_->SetVoltage(120);
        Launch(folders_->Environment());
        QVERIFY(service_->waitForStarted(5000));
        const QString db = folders_->StateHome() + QStringLiteral("/kalvenor/history.sqlite");
        const double volts = ShownVoltageHundredths(120) / 100.0;
        const auto rowOf = [&](const std::vector<HistoryPoint>& rows, double temperature) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].temperature == temperature && rows[i].voltage == volts && rows[i].mode == 0)
                    return int(i);
            return -1;
        };
        const auto fail = [&] { return Log().toUtf8(); };
        // The heater found: a change of mode, written at once.
        QVERIFY2(WaitUntil([&] { return rowOf(PeekAt(db).rows, 17) >= 0; }, 15000), fail().constData());
        // A change, and then nothing for more than 10 s: held.
        sim_->SetTemperature(19);
        Serve(13000);
        QCOMPARE(rowOf(PeekAt(db).rows, 19), -1);
        StopService();
        // Written at the end: the change, and a row of the same 10 s after it.
        const std::vector<HistoryPoint> rows = PeekAt(db).rows;
        const int changed = rowOf(rows, 19);
        QVERIFY2(changed >= 0 && changed + 1 < int(rows.size()), fail().constData());
        const HistoryPoint& previous = rows[std::size_t(changed)];
        const HistoryPoint& last = rows[std::size_t(changed) + 1];
        QVERIFY(last.SameReading(previous));
        QVERIFY2(last.t - previous.t >= History::MaxQuietMs && last.t - previous.t <= History::MaxQuietMs + 2500,
                 qPrintable(QString::number(last.t - previous.t)));
        QCOMPARE(PeekAt(db).journalMode, QStringLiteral("wal"));
        const QString log = Log();
        QVERIFY2(!log.contains(QStringLiteral("the history")) && !log.contains(QStringLiteral("no history")), qPrintable(log));
        // What it wrote, read back after it stopped.
        History history;
        QString why;
        QVERIFY2(history.Open(folders_->StateHome() + QStringLiteral("/kalvenor"), why), qPrintable(why));
        QCOMPARE(history.Range(0, QDateTime::currentMSecsSinceEpoch()).size(), rows.size());
    }

    // kalvenord under libfaketime: its wall clock jumps 40 days ahead and
    // back while the monotonic clock goes on. The rows of before stay, and
    // the rows show the jump.
    void serviceClockJumps()
    {
        QString preload;
        for (const QString& dir : {QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime"),
                                   QStringLiteral("/usr/lib/aarch64-linux-gnu/faketime"), QStringLiteral("/usr/lib/faketime")})
            if (QFileInfo::exists(dir + QStringLiteral("/libfaketimeMT.so.1")))
                preload = dir + QStringLiteral("/libfaketimeMT.so.1");
        if (preload.isEmpty())
            QSKIP("libfaketime is not installed");
        QVERIFY(OpenFixture());
        const QString stateDir = folders_->StateHome() + QStringLiteral("/kalvenor");
        // 128 rows of the last 21 minutes.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(QDir().mkpath(stateDir));
        {
            History history;
            QString why;
            QVERIFY2(history.Open(stateDir, why), qPrintable(why));
            for (int i = 0; i < 128; ++i)
                history.Record(Point(now - (128 - i) * 10 * Second, 20, 12, 0));
        }
        const QString clock = folders_->Root() + QStringLiteral("/faketime");
        QVERIFY(WriteBytes(clock, "+0"));
        sim_->SetTemperature(17);
        QProcessEnvironment env = folders_->Environment();
        env.insert(QStringLiteral("LD_PRELOAD"), preload);
        // A service built with AddressSanitizer wants its runtime loaded
        // first; the preload comes before it.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        env.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), clock);
        env.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        Launch(env);
        QVERIFY(service_->waitForStarted(5000));
        const QString db = stateDir + QStringLiteral("/history.sqlite");
        const auto fail = [&] { return Log().toUtf8(); };
        const auto count = [&](qint64 from, qint64 to) {
            int n = 0;
            for (const HistoryPoint& row : PeekAt(db).rows)
                n += row.t >= from && row.t <= to;
            return n;
        };
        // Running: the first reading written.
        QVERIFY2(WaitUntil([&] { return count(now, now + 60 * Minute) > 0; }, 15000), fail().constData());
        const qint64 ahead = 40LL * 24 * 60 * Minute;
        QVERIFY(WriteBytes(clock, "+40d"));
        sim_->SetTemperature(18);
        Serve(3000);
        QVERIFY(WriteBytes(clock, "+0"));
        sim_->SetTemperature(19);
        Serve(3000);
        EndProcess(*service_);
        QCOMPARE(service_->exitCode(), 0);
        QCOMPARE(count(now - 130 * 10 * Second, now - 1), 128);
        QVERIFY2(count(now + ahead - Minute, now + ahead + 60 * Minute) > 0, fail().constData());
        QVERIFY2(count(now, now + 60 * Minute) > 1, fail().constData());
    }

    // A history that cannot be opened is a line in the log: the service
    // runs on without it.
    void serviceGoesOnWithoutHistory()
    {
        QVERIFY(OpenFixture());
        const QString db = folders_->StateHome() + QStringLiteral("/kalvenor/history.sqlite");
        QVERIFY(QDir().mkpath(db)); // a folder where the database would be
        Launch(folders_->Environment());
        QVERIFY(service_->waitForStarted(5000));
        const QRegularExpression line(QStringLiteral("^kalvenord: no history: cannot \\w+ %1: .+$")
                                          .arg(QRegularExpression::escape(db)),
                                      QRegularExpression::MultilineOption);
        QVERIFY2(WaitUntil([&] { return line.match(Log()).hasMatch(); }, 10000), qPrintable(Log()));
        const std::size_t polled = sim_->Received().size();
        QVERIFY2(WaitUntil([&] { return sim_->Received().size() > polled + 5; }, 10000), qPrintable(Log()));
        QCOMPARE(service_->state(), QProcess::Running);
        QCOMPARE(Log().count(QStringLiteral("no history")), 1);
        QVERIFY2(!Log().contains(QStringLiteral("the history")), qPrintable(Log()));
        StopService();
    }
};

QTEST_GUILESS_MAIN(ServiceHistoryTest)
#include "service_history_test.moc"
