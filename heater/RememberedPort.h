// The remembered port: value "Port" in the user's own store. On Linux and
// other POSIX systems that is the INI file Kalvenor.conf in the user's
// config folder ($XDG_CONFIG_HOME, by default ~/.config), general section;
// on Windows the registry value HKEY_CURRENT_USER\Software\Kalvenor, "Port"
// (REG_SZ). A missing store, value or empty value means that no port is
// remembered. The window reads and writes it (ui/PortStore.h); the command
// line only reads it.
#pragma once

#include <QString>

#include <memory>

class QSettings;

// Where the store is, as shown to people (a file, or a registry key).
QString PortStorePath();

// The environment variable that names a port before the store is read
// (KALVENOR_PORT), as the platform's shell writes it: $KALVENOR_PORT or
// %KALVENOR_PORT%.
QString PortVariableShown();

struct StoredPort {
    QString port;           // empty: none remembered
    bool wrongType = false; // the value is there but is not text
};

// What the store holds now.
StoredPort ReadStoredPort();

enum class StoreWrite {
    Written,
    NoStore, // the store could not be made (a folder, a key): nothing written
    Failed,  // the store is there but refused the value
};

// Stores port as the text value "Port".
StoreWrite WriteStoredPort(const QString& port);

// The platform's store: null when reading (create false) finds none, or
// when it cannot be made (create true).
std::unique_ptr<QSettings> OpenPortStore(bool create);
