/*
 * Turns frost protection's two temperatures into a thermostat configuration, checks the reserves
 * it must leave, and keeps its settings on disk. Requests and the saved file go through the same
 * ApplyFrostRequest, so the limits and key names are the same for both. Anything unusable on disk
 * ends in the defaults, with frost protection off.
 */
#include "automation/Frost.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

#include "automation/StateFile.h"

// The band is expressed as its middle and half its width: below 5 and rise 3 give target 6.5 and
// hysteresis 1.5, hence 5 to 8. The timings stay those of base.
ThermostatConfig FrostThermostatConfig(const ThermostatConfig& base, const FrostSettings& settings)
{
    ThermostatConfig c = base;
    c.hysteresis = settings.rise / 2;
    // These limits replace base's, which may not reach down to frost temperatures. The targets
    // ApplyFrostRequest can produce run from -19.5 to 27.5, well inside them.
    c.minTarget = -40;
    c.maxTarget = 40;
    c.initialTarget = FrostTarget(settings);
    return c;
}

double FrostTarget(const FrostSettings& settings)
{
    return settings.below + settings.rise / 2;
}

// A value that is not known does not refuse here; the battery guard has its own refusal for an
// unread voltage. With start_min 11.8 and margin 0.3, a battery at 12.0 V is refused.
std::optional<QString> FrostReserveRefusal(const FrostConfig& config, double startMin, std::optional<double> volts,
                                           std::optional<double> fuelLeft)
{
    const double least = startMin + config.batteryMargin;
    if (volts && *volts < least)
        return QStringLiteral("refused: frost protection keeps a reserve for the morning: the battery is at %1 V, "
                              "below start_min + battery_margin %2 V")
            .arg(*volts)
            .arg(least);
    // The fuel reserve counts only when it is configured and an estimate exists. The litres are
    // rounded for the message, not for the comparison.
    if (config.fuelReserve && fuelLeft && *fuelLeft < *config.fuelReserve)
        return QStringLiteral("refused: frost protection keeps a reserve for the morning: %1 l of fuel left, below "
                              "fuel_reserve %2 l")
            .arg(std::round(*fuelLeft * 100) / 100)
            .arg(*config.fuelReserve);
    return std::nullopt;
}

QByteArray FrostSettingsJson(const FrostSettings& s)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("on"), s.on},
                                     {QStringLiteral("below"), s.below},
                                     {QStringLiteral("rise"), s.rise}})
        .toJson(QJsonDocument::Indented);
}

bool SaveFrostSettings(const QString& path, const FrostSettings& settings, QString* why)
{
    return WriteFileAtomically(path, FrostSettingsJson(settings), why);
}

FrostSettings LoadFrostSettings(const QString& path, QString* message)
{
    FrostSettings settings;
    const QString what = QStringLiteral("frost protection's settings");
    const QString fresh = QStringLiteral("frost protection starts off");
    const StateObject read = ReadStateObject(path, what, fresh);
    if (message)
        *message = read.message;
    if (!read.object)
        return settings;
    QString why;
    FrostSettings loaded;
    // A key absent from the file keeps its default, but one bad value rejects the whole file: a
    // below of 50 has it set aside and the defaults returned.
    if (!ApplyFrostRequest(*read.object, loaded, &why)) {
        if (message)
            *message = SetAside(path, what, why, fresh);
        return settings;
    }
    return loaded;
}

// All or nothing: values go into a copy that replaces settings only after every key has passed, so
// a refused request changes nothing. why must not be null, as it is written unchecked.
bool ApplyFrostRequest(const QJsonObject& request, FrostSettings& settings, QString* why)
{
    FrostSettings next = settings;
    for (auto it = request.begin(); it != request.end(); ++it) {
        const QString& key = it.key();
        const QJsonValue& v = it.value();
        // Skipped, so that a caller can hand over its request object whole.
        if (key == u"request")
            continue;
        if (key == u"on") {
            if (!v.isBool()) {
                *why = QStringLiteral("on must be true or false");
                return false;
            }
            next.on = v.toBool();
        } else if (key == u"below" || key == u"rise") {
            if (!v.isDouble() || !std::isfinite(v.toDouble())) {
                *why = QStringLiteral("%1 must be a number of degrees").arg(key);
                return false;
            }
            const double d = v.toDouble();
            if (key == u"below" && (d < -20 || d > 20)) {
                *why = QStringLiteral("below must be within -20..20 °C");
                return false;
            }
            // Both ends are allowed. The minimum of 1 keeps the hysteresis at 0.5 or more, so the
            // start and stop temperatures never coincide.
            if (key == u"rise" && (d < 1 || d > 15)) {
                *why = QStringLiteral("rise must be within 1..15 °C");
                return false;
            }
            (key == u"below" ? next.below : next.rise) = d;
        } else {
            *why = QStringLiteral("unknown key '%1'; it takes on, below and rise").arg(key);
            return false;
        }
    }
    settings = next;
    return true;
}
