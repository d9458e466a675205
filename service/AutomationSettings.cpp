/*
 * Fills an AutomationConfig from the service's ini groups and returns the first problem found.
 * GroupReader opens one group at a time and writes a field only when its key holds a valid value,
 * so a missing or bad key leaves what the caller's config already had. Reading goes on after a
 * problem, so config may be partly updated when the returned text is not empty. Checks between
 * fields run after their group's keys are read and before the next group opens, because problem
 * texts name the open group.
 */
#include "service/AutomationSettings.h"

#include <QSettings>

#include <cmath>

#include "automation/Durations.h"
#include "heater/SettingText.h"

namespace {

// Reads keys of one group as text, keeping the first problem.
class GroupReader {
public:
    // Keeps references to both arguments, so they must outlive the reader.
    GroupReader(QSettings& settings, QString& problem) : settings_(settings), problem_(problem) {}

    void Group(const char* name)
    {
        // QSettings nests groups: without closing the previous one, "battery" opened after
        // "thermostat" would be looked up as thermostat/battery.
        if (!group_.isEmpty())
            settings_.endGroup();
        group_ = QLatin1String(name);
        settings_.beginGroup(group_);
    }

    void End()
    {
        if (!group_.isEmpty())
            settings_.endGroup();
        group_.clear();
    }

    QString Key(const char* key) const { return QStringLiteral("[%1] %2").arg(group_, QLatin1String(key)); }

    void Problem(const char* key, const QString& what)
    {
        // Later problems are dropped. A follow-up check that fails because of an earlier bad key
        // therefore cannot hide the cause.
        if (problem_.isEmpty())
            problem_ = Key(key) + QStringLiteral(": ") + what;
    }

    // The key's text, trimmed; nullopt when missing or not text.
    std::optional<QString> Text(const char* key)
    {
        const SettingText value = ReadSettingText(settings_, QLatin1String(key));
        if (!value.present)
            return std::nullopt;
        if (!value.isText) {
            Problem(key, value.isList ? QStringLiteral("is a list (a comma outside double quotes), not one value")
                                      : QStringLiteral("is not text"));
            return std::nullopt;
        }
        return value.text.trimmed();
    }

    void String(const char* key, QString& into)
    {
        if (const std::optional<QString> text = Text(key))
            into = *text;
    }

    // A text ParseDuration rejects leaves the field as it was and reports the parser's own reason.
    void Duration(const char* key, std::int64_t& into)
    {
        const std::optional<QString> text = Text(key);
        if (!text)
            return;
        QString why;
        if (const std::optional<std::int64_t> ms = ParseDuration(*text, &why))
            into = *ms;
        else
            Problem(key, why);
    }

    // A number of key, from..to; nullopt (and a problem) when not.
    std::optional<double> Number(const char* key, double from, double to, const QString& unit = QString())
    {
        const std::optional<QString> text = Text(key);
        if (!text)
            return std::nullopt;
        bool ok = false;
        const double value = text->toDouble(&ok);
        if (!ok || !std::isfinite(value)) {
            Problem(key, QStringLiteral("'%1' is not a number").arg(*text));
            return std::nullopt;
        }
        // Both bounds are allowed values: with 0..10, "10" passes and "10.5" is refused.
        if (value < from || value > to) {
            Problem(key, QStringLiteral("'%1' is outside %2..%3%4").arg(*text).arg(from).arg(to).arg(unit));
            return std::nullopt;
        }
        return value;
    }

    // Stores through the overload above, which has already reported the problem when there is no
    // value.
    void Number(const char* key, double& into, double from, double to, const QString& unit = QString())
    {
        if (const std::optional<double> value = Number(key, from, to, unit))
            into = *value;
    }

    void Count(const char* key, int& into, int from, int to)
    {
        const std::optional<QString> text = Text(key);
        if (!text)
            return;
        bool ok = false;
        const int value = text->toInt(&ok);
        // toInt fails on fractions, so "3.5" is refused rather than cut to 3, as is a number too
        // large for an int.
        if (!ok || value < from || value > to)
            Problem(key, QStringLiteral("'%1' is not a whole number %2..%3").arg(*text).arg(from).arg(to));
        else
            into = value;
    }

    void Bool(const char* key, bool& into)
    {
        // Lower-casing makes "Yes" and "ON" work too. A key present with an empty value matches no
        // word and is a problem, unlike a missing key.
        const std::optional<QString> text = Text(key);
        if (!text)
            return;
        const QString word = text->toLower();
        if (word == u"true" || word == u"yes" || word == u"on" || word == u"1")
            into = true;
        else if (word == u"false" || word == u"no" || word == u"off" || word == u"0")
            into = false;
        else
            Problem(key, QStringLiteral("'%1' is not true or false").arg(*text));
    }

private:
    QSettings& settings_;
    QString& problem_;
    QString group_;
};

bool HasWildcard(const QString& topic)
{
    // '+' and '#' are MQTT's wildcards. A subscription with one could match several topics, while
    // the settings here need a single source.
    return topic.contains(u'+') || topic.contains(u'#');
}

} // namespace

