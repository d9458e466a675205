#include "control/RememberedPort.h"

#include <QSettings>

namespace {
const QString PortValue = QStringLiteral("Port");
} // namespace

StoredPort ReadStoredPort()
{
    StoredPort stored;
    const std::unique_ptr<QSettings> store = OpenPortStore(false);
    if (!store)
        return stored;
    const QVariant value = store->value(PortValue);
    if (!value.isValid())
        return stored;
    // INI texts such as "a, b" read as lists and @ByteArray(...) as bytes,
    // registry numbers as numbers: none of them is a port name.
    if (value.typeId() != QMetaType::QString) {
        stored.wrongType = true;
        return stored;
    }
    stored.port = value.toString();
    return stored;
}

StoreWrite WriteStoredPort(const QString& port)
{
    const std::unique_ptr<QSettings> store = OpenPortStore(true);
    if (!store)
        return StoreWrite::NoStore;
    store->setValue(PortValue, port);
    store->sync();
    // The status means something only after sync(): setValue() may change just the copy in memory,
    // and a refused write shows up later.
    return store->status() == QSettings::NoError ? StoreWrite::Written : StoreWrite::Failed;
}
