#include "service/History.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include <sqlite3.h>

#include "protocol/HeaterState.h"
#include "service/Log.h"
#include "heater/Readings.h"
#include "automation/StateFile.h"

namespace {

// How long a statement waits for a lock another connection holds.
constexpr int BusyTimeoutMs = 2000;
// The write-ahead log is cut back to this after a checkpoint.
constexpr int WalSizeLimit = 4 * 1024 * 1024;
// Times are clamped to ±2^53 ms (some 285,000 years) so that the bucket
// arithmetic cannot overflow.
constexpr qint64 FarMs = 1LL << 53;

const QStringList Companions{QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};

QString Message(sqlite3* db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

// An error that says the file itself is bad, not that it cannot be
// reached (a folder that cannot be written, a full disk, a lock).
bool IsDamage(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Runs sql to its end; its first row's first column in first. The result
// code of the first step that failed, else SQLITE_OK.
int Run(sqlite3* db, const char* sql, QString* first = nullptr, QStringList* rows = nullptr)
{
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const QString value = text ? QString::fromUtf8(text) : QString();
        if (first && first->isNull())
            *first = value;
        if (rows)
            *rows << value;
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::optional<double> Real(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(statement, column);
}

std::optional<int> Integer(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int(statement, column);
}

HistoryPoint PointAt(sqlite3_stmt* statement)
{
    HistoryPoint point;
    point.t = sqlite3_column_int64(statement, 0);
    point.temperature = Real(statement, 1);
    point.voltage = Real(statement, 2);
    point.mode = Integer(statement, 3);
    return point;
}

void BindReal(sqlite3_stmt* statement, int at, const std::optional<double>& value)
{
    value ? sqlite3_bind_double(statement, at, *value) : sqlite3_bind_null(statement, at);
}

// To 1/perUnit: the nearest double to a number of that many decimals.
std::optional<double> Rounded(const std::optional<double>& value, double perUnit)
{
    if (!value)
        return value;
    return std::round(*value * perUnit) / perUnit;
}

// Why a file is no SQLite database at all, by its first bytes; empty when
// it is one, is empty, or is not there. Told before SQLite opens it: SQLite
// would take a write-ahead log beside such a file for its own and delete it
// on closing, and it belongs with the file set aside.
QString NoDatabase(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return QString();
    static const QByteArray magic("SQLite format 3\0", 16);
    if (file.read(magic.size()) != magic)
        return QStringLiteral("not an SQLite database");
    return QString();
}

// The rows of one bucket, summed up as they are read.
struct Bucket {
    qint64 index = 0;
    int rows = 0;
    qint64 last = 0;
    double temperatures = 0;
    int temperatureCount = 0;
    double voltages = 0;
    int voltageCount = 0;
    std::optional<int> mode;

    void Add(const HistoryPoint& row)
    {
        ++rows;
        last = row.t;
        if (row.temperature) {
            temperatures += *row.temperature;
            ++temperatureCount;
        }
        if (row.voltage) {
            voltages += *row.voltage;
            ++voltageCount;
        }
        if (row.mode && (!mode || *row.mode > *mode))
            mode = row.mode;
    }

    // Its point: the means to the readings' own precision (a tenth of a
    // degree, a hundredth of a volt), null where it had only nulls.
    HistoryPoint Point() const
    {
        HistoryPoint point;
        point.t = last;
        if (temperatureCount > 0)
            point.temperature = Rounded(temperatures / temperatureCount, 10);
        if (voltageCount > 0)
            point.voltage = Rounded(voltages / voltageCount, 100);
        point.mode = mode;
        return point;
    }
};

void Finalize(sqlite3_stmt*& statement)
{
    sqlite3_finalize(statement);
    statement = nullptr;
}

} // namespace

HistoryPoint PointOf(const HeaterState& state, qint64 t)
{
    HistoryPoint point;
    point.t = t;
    if (!state.connected)
        return point;
    if (state.temperature)
        point.temperature = *state.temperature;
    if (state.voltage)
        point.voltage = ShownVoltageHundredths(*state.voltage) / 100.0;
    if (state.mode)
        point.mode = *state.mode;
    return point;
}

History::History() = default;

History::~History()
{
    Close();
}

void History::Close()
{
    if (db_)
        Flush();
    {
        const std::lock_guard lock(readLock_);
        Finalize(rows_);
        sqlite3_close_v2(reader_);
        reader_ = nullptr;
    }
    Finalize(insert_);
    Finalize(prune_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    last_.reset();
    lastMono_.reset();
    lastPrune_.reset();
    pruneBefore_.reset();
    baseWall_.reset();
    writeFailing_ = false;
    rowsWritten_ = 0;
    commits_ = 0;
    const std::lock_guard lock(heldLock_);
    held_.clear();
}

bool History::Open(const QString& stateDir, QString& why)
{
    Close();
    path_ = QDir(stateDir).filePath(FileName);
    bool damaged = false;
    const QString foreign = NoDatabase(path_);
    if (foreign.isEmpty() && OpenFile(why, damaged))
        return true;
    Close();
    if (!foreign.isEmpty()) {
        damaged = true;
        why = foreign;
    }
    if (!damaged)
        return false;
    LogWarning(SetAside(path_, QStringLiteral("the history"), why, QStringLiteral("a new one is started"), Companions));
    if (OpenFile(why, damaged))
        return true;
    Close();
    return false;
}

bool History::OpenFile(QString& why, bool& damaged)
{
    damaged = false;
    const QByteArray file = QFile::encodeName(path_);
    const auto fail = [&](int rc, const QString& what) {
        damaged = IsDamage(rc);
        // The set-aside line names the file already.
        why = damaged ? Message(db_) : QStringLiteral("%1: %2").arg(what, Message(db_));
        return false;
    };
    int rc = sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
        return fail(rc, QStringLiteral("cannot open %1").arg(path_));
    sqlite3_busy_timeout(db_, BusyTimeoutMs);

    // The first read of the file: a file that is no database fails here.
    QString journal;
    if ((rc = Run(db_, "PRAGMA journal_mode=WAL", &journal)) != SQLITE_OK)
        return fail(rc, QStringLiteral("cannot read %1").arg(path_));
    if (journal != QLatin1String("wal"))
        LogWarning(QStringLiteral("the history %1 is kept without a write-ahead log (journal mode %2)").arg(path_, journal));
    if ((rc = Run(db_, "PRAGMA synchronous=NORMAL")) != SQLITE_OK
        || (rc = Run(db_, ("PRAGMA journal_size_limit=" + std::to_string(WalSizeLimit)).c_str())) != SQLITE_OK)
        return fail(rc, QStringLiteral("cannot set up %1").arg(path_));

    QStringList problems;
    if ((rc = Run(db_, "PRAGMA quick_check", nullptr, &problems)) != SQLITE_OK)
        return fail(rc, QStringLiteral("cannot check %1").arg(path_));
    if (problems != QStringList{QStringLiteral("ok")}) {
        damaged = true;
        why = LogSafe(problems.join(QStringLiteral("; ")));
        return false;
    }

    if ((rc = Run(db_, "CREATE TABLE IF NOT EXISTS history("
                       "t INTEGER PRIMARY KEY, temperature REAL, voltage REAL, mode INTEGER)")) != SQLITE_OK)
        return fail(rc, QStringLiteral("cannot make the table in %1").arg(path_));
    // A table of that name made by something else does not take these.
    if ((rc = sqlite3_prepare_v3(db_, "INSERT OR REPLACE INTO history(t, temperature, voltage, mode) VALUES(?1, ?2, ?3, ?4)",
                                 -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr)) != SQLITE_OK
        || (rc = sqlite3_prepare_v3(db_, "DELETE FROM history WHERE t < ?1", -1, SQLITE_PREPARE_PERSISTENT, &prune_,
                                    nullptr)) != SQLITE_OK) {
        damaged = (rc & 0xff) == SQLITE_ERROR || IsDamage(rc);
        why = damaged ? QStringLiteral("not a history: %1").arg(Message(db_))
                      : QStringLiteral("cannot use %1: %2").arg(path_, Message(db_));
        return false;
    }

    // Where the last run left off, for the rule of what is stored.
    sqlite3_stmt* last = nullptr;
    if ((rc = sqlite3_prepare_v2(db_, "SELECT t, temperature, voltage, mode FROM history ORDER BY t DESC LIMIT 1", -1,
                                 &last, nullptr)) != SQLITE_OK)
        return fail(rc, QStringLiteral("cannot read %1").arg(path_));
    rc = sqlite3_step(last);
    if (rc == SQLITE_ROW)
        last_ = PointAt(last);
    sqlite3_finalize(last);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return fail(rc, QStringLiteral("cannot read %1").arg(path_));

    const std::lock_guard lock(readLock_);
    rc = sqlite3_open_v2(file.constData(), &reader_, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(reader_, BusyTimeoutMs);
        rc = sqlite3_prepare_v3(reader_, "SELECT t, temperature, voltage, mode FROM history WHERE t BETWEEN ?1 AND ?2 ORDER BY t",
                                -1, SQLITE_PREPARE_PERSISTENT, &rows_, nullptr);
    }
    if (rc != SQLITE_OK) {
        damaged = false;
        why = QStringLiteral("cannot read %1: %2").arg(path_, Message(reader_));
        return false;
    }
    return true;
}

void History::WriteFailed(const char* what)
{
    if (writeFailing_)
        return;
    writeFailing_ = true;
    LogWarning(QStringLiteral("cannot %1 the history %2: %3; the service goes on without it until it can")
                .arg(QLatin1String(what), path_, Message(db_)));
}

int History::Prune(qint64 before)
{
    if (!db_)
        return -1;
    sqlite3_bind_int64(prune_, 1, before);
    const int rc = sqlite3_step(prune_);
    if (rc != SQLITE_DONE)
        WriteFailed("prune");
    sqlite3_reset(prune_);
    if (rc != SQLITE_DONE)
        return -1;
    return sqlite3_changes(db_);
}

void History::Record(const HistoryPoint& point, qint64 monotonicMs)
{
    if (!db_)
        return;
    // The first reading since Open has only the wall clock to go by.
    const bool quiet = lastMono_ ? monotonicMs - *lastMono_ >= MaxQuietMs || monotonicMs < *lastMono_
                                 : last_ && point.t - last_->t >= MaxQuietMs;
    const bool store = !last_ || !point.SameReading(*last_) || quiet || point.t < last_->t;
    if (!store)
        return;
    // The first since Open, and a change of mode, are written at once.
    const bool modeChanged = !lastMono_ || (last_ && point.mode != last_->mode);
    if (!baseWall_) {
        baseWall_ = point.t;
        baseMono_ = monotonicMs;
    }
    if (!lastPrune_ || monotonicMs - *lastPrune_ >= PruneEveryMs || monotonicMs < *lastPrune_) {
        lastPrune_ = monotonicMs;
        pruneBefore_ = *baseWall_ + (monotonicMs - baseMono_) - KeepMs;
    }
    last_ = point;
    lastMono_ = monotonicMs;
    {
        const std::lock_guard lock(heldLock_);
        if (held_.empty())
            heldSince_ = monotonicMs;
        held_.push_back(point);
    }
    if (holdMs_ <= 0 || modeChanged || monotonicMs - heldSince_ >= holdMs_ || monotonicMs < heldSince_)
        Flush();
}

bool History::Insert(const HistoryPoint& point)
{
    sqlite3_bind_int64(insert_, 1, point.t);
    BindReal(insert_, 2, point.temperature);
    BindReal(insert_, 3, point.voltage);
    point.mode ? sqlite3_bind_int(insert_, 4, *point.mode) : sqlite3_bind_null(insert_, 4);
    const int rc = sqlite3_step(insert_);
    if (rc != SQLITE_DONE)
        WriteFailed("write");
    sqlite3_reset(insert_);
    return rc == SQLITE_DONE;
}

bool History::Flush()
{
    if (!db_)
        return false;
    std::vector<HistoryPoint> rows;
    {
        const std::lock_guard lock(heldLock_);
        rows = held_;
    }
    if (rows.empty() && !pruneBefore_)
        return true;
    // One transaction: a frame of the write-ahead log for each page it
    // changes, not for each row.
    bool ok = Run(db_, "BEGIN IMMEDIATE") == SQLITE_OK;
    if (!ok)
        WriteFailed("write");
    if (ok && pruneBefore_)
        ok = Prune(*pruneBefore_) >= 0;
    for (const HistoryPoint& row : rows)
        if (ok)
            ok = Insert(row);
    if (ok && !(ok = Run(db_, "COMMIT") == SQLITE_OK))
        WriteFailed("write");
    if (!ok && !sqlite3_get_autocommit(db_))
        Run(db_, "ROLLBACK");
    pruneBefore_.reset();
    {
        // Written, or dropped: a write that fails does not pile them up.
        const std::lock_guard lock(heldLock_);
        held_.erase(held_.begin(), held_.begin() + std::min(held_.size(), rows.size()));
    }
    if (!ok)
        return false;
    rowsWritten_ += qint64(rows.size());
    ++commits_;
    if (holdMs_ > 0)
        LogVerbose(QStringLiteral("history: %1 rows written in one transaction").arg(rows.size()));
    if (writeFailing_) {
        writeFailing_ = false;
        LogLine(QStringLiteral("the history %1 is written again").arg(path_));
    }
    return true;
}

std::vector<HistoryPoint> History::Range(qint64 from, qint64 to, int maxPoints) const
{
    std::vector<HistoryPoint> points;
    from = std::max(from, -FarMs);
    to = std::min(to, FarMs);
    if (from > to || maxPoints < 1)
        return points;
    const std::lock_guard lock(readLock_);
    if (!reader_)
        return points;

    // maxPoints buckets of equal width cover the span (the last may reach
    // past to), so there are never more. The rows come in the order of
    // time, so a bucket is done when the next row is in another: grouped as
    // they are read, with no sorting (a GROUP BY sorts every row of the
    // span first, and takes some 2.5 times as long over 30 days).
    const qint64 width = (to - from + 1 + maxPoints - 1) / maxPoints;
    const std::size_t most = std::size_t(maxPoints);
    std::vector<HistoryPoint> rows; // as they are, while there are few enough
    rows.reserve(std::min<std::size_t>(most + 1, 4096));
    Bucket bucket;
    const auto close = [&] {
        if (bucket.rows > 0)
            points.push_back(bucket.Point());
    };
    // The rows held and not written yet, merged in by their time (one that
    // is written meanwhile, and so read twice, counts once).
    std::vector<HistoryPoint> held;
    {
        const std::lock_guard heldLock(heldLock_);
        for (const HistoryPoint& row : held_)
            if (row.t >= from && row.t <= to)
                held.push_back(row);
    }
    std::stable_sort(held.begin(), held.end(), [](const HistoryPoint& a, const HistoryPoint& b) { return a.t < b.t; });
    std::size_t nextHeld = 0;
    const auto take = [&](const HistoryPoint& row) {
        if (rows.size() <= most)
            rows.push_back(row);
        const qint64 index = (row.t - from) / width;
        if (bucket.rows > 0 && index != bucket.index) {
            close();
            bucket = Bucket();
        }
        bucket.index = index;
        bucket.Add(row);
    };
    sqlite3_bind_int64(rows_, 1, from);
    sqlite3_bind_int64(rows_, 2, to);
    while (sqlite3_step(rows_) == SQLITE_ROW) {
        const HistoryPoint row = PointAt(rows_);
        while (nextHeld < held.size() && held[nextHeld].t < row.t)
            take(held[nextHeld++]);
        if (nextHeld < held.size() && held[nextHeld].t == row.t)
            continue;
        take(row);
    }
    while (nextHeld < held.size())
        take(held[nextHeld++]);
    // Reset at once: a statement left open would hold its read and keep
    // the write-ahead log from being checkpointed.
    sqlite3_reset(rows_);
    if (rows.size() <= most)
        return rows;
    close();
    return points;
}
