// The heater's readings over the last 30 days, for the web page's chart:
// an SQLite database in the state folder (history.sqlite, write-ahead log,
// synchronous=NORMAL, one table keyed by the time). The service records
// the heater's state on every change and at least every 10 s; the web page
// reads ranges of it, thinned here to what a chart can show. The history
// is never a reason for the service to stop: a database it cannot use is
// set aside and made anew, a write that fails is logged once.
//
// Rows carry the wall clock's time, so a clock that jumps shows as a jump;
// what the history decides by itself (the 10 s rule, when to prune, what
// is old enough to go) goes by the monotonic clock, so that no clock that
// moves deletes a row. To spare an SD card the service holds its rows in
// memory and writes them in one transaction every HoldMs, at a change of
// mode and at shutdown (Flush); a power cut loses at most that much of the
// chart.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <optional>
#include <vector>

struct HeaterState;
struct sqlite3;
struct sqlite3_stmt;

struct HistoryPoint {
    qint64 t = 0;                       // ms since the epoch
    std::optional<double> temperature;  // °C
    std::optional<double> voltage;      // V
    std::optional<int> mode;            // 0..4 as the heater reports; nullopt: not connected / not read

    bool SameReading(const HistoryPoint& other) const
    {
        return temperature == other.temperature && voltage == other.voltage && mode == other.mode;
    }
};

// The point of a heater's state at t: its temperature, its voltage as the
// panel shows it, its mode; all null while the heater is not connected.
HistoryPoint PointOf(const HeaterState& state, qint64 t);

class History {
public:
    static constexpr qint64 KeepMs = 30LL * 24 * 3600 * 1000;   // pruned after 30 days
    static constexpr qint64 MaxQuietMs = 10000;                 // a row at least every 10 s
    static constexpr int MaxPoints = 1000;
    // How often the old rows are pruned, on the points' clock.
    static constexpr qint64 PruneEveryMs = 3600LL * 1000;
    // How long the service holds rows before it writes them.
    static constexpr qint64 HoldMs = 10LL * 60 * 1000;
    // The database's name in the state folder.
    static inline const QString FileName = QStringLiteral("history.sqlite");

    History();
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Opens or makes DIR/history.sqlite in WAL mode. A database that cannot
    // be used (not a database, corrupt: PRAGMA quick_check at open, or
    // another table by the same name) is moved aside as
    // history.sqlite.damaged-<UTC time> (with its -wal/-shm) with one log
    // line, and a new one is made. false with why only if not even a new
    // one can be made (or the folder cannot be used at all): the service
    // then goes on without history.
    bool Open(const QString& stateDir, QString& why);
    bool IsOpen() const { return db_ != nullptr; }
    // The database's path (empty before Open).
    const QString& Path() const { return path_; }

    // A reading at monotonicMs (any monotonic clock in milliseconds):
    // stored when it differs from the last stored one, when MaxQuietMs
    // have passed since it on the monotonic clock, or when the wall clock
    // (point.t) went back before it. Prunes rows older than KeepMs (at the
    // first reading, then at most once every PruneEveryMs), old by the
    // wall clock at the first reading since Open carried on by the
    // monotonic one: a wall clock that jumps later does not change what is
    // pruned. A write error is logged once (and that writes work again,
    // when they do), and the rows it could not write are dropped; the
    // service goes on.
    void Record(const HistoryPoint& point, qint64 monotonicMs);
    // The point's own time as the monotonic clock too.
    void Record(const HistoryPoint& point) { Record(point, point.t); }

    // Rows stored are held in memory up to holdMs after the first of them
    // is, or to a change of mode (0, the default: each is written at
    // once), then written in one transaction. The first since Open is
    // written at once. Range shows them meanwhile.
    void HoldFor(qint64 holdMs) { holdMs_ = holdMs; }
    // Writes what is held (at shutdown); false when that failed.
    bool Flush();
    // The rows written and the transactions that wrote them, since Open.
    qint64 RowsWritten() const { return rowsWritten_; }
    qint64 Commits() const { return commits_; }

    // The points with from <= t <= to, oldest first, at most maxPoints.
    // When there are more, the range is cut into maxPoints buckets of equal
    // time (the last one may reach past to) and each bucket that has rows
    // gives one point: the mean of its temperatures and of its voltages
    // (rounded to a tenth of a degree, a hundredth of a volt), its highest
    // mode (a chart at a coarse scale still shows that the heater burned),
    // at the time of its last row (so the newest point is the newest
    // reading, and a point is never drawn before what it stands for).
    // Nulls are left out of the means; a bucket with nothing but nulls is
    // null, so a gap as long as a bucket stays a gap. One query reads the
    // rows in the order of time, and they are grouped as they come. Empty
    // when from > to, maxPoints < 1 or the history is not open.
    // Safe from another thread than Record: it reads on a read-only
    // connection of its own, which the write-ahead log lets read while the
    // writer writes.
    std::vector<HistoryPoint> Range(qint64 from, qint64 to, int maxPoints = MaxPoints) const;

    // Deletes the rows older than before; the rows deleted, -1 on an error.
    // Record calls it on its own; here for the benchmark.
    int Prune(qint64 before);

private:
    bool OpenFile(QString& why, bool& damaged);
    void Close();
    void WriteFailed(const char* what);
    bool Insert(const HistoryPoint& point);

    QString path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* prune_ = nullptr;
    std::optional<HistoryPoint> last_;
    std::optional<qint64> lastMono_;     // when last_ came, on the monotonic clock
    std::optional<qint64> lastPrune_;    // on the monotonic clock
    std::optional<qint64> pruneBefore_;  // a pruning the next write does
    // The wall clock at the first reading since Open, and the monotonic.
    std::optional<qint64> baseWall_;
    qint64 baseMono_ = 0;
    bool writeFailing_ = false;
    qint64 holdMs_ = 0;
    qint64 heldSince_ = 0;              // monotonic, of the first row held
    qint64 rowsWritten_ = 0;
    qint64 commits_ = 0;

    // The rows held, behind their lock (Range reads them too).
    mutable std::mutex heldLock_;
    std::vector<HistoryPoint> held_;

    // The reader's side, behind its lock.
    mutable std::mutex readLock_;
    sqlite3* reader_ = nullptr;
    sqlite3_stmt* rows_ = nullptr;
};
