// The remembered port's store on POSIX systems: an INI file in the user's
// config folder.
#include "heater/RememberedPort.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

QString PortStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Kalvenor.conf");
}

std::unique_ptr<QSettings> OpenPortStore(bool create)
{
    const QString path = PortStorePath();
    if (!create && !QFileInfo(path).isFile())
        return nullptr;
    if (create && !QDir().mkpath(QFileInfo(path).absolutePath()))
        return nullptr;
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

QString PortVariableShown()
{
    return QStringLiteral("$KALVENOR_PORT");
}
