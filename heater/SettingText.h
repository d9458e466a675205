// A QSettings value read as text, for every store the programs read (the
// remembered port, the service's configuration file). QSettings gives an INI
// value with an unquoted comma ("a, b") as a list, @ByteArray(...) as
// bytes, and a registry number as a number: none of them is the text that
// was meant, and toString() would quietly make "" or something else of it.
#pragma once

#include <QString>

class QSettings;

struct SettingText {
    bool present = false; // the key is there
    bool isText = false;  // ... and holds text; text is then its value
    bool isList = false;  // ... or holds a list (an unquoted comma in an INI file)
    QString text;
};

// The value of key in the settings' current group.
SettingText ReadSettingText(const QSettings& settings, const QString& key);
