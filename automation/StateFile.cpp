#include "automation/StateFile.h"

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
    if (!SyncFolder(QFileInfo(path).absolutePath(), &folderWhy)) {
        if (why)
            *why = QStringLiteral("cannot sync the folder of %1: %2").arg(path, folderWhy);
        return false;
    }
    return true;
}

QString StateFileWriter::Write(const QByteArray& data)
{
    pending_ = data;
    QString why;
    if (!WriteFileAtomically(path_, data, &why)) {
        if (failing_)
            return QString();
        failing_ = true;
        return QStringLiteral("%1; the previous file is kept, the service goes on and tries again").arg(why);
    }
    pending_.clear();
    if (!failing_)
        return QString();
    failing_ = false;
    return QStringLiteral("%1 is written again").arg(path_);
}

QString StateFileWriter::Retry()
{
    return failing_ ? Write(pending_) : QString();
}

QString SetAside(const QString& path, const QString& what, const QString& reason, const QString& fresh,
                 const QStringList& companions)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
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
