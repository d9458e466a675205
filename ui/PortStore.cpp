#include "ui/PortStore.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "control/RememberedPort.h"
#include "ui/Toolkit.h"
#include "ui/PortDialog.h"

namespace {
const QString PortValue = QStringLiteral("Port");
} // namespace

bool LoadSavedPort()
{
    const StoredPort stored = ReadStoredPort();
    if (stored.wrongType)
        throw EToolkitError(QStringLiteral("Invalid data type for '%1'").arg(PortValue));
    const QString port = stored.port;
    if (port.isEmpty() || !Form2)
        return false;
    QComboBox* list = Form2->ComboBox1;
    for (int i = 0; i < list->count(); ++i) {
        if (Form2->UsableAt(i) && Form2->PortAt(i).compare(port, Qt::CaseInsensitive) == 0) {
            list->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

void SavePort()
{
    if (!Form2)
        return;
    if (Form2->UsableCount() == 0)
        return;
    const QString port = Form2->SelectedPort();
    const QString path = PortStorePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSettings store(path, QSettings::IniFormat);
    store.setValue(PortValue, port);
    store.sync();
    if (store.status() != QSettings::NoError)
        throw EToolkitError(QStringLiteral("Failed to set data for '%1'").arg(PortValue));
}
