#include "automation/Automation.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "protocol/Modes.h"
#include "protocol/Scales.h"

namespace {

// Rounded for showing: a count of hours or litres is not more exact.
double Rounded(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

QJsonValue Maybe(const std::optional<double>& value, int decimals)
{
    return value ? QJsonValue(Rounded(*value, decimals)) : QJsonValue(QJsonValue::Null);
}

std::optional<int> Period(const HeaterState& state, std::size_t index)
{
    return state.settings[index];
}

} // namespace

Automation::Automation(const AutomationConfig& config)
    : config_(config), guard_(config.battery), thermostat_(config.thermostat), accounting_(config.fuel), saved_(config.fuel)
{
    mqttSample_.why = QStringLiteral("no message from the sensor yet");
}

QStringList Automation::Load(const QString& stateDir)
{
    QStringList lines;
    stateDir_ = stateDir;
    if (stateDir_.isEmpty())
        return lines;
    const LoadedThermostatSettings loaded =
        LoadThermostatSettings(QDir(stateDir_).filePath(ThermostatFileName), config_.thermostat);
    if (!loaded.message.isEmpty())
        lines << loaded.message;
    thermostat_ = Thermostat(config_.thermostat, loaded.settings);
    thermostatFile_.SetPath(QDir(stateDir_).filePath(ThermostatFileName));
    accountingFile_.SetPath(QDir(stateDir_).filePath(AccountingFileName));
    if (const QString line = accounting_.Load(accountingFile_.Path()); !line.isEmpty())
        lines << line;
    // The periodic writes between two of the file: the newer of both.
    QFile file(accountingFile_.Path());
    if (file.open(QIODevice::ReadOnly))
        written_ = quint64(QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("written")).toDouble());
    if (const std::optional<SlotFile::Slot> slot = SlotFile::Newest(accountingFile_.Path() + AccountingSlots);
        slot && slot->sequence > written_) {
        RunAccounting later = accounting_;
        if (later.FromJson(QJsonDocument::fromJson(slot->data).object()))
            accounting_ = later;
        written_ = slot->sequence;
    }
    saved_ = accounting_;
    return lines;
}

std::optional<Automation::Order> Automation::Tick(std::int64_t nowMs, const HeaterState& state, QStringList& problems)
{
    const std::optional<std::uint8_t> mode = state.connected ? state.mode : std::nullopt;
    FeedGuard(nowMs, state);
    accounting_.Feed(nowMs, mode, {Period(state, 0), Period(state, 1), Period(state, 2)});

    ThermostatInput input;
    input.nowMs = nowMs;
    input.heaterMode = mode;
    if (config_.thermostat.source == ThermostatConfig::Source::Mqtt) {
        input.sample = mqttSample_;
    } else if (state.connected && state.temperature) {
        input.sample.celsius = double(*state.temperature);
        input.sample.measuredAtMs = nowMs;
    } else {
        input.sample.why = QStringLiteral("the heater's temperature is not read (no answer)");
    }
    const ThermostatDecision decision = thermostat_.Update(input, &guard_);

    // Saved at a change of mode (a start, the end of a run) and at the
    // first reading, then periodically: more often while the heater runs.
    const bool changed = mode && mode != lastMode_;
    lastMode_ = mode ? mode : lastMode_;
    std::int64_t every = IsRunning(lastMode_) ? RunningSaveEveryMs : SaveEveryMs;
    if (accountingFile_.Failing())
        every = std::min(every, RetryEveryMs);
    if (changed || !savedAccountingAtMs_)
        SaveAccounting();
    else if (nowMs - *savedAccountingAtMs_ >= every)
        SaveAccounting(true);
    if (thermostatFile_.Failing() && nowMs - thermostatTriedAtMs_ >= RetryEveryMs)
        SaveThermostat();

    if (!guard_.ShouldStop())
        guardStopSent_ = false;
    if (decision.action == ThermostatDecision::Action::Start)
        return Order{true, QStringLiteral("thermostat"), decision.why};
    if (decision.action == ThermostatDecision::Action::Stop) {
        if (thermostat_.State().condition == ThermostatCondition::BatteryLow) {
            guardStopSent_ = true;
            problems << QStringLiteral("battery guard stopped the heater: %1").arg(guard_.StopReason());
            return Order{false, QStringLiteral("battery guard"), decision.why};
        }
        return Order{false, QStringLiteral("thermostat"), decision.why};
    }
    if (guard_.ShouldStop() && IsRunning(mode) && !guardStopSent_) {
        guardStopSent_ = true;
        const QString why = guard_.StopReason();
        problems << QStringLiteral("battery guard stopped the heater: %1").arg(why);
        return Order{false, QStringLiteral("battery guard"), why};
    }
    return std::nullopt;
}

void Automation::FeedGuard(std::int64_t nowMs, const HeaterState& state)
{
    nowMs_ = nowMs;
    const std::optional<std::uint8_t> mode = state.connected ? state.mode : std::nullopt;
    std::optional<double> volts;
    if (state.connected && state.voltage)
        volts = ShownVoltageHundredths(*state.voltage) / 100.0;
    guard_.Feed(nowMs, volts, mode);
}

std::optional<QString> Automation::RefuseStart(std::int64_t nowMs, const HeaterState& state)
{
    FeedGuard(nowMs, state);
    return guard_.RefuseStart();
}

void Automation::HandOver(bool started)
{
    thermostat_.HandOver(started);
    SaveThermostat();
}

std::optional<Automation::Order> Automation::SetMode(ThermostatMode mode)
{
    const ThermostatDecision decision = thermostat_.SetMode(mode);
    SaveThermostat();
    if (decision.action == ThermostatDecision::Action::Stop)
        return Order{false, QStringLiteral("thermostat"), decision.why};
    return std::nullopt;
}

