// The remembered port: the INI file Kalvenor.conf in the user's config
// folder ($XDG_CONFIG_HOME, by default ~/.config), value "Port" in its
// general section. A missing file, value or empty value means that no port
// is remembered. The window reads and writes it (ui/PortStore.h); the
// command line only reads it.
#pragma once

#include <QString>

// The store's file.
QString PortStorePath();

struct StoredPort {
    QString port;          // empty: none remembered
    bool wrongType = false; // the value is there but is not text
};

// What the store holds now.
StoredPort ReadStoredPort();
