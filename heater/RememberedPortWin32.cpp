// The remembered port's store on Windows: the current user's registry key
// Software\Kalvenor, written through QSettings' native format (REG_SZ for a
// text).
#include "heater/RememberedPort.h"

#include <QSettings>

QString PortStorePath()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Kalvenor");
}

std::unique_ptr<QSettings> OpenPortStore(bool)
{
    // A missing key reads as no values; writing makes it.
    return std::make_unique<QSettings>(PortStorePath(), QSettings::NativeFormat);
}

QString PortVariableShown()
{
    return QStringLiteral("%KALVENOR_PORT%");
}
