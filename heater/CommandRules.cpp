/*
 * Decides whether a request is allowed in the heater's present mode and words the refusal if it is
 * not. RefusalInMode lets through what IsLockable excludes, asks LockIn how far the mode locks the
 * rest, and builds its message from the setting table, so the adjustments it lists follow
 * AdjustableWhileRunning.
 */
#include "heater/CommandRules.h"

#include <QStringList>

#include "heater/JsonObject.h"
#include "heater/Readings.h"
#include "protocol/Modes.h"

namespace {

using Kind = HeaterRequest::Kind;

bool IsRead(const HeaterRequest& request)
{
    return request.kind == Kind::Status || request.kind == Kind::Settings;
}

bool IsCabinFan(const HeaterRequest& request)
{
    // ParseSetValue leaves setting null for the cabin fan mode, so a Set without one means that.
    return request.kind == Kind::Set && !request.setting;
}

bool AllowedWhileRunning(const HeaterRequest& request)
{
    if (request.kind == Kind::Stop)
        return true;
    return request.kind == Kind::Set && request.setting && AdjustableWhileRunning(*request.setting);
}

// "a, b and c".
QString Listed(const QStringList& items)
{
    // A single item comes back alone, and an empty list as empty text; the code below needs a last
    // item.
    if (items.size() < 2)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + items.back();
}

// "burning (mode 3, BURNING 2)".
QString Doing(std::uint8_t mode)
{
    // Any mode but 1 and 4 reads as burning, mode 0 too, so this is for modes that lock something.
    const QString what = mode == 1 ? QStringLiteral("kindling")
                         : mode == 4 ? QStringLiteral("blowing before it stops")
                                     : QStringLiteral("burning");
    return what + QStringLiteral(" (mode %1, %2)").arg(mode).arg(ModeName(mode));
}

} // namespace

bool IsLockable(const HeaterRequest& request)
{
    return !IsRead(request) && !IsCabinFan(request);
}

std::optional<QString> RefusalInMode(const HeaterRequest& request, std::optional<std::uint8_t> mode)
{
    if (!mode || !IsLockable(request))
        return std::nullopt;
    const ModeLock lock = LockIn(*mode);
    if (lock == ModeLock::None || (lock == ModeLock::Running && AllowedWhileRunning(request)))
        return std::nullopt;
    const QString cabinFan = Utf8(CabinFanSetting.name);
    if (lock == ModeLock::All)
        return QStringLiteral("refused: the heater is ") + Doing(*mode)
            + QStringLiteral("; until it has stopped only ") + HeaterRequestName(Kind::Status) + QStringLiteral(", ")
            + HeaterRequestName(Kind::Settings) + QStringLiteral(" and changes to ") + cabinFan
            + QStringLiteral(" are allowed");
    QStringList adjustable;
    for (const auto& s : SettingTable)
        if (AdjustableWhileRunning(s))
            adjustable << Utf8(s.name);
    // Named for the reader's sake: a cabin fan request itself was let through above.
    adjustable << cabinFan;
    return QStringLiteral("refused: the heater is ") + Doing(*mode) + QStringLiteral("; while it runs only ")
        + HeaterRequestName(Kind::Stop) + QStringLiteral(" and changes to ") + Listed(adjustable)
        + QStringLiteral(" are allowed");
}
