/*
 * Carries the port choice between Form2's list and the store; loading matches only items already
 * listed, so the list must be filled first.
 */
#include "ui/PortStore.h"

#include <QComboBox>

#include "heater/RememberedPort.h"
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
        // A remembered port that is now greyed is skipped, so the result is false.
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
    // Greyed items don't count: with only unusable ports listed, the stored port is kept.
    if (Form2->UsableCount() == 0)
        return;
    if (WriteStoredPort(Form2->SelectedPort()) == StoreWrite::Failed)
        throw EToolkitError(QStringLiteral("Failed to set data for '%1'").arg(PortValue));
}
