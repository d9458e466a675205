// The service's small JSON files in its state folder (the thermostat's mode
// and target, the run accounting): written atomically, read without ever
// failing the service. A file that cannot be made sense of is set aside
// under another name, so that it can be looked at, and the caller starts
// anew.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// Writes data to path through a temporary file in the same folder, synced
// to the disk and renamed over path (QSaveFile): a reader sees the old file
// or the new one, never a part. Every write, the sync and the rename are
// checked: a write that fails (a full disk, a read-only folder, an I/O
// error) leaves the old file as it was. The folder is synced after the
// rename, so that a power cut cannot bring the old file back. False with the reason in why.
bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* why = nullptr);

// Syncs the folder itself to the disk, so that a file renamed into it is
// there after a power cut; false with the reason (one file per platform).
bool SyncFolder(const QString& folder, QString* why = nullptr);

// Syncs what was written to the open file fd to the disk (its data, and
// what of its metadata is needed to read it); false with the reason.
bool SyncData(int fd, QString* why = nullptr);

// A file of two slots of SlotBytes, written in turn in place: a write is
// one page of the disk, with no new file and no rename, so it costs an SD
// card the least. A slot is "<sequence> <SHA-1 of data, hex> <size>\n"
// and data, padded; a write cut short by a power cut spoils its own slot only, and
// the other holds the write before.
namespace SlotFile {
constexpr int SlotBytes = 4096;
// Writes data (at most SlotBytes less its header) into the slot of
// sequence (sequence % 2), synced; false with why.
bool Write(const QString& path, quint64 sequence, const QByteArray& data, QString* why = nullptr);
struct Slot {
    quint64 sequence = 0;
    QByteArray data;
};
// The sound slot with the highest sequence; none when there is none.
std::optional<Slot> Newest(const QString& path);
} // namespace SlotFile

// One state file written again and again (WriteFileAtomically), told in
// the log once when its writes start failing and once when they work
// again, not at every try. What could not be written is kept for Retry.
class StateFileWriter {
public:
    void SetPath(const QString& path) { path_ = path; }
    const QString& Path() const { return path_; }

    // Writes data. The line for the log: "cannot write <path>: <why>; the
    // previous file is kept, ..." at the first write that fails, "<path>
    // is written again" at the first that works after; else empty.
    QString Write(const QByteArray& data);
    // The same for a write of SlotFile path + slotsSuffix (a write
    // between two of path); one that works does not end the failing of
    // the file itself.
    QString WriteSlot(const QString& slotsSuffix, quint64 sequence, const QByteArray& data);
    // Whether the last Write or WriteSlot worked.
    bool Written() const { return written_; }
    // While the writes fail: the last data again (Write's line); else
    // nothing.
    QString Retry();
    bool Failing() const { return failing_; }

private:
    QString Told(bool written, const QString& why);

    QString path_;
    QByteArray pending_;
    bool failing_ = false;
    bool written_ = false;
};

// Renames a damaged file to <path>.damaged-<UTC time> and returns the line
// for the log: "<what> <path> is damaged (<reason>): set aside as <new
// name>; <fresh>". The files <path><suffix> of each of companions that
// exist (a database's "-wal" and "-shm") go with it, as <new name><suffix>.
QString SetAside(const QString& path, const QString& what, const QString& reason, const QString& fresh,
                 const QStringList& companions = {});

struct StateObject {
    std::optional<QJsonObject> object; // the file's object, when it has one
    QString message;                   // for the log; empty when all went well
};

// The JSON object in path. A missing file: no object, no message. A file
// that cannot be read: no object and why, left where it is. A file that is
// no JSON object: set aside (SetAside), no object.
StateObject ReadStateObject(const QString& path, const QString& what, const QString& fresh);
