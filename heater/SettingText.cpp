/*
 * Reads one value and sorts it by its stored type, without converting it.
 */
#include "heater/SettingText.h"

#include <QSettings>

SettingText ReadSettingText(const QSettings& settings, const QString& key)
{
    SettingText read;
    const QVariant value = settings.value(key);
    // A missing key leaves every flag false and the text empty.
    if (!value.isValid())
        return read;
    read.present = true;
    read.isText = value.typeId() == QMetaType::QString;
    read.isList = value.typeId() == QMetaType::QStringList;
    if (read.isText)
        read.text = value.toString();
    return read;
}
