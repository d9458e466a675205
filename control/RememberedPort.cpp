#include "control/RememberedPort.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {
const QString PortValue = QStringLiteral("Port");
} // namespace

QString PortStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Kalvenor.conf");
}

StoredPort ReadStoredPort()
{
    StoredPort stored;
    const QString path = PortStorePath();
    if (!QFileInfo(path).isFile())
        return stored;
    QSettings store(path, QSettings::IniFormat);
    const QVariant value = store.value(PortValue);
    if (!value.isValid())
        return stored;
    // INI texts such as "a, b" read as lists and @ByteArray(...) as bytes:
    // neither is a port name.
    if (value.typeId() != QMetaType::QString) {
        stored.wrongType = true;
        return stored;
    }
    stored.port = value.toString();
    return stored;
}
