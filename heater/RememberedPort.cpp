/*
 * Reads and writes the remembered port through a store that is opened for each call and closed on
 * return.
 */
#include "heater/RememberedPort.h"

#include <QSettings>

#include "heater/SettingText.h"

namespace {
const QString PortValue = QStringLiteral("Port");
} // namespace

StoredPort ReadStoredPort()
{
    StoredPort stored;
    const std::unique_ptr<QSettings> store = OpenPortStore(false);
    if (!store)
        return stored;
    const SettingText value = ReadSettingText(*store, PortValue);
    if (!value.present)
        return stored;
    // A list, bytes or a number is not a port name.
    if (!value.isText) {
        // The port stays empty, so this flag alone tells a wrong type from a missing value.
        stored.wrongType = true;
        return stored;
    }
    stored.port = value.text;
    return stored;
}

StoreWrite WriteStoredPort(const QString& port)
{
    const std::unique_ptr<QSettings> store = OpenPortStore(true);
    if (!store)
        return StoreWrite::NoStore;
    store->setValue(PortValue, port);
    // setValue may only buffer the value; sync writes it out, so the status below covers the write
    // itself.
    store->sync();
    return store->status() == QSettings::NoError ? StoreWrite::Written : StoreWrite::Failed;
}