QString ReadAutomationConfig(QSettings& settings, AutomationConfig& config)
{
    QString problem;
    GroupReader read(settings, problem);

    ThermostatConfig& t = config.thermostat;
    read.Group("thermostat");
    // The comparison is case-sensitive, so "MQTT" is refused. Without the key the source stays as
    // the caller set it.
    if (const std::optional<QString> source = read.Text("source")) {
        if (*source == u"heater")
            t.source = ThermostatConfig::Source::Heater;
        else if (*source == u"mqtt")
            t.source = ThermostatConfig::Source::Mqtt;
        else
            read.Problem("source", QStringLiteral("'%1' is not heater or mqtt").arg(*source));
    }
    read.String("sensor_topic", t.sensorTopic);
    read.String("sensor_json_key", t.sensorJsonKey);
    read.Duration("sensor_max_age", t.sensorMaxAgeMs);
    read.Number("hysteresis", t.hysteresis, 0, 10, QStringLiteral(" °C"));
    read.Duration("min_run", t.minRunMs);
    read.Duration("min_pause", t.minPauseMs);
    read.Duration("start_timeout", t.startTimeoutMs);
    read.Count("max_failed_starts", t.maxFailedStarts, 1, 100);
    read.Number("min", t.minTarget, -20, 40, QStringLiteral(" °C"));
    read.Number("max", t.maxTarget, -20, 40, QStringLiteral(" °C"));
    read.Number("step", t.targetStep, 0.01, 5, QStringLiteral(" °C"));
    read.Number("target", t.initialTarget, -20, 40, QStringLiteral(" °C"));
    // Tests the value now in the config, whether it came from the file or was there before.
    if (t.sensorMaxAgeMs <= 0)
        read.Problem("sensor_max_age", QStringLiteral("must be longer than 0s"));
    if (t.startTimeoutMs <= 0)
        read.Problem("start_timeout", QStringLiteral("must be longer than 0s"));
    // Equal limits are refused too. With only min in the file, it is compared with the max already
    // in config: min=30 against a max of 25 is reported under "max".
    if (t.minTarget >= t.maxTarget)
        read.Problem("max", QStringLiteral("%1 is not above min %2").arg(t.maxTarget).arg(t.minTarget));
    if (t.source == ThermostatConfig::Source::Mqtt && t.sensorTopic.isEmpty())
        read.Problem("sensor_topic", QStringLiteral("is needed with source=mqtt"));
    if (HasWildcard(t.sensorTopic))
        read.Problem("sensor_topic", QStringLiteral("'%1' is a topic filter; name one topic").arg(t.sensorTopic));
    // Dots separate the parts of the key, so ".a", "a." and "a..b" each have an empty one. An
    // empty key passes.
    if (t.sensorJsonKey.startsWith(u'.') || t.sensorJsonKey.endsWith(u'.') || t.sensorJsonKey.contains(QStringLiteral("..")))
        read.Problem("sensor_json_key", QStringLiteral("'%1' has an empty part").arg(t.sensorJsonKey));

    BatteryConfig& b = config.battery;
    read.Group("battery");
    read.Bool("enabled", b.enabled);
    read.Number("start_min", b.startMin, 0, 60, QStringLiteral(" V"));
    read.Number("stop_below", b.stopBelow, 0, 60, QStringLiteral(" V"));
    read.Duration("stop_after", b.stopAfterMs);
    // Equal thresholds are accepted; only a stop level above the start level is refused.
    if (b.stopBelow > b.startMin)
        read.Problem("stop_below", QStringLiteral("%1 V is above start_min %2 V").arg(b.stopBelow).arg(b.startMin));

    FuelConfig& f = config.fuel;
    read.Group("fuel");
    read.Number("ml_per_stroke", f.mlPerStroke, 0.001, 10, QStringLiteral(" ml"));
    // An empty "tank_litres=" counts as not set and leaves the field alone. Without this test
    // Number would report '' as not a number.
    if (const std::optional<QString> tank = read.Text("tank_litres"); tank && !tank->isEmpty()) {
        if (const std::optional<double> litres = read.Number("tank_litres", 0.1, 10000, QStringLiteral(" l")))
            f.tankLitres = litres;
    }
    read.Number("reserve", f.reserveLitres, 0, 10000, QStringLiteral(" l"));

    FrostConfig& frost = config.frost;
    read.Group("frost");
    read.Number("battery_margin", frost.batteryMargin, 0, 5, QStringLiteral(" V"));
    // Empty means not set, as for the tank, but here 0 is a valid amount.
    if (const std::optional<QString> reserve = read.Text("fuel_reserve"); reserve && !reserve->isEmpty()) {
        if (const std::optional<double> litres = read.Number("fuel_reserve", 0, 10000, QStringLiteral(" l")))
            frost.fuelReserve = litres;
    }
    read.Group("schedule");
    read.Bool("require_synced_clock", config.requireSyncedClock);
    read.Group("safety");
    read.Duration("max_run", config.maxRunMs);
    InterlockConfig& lock = config.interlock;
    read.String("interlock_topic", lock.topic);
    read.String("interlock_json_key", lock.jsonKey);
    read.Duration("interlock_max_age", lock.maxAgeMs);
    if (HasWildcard(lock.topic))
        read.Problem("interlock_topic", QStringLiteral("'%1' is a topic filter; name one topic").arg(lock.topic));
    // Checked even when no interlock topic is set, so a zero age is a problem in any case.
    if (lock.maxAgeMs <= 0)
        read.Problem("interlock_max_age", QStringLiteral("must be longer than 0s"));
    // Closes the last group, so the caller gets the settings back with none open.
    read.End();
    return problem;
}