bool Automation::SetTarget(double celsius, QString* why)
{
    if (!thermostat_.SetTarget(celsius, why))
        return false;
    SaveThermostat();
    return true;
}

void Automation::Refuelled()
{
    accounting_.Refuelled();
    SaveAccounting();
}

SensorValue Automation::SensorSample(const QByteArray& payload, std::int64_t nowMs)
{
    const SensorValue value = ParseSensorPayload(payload, config_.thermostat.sensorJsonKey);
    mqttSample_.celsius = value.celsius;
    mqttSample_.measuredAtMs = nowMs;
    mqttSample_.why = value.why;
    return value;
}

void Automation::SaveAll()
{
    SaveThermostat();
    SaveAccounting();
}

// A file that cannot be written is told once, and once more when it is
// written again; what is in memory goes on.
void Automation::SaveThermostat()
{
    if (stateDir_.isEmpty())
        return;
    thermostatTriedAtMs_ = nowMs_;
    if (const QString why = thermostatFile_.Write(ThermostatSettingsJson(thermostat_.Settings())); !why.isEmpty())
        qWarning("%s", qPrintable(why));
}

void Automation::SaveAccounting(bool inPlace)
{
    savedAccountingAtMs_ = nowMs_;
    if (stateDir_.isEmpty()) {
        saved_ = accounting_;
        return;
    }
    // Nothing new (the heater not read): nothing to write.
    QJsonObject object = accounting_.ToJson();
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (json == writtenAccounting_ && !accountingFile_.Failing())
        return;
    // While the file cannot be written, each try is at the file.
    inPlace = inPlace && !accountingFile_.Failing();
    // Numbered, so that Load takes the newer of the file and its slots.
    object.insert(QStringLiteral("written"), double(++written_));
    const QJsonDocument document(object);
    const QString why = inPlace ? accountingFile_.WriteSlot(AccountingSlots, written_, document.toJson(QJsonDocument::Compact))
                                : accountingFile_.Write(document.toJson(QJsonDocument::Indented));
    if (accountingFile_.Written()) {
        writtenAccounting_ = json;
        saved_ = accounting_;
    }
    if (!why.isEmpty())
        qWarning("%s", qPrintable(why));
}

QJsonObject Automation::ThermostatObject() const
{
    const ThermostatState& s = thermostat_.State();
    QJsonObject o;
    o.insert(QStringLiteral("mode"), ThermostatModeName(s.mode));
    o.insert(QStringLiteral("target"), s.target);
    o.insert(QStringLiteral("condition"), ConditionId(s.condition));
    o.insert(QStringLiteral("reason"), s.reason);
    o.insert(QStringLiteral("action"), s.action);
    o.insert(QStringLiteral("temperature"), Maybe(s.temperature, 1));
    o.insert(QStringLiteral("failed_starts"), s.failedStarts);
    o.insert(QStringLiteral("locked_out"), s.lockedOut);
    o.insert(QStringLiteral("handed_over"), s.handedOver);
    o.insert(QStringLiteral("source"),
             config_.thermostat.source == ThermostatConfig::Source::Mqtt ? QStringLiteral("mqtt") : QStringLiteral("heater"));
    return o;
}

QJsonObject Automation::BatteryObject() const
{
    QJsonObject o;
    o.insert(QStringLiteral("enabled"), guard_.Config().enabled);
    o.insert(QStringLiteral("volts"), Maybe(guard_.Volts(), 2));
    o.insert(QStringLiteral("start_min"), guard_.Config().startMin);
    o.insert(QStringLiteral("stop_below"), guard_.Config().stopBelow);
    const std::optional<QString> refusal = guard_.StartRefusal();
    o.insert(QStringLiteral("start_allowed"), !refusal.has_value());
    o.insert(QStringLiteral("stopping"), guard_.ShouldStop());
    o.insert(QStringLiteral("text"), guard_.StateText(nowMs_));
    return o;
}

QJsonObject Automation::AccountingObject() const
{
    const RunAccounting& a = saved_;
    QJsonObject hours;
    const char* names[] = {"stop", "kindling", "burning1", "burning2", "blowing", "other"};
    for (int m = 0; m < RunAccounting::ModeSlots; ++m)
        hours.insert(QLatin1String(names[m]), Rounded(a.Hours(m), 4));
    QJsonObject o;
    o.insert(QStringLiteral("hours"), hours);
    o.insert(QStringLiteral("run_hours"), Rounded(a.Hours(1) + a.Hours(2) + a.Hours(3), 4));
    o.insert(QStringLiteral("starts"), a.Starts());
    o.insert(QStringLiteral("failed_starts"), a.FailedStarts());
    o.insert(QStringLiteral("strokes"), Rounded(a.Strokes(), 1));
    o.insert(QStringLiteral("litres"), Rounded(a.Litres(), 4));
    o.insert(QStringLiteral("litres_since_refuel"), Rounded(a.LitresSinceRefuel(), 4));
    o.insert(QStringLiteral("fuel_left"), Maybe(a.FuelLeft(), 3));
    o.insert(QStringLiteral("ml_per_stroke"), a.Config().mlPerStroke);
    return o;
}

QByteArray Automation::ShownKey() const
{
    QJsonObject battery;
    battery.insert(QStringLiteral("allowed"), !guard_.StartRefusal().has_value());
    battery.insert(QStringLiteral("stopping"), guard_.ShouldStop());
    battery.insert(QStringLiteral("acted"), guard_.LastActionAtMs() ? double(*guard_.LastActionAtMs()) : -1.0);
    const QJsonObject both{{QStringLiteral("t"), ThermostatObject()}, {QStringLiteral("b"), battery}};
    return QJsonDocument(both).toJson(QJsonDocument::Compact);
}
