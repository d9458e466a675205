/*
 * Writes small files in ways meant to outlast a power cut, and reads them back so that a bad one
 * does not stop the caller. Whole files go through a temporary file, a rename and a sync of the
 * folder. A slot file is instead overwritten in place, one half at a time, and its reader picks
 * the newest half whose hash fits. StateFileWriter puts both kinds of write behind one failing
 * flag and turns its changes into log lines. On reading, damaged JSON is moved out of the way and
 * the outcome comes back as text for the log.
 */
#include "automation/StateFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

namespace {

// A state file is a few hundred bytes; anything much larger is no state file.
constexpr qint64 LargestStateFile = 1 << 20;

} // namespace

bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* why)
{
    // Unbuffered, so that a write that fails (a full disk) fails here, and
    // every step checked: the file is renamed over path only when all of
    // it was written and synced.
    QSaveFile file(path);
    // Takes the error text before cancelWriting, which sets an error of its own.
    const auto fail = [&] {
        if (why)
            *why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail();
    if (file.write(data) != data.size() || !file.flush() || file.error() != QFileDevice::NoError)
        return fail();
    if (!file.commit()) {
        if (why)
            *why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    QString folderWhy;
    // A folder that cannot be synced counts as a failed write, so StateFileWriter keeps the data
    // for another try.
    if (!SyncFolder(QFileInfo(path).absolutePath(), &folderWhy)) {
        if (why)
            *why = QStringLiteral("cannot sync the folder of %1: %2").arg(path, folderWhy);
        return false;
    }
    return true;
}

QString StateFileWriter::Write(const QByteArray& data)
{
    // Kept before the try and dropped only after a success. Retry passes pending_ itself as data,
    // so it must not be cleared before the write is done.
    pending_ = data;
    QString why;
    written_ = WriteFileAtomically(path_, data, &why);
    if (written_)
        pending_.clear();
    return Told(written_, why);
}

QString StateFileWriter::WriteSlot(const QString& slotsSuffix, quint64 sequence, const QByteArray& data)
{
    QString why;
    written_ = SlotFile::Write(path_ + slotsSuffix, sequence, data, &why);
    // The file itself is still to be written.
    if (written_ && failing_)
        return QString();
    return Told(written_, why);
}

// Speaks only when failing_ changes: fail, fail, success, success give a line, nothing, a line,
// nothing.
QString StateFileWriter::Told(bool written, const QString& why)
{
    if (!written) {
        if (failing_)
            return QString();
        failing_ = true;
        return QStringLiteral("%1; the previous file is kept, the service goes on and tries again").arg(why);
    }
    if (!failing_)
        return QString();
    failing_ = false;
    return QStringLiteral("%1 is written again").arg(path_);
}

namespace SlotFile {

bool Write(const QString& path, quint64 sequence, const QByteArray& data, QString* why)
{
    // The size tells the reader where the data ends; the hash covers the data alone. Sequence 7
    // with 100 bytes makes a header of 47 bytes (1 + 1 + 40 + 1 + 3 + 1) and a slot of 147 before
    // padding.
    QByteArray slot = QByteArray::number(sequence) + ' ' + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex()
        + ' ' + QByteArray::number(data.size()) + '\n' + data;
    QFile file(path);
    const auto fail = [&](const QString& reason) {
        if (why)
            *why = QStringLiteral("cannot write %1: %2").arg(path, reason);
        return false;
    };
    if (slot.size() > SlotBytes)
        return fail(QStringLiteral("%1 bytes, more than a slot").arg(slot.size()));
    // Filling the whole slot wipes what a longer write left there; the 147 bytes above get 3949
    // line feeds.
    slot.append(QByteArray(SlotBytes - slot.size(), '\n'));
    // ReadWrite creates a missing file but does not truncate an existing one; WriteOnly alone
    // would, and the other slot would be lost.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return fail(file.errorString());
    QString synced;
    // Sequence 7 goes to offset 4096 and 8 to offset 0, so sequences must rise by one for the
    // slots to take turns.
    if (!file.seek(qint64(sequence % 2) * SlotBytes) || file.write(slot) != slot.size())
        return fail(file.errorString());
    if (!SyncData(int(file.handle()), &synced))
        return fail(synced);
    return true;
}

std::optional<Slot> Newest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 2 * SlotBytes)
        return std::nullopt;
    const QByteArray all = file.readAll();
    std::optional<Slot> newest;
    for (qsizetype at = 0; at < all.size(); at += SlotBytes) {
        const QByteArray slot = all.mid(at, SlotBytes);
        const qsizetype end = slot.indexOf('\n');
        const QList<QByteArray> head = slot.left(end).split(' ');
        // The gap before offset 4096, left when the first sequence written is odd, has no line
        // feed and is skipped here.
        if (end < 0 || head.size() != 3)
            continue;
        bool ok = false, sized = false;
        const quint64 sequence = head[0].toULongLong(&ok);
        const qsizetype size = head[2].toLongLong(&sized);
        if (!ok || !sized || size < 0 || end + 1 + size > slot.size())
            continue;
        const QByteArray data = slot.mid(end + 1, size);
        if (QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex() != head[1])
            continue;
        if (!newest || sequence > newest->sequence)
            newest = Slot{sequence, data};
    }
    return newest;
}

} // namespace SlotFile

QString StateFileWriter::Retry()
{
    return failing_ ? Write(pending_) : QString();
}

QString SetAside(const QString& path, const QString& what, const QString& reason, const QString& fresh,
                 const QStringList& companions)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    // Files set aside within the same second would share a name, so the second one ends in -2 and
    // the next in -3.
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    const QString head = QStringLiteral("%1 %2 is damaged (%3): ").arg(what, path, reason);
    if (!QFile::rename(path, aside))
        return head + QStringLiteral("could not set it aside as %1, it will be written over; %2").arg(aside, fresh);
    for (const QString& suffix : companions)
        if (QFileInfo::exists(path + suffix) && !QFile::rename(path + suffix, aside + suffix))
            QFile::remove(path + suffix); // it belongs to the file set aside, not to the one made anew
    return head + QStringLiteral("set aside as %1; %2").arg(aside, fresh);
}

StateObject ReadStateObject(const QString& path, const QString& what, const QString& fresh)
{
    StateObject read;
    QFile file(path);
    if (!file.exists())
        return read;
    if (!file.open(QIODevice::ReadOnly)) {
        read.message = QStringLiteral("cannot read %1 %2: %3; %4").arg(what, path, file.errorString(), fresh);
        return read;
    }
    if (file.size() > LargestStateFile) {
        // Closed before SetAside, since some platforms do not rename an open file.
        file.close();
        read.message = SetAside(path, what, QStringLiteral("%1 bytes, too large").arg(file.size()), fresh);
        return read;
    }
    const QByteArray data = file.readAll();
    file.close();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        read.message = SetAside(path, what,
                                QStringLiteral("no JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset),
                                fresh);
        return read;
    }
    if (!document.isObject()) {
        read.message = SetAside(path, what, QStringLiteral("not a JSON object"), fresh);
        return read;
    }
    read.object = document.object();
    return read;
}
