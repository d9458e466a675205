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
// or the new one, never a part. False with the reason in why.
bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* why = nullptr);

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
