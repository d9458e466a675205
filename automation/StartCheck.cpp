/*
 * Decides whether an automatic start may go ahead, and describes the last attempt as JSON. The
 * checks run in a fixed order and the first that fails supplies the reason, so later problems stay
 * unreported until earlier ones are gone. Optional inputs that are empty skip their check.
 */
#include "automation/StartCheck.h"

#include <QJsonValue>

#include <cmath>

#include "automation/BatteryGuard.h"
#include "protocol/Modes.h"

StartCheck CheckAutomaticStart(const StartCheckInput& input)
{
    StartCheck check;
    const auto refuse = [&](const QString& why) {
        check.reason = QStringLiteral("refused: ") + why;
        return check;
    };
    if (!input.heaterMode)
        return refuse(QStringLiteral("the heater does not answer"));
    // BLOWING refuses as well, since only mode 0 passes.
    if (*input.heaterMode != 0)
        return refuse(QStringLiteral("the heater is %1, not stopped").arg(QLatin1String(ModeWord(*input.heaterMode))));
    if (input.interlock) {
        // The interlock's text is passed on as it is, without the prefix that refuse adds.
        check.reason = *input.interlock;
        return check;
    }
    if (input.lockOut)
        return refuse(*input.lockOut);
    if (input.temperatureProblem)
        return refuse(QStringLiteral("the temperature is not fresh: ") + *input.temperatureProblem);
    // Equality refuses, so with a reserve of 0 an estimate that has run down to 0 still blocks the
    // start. Rounding affects only the message: 1.234 is shown as 1.23.
    if (input.fuelLeft && *input.fuelLeft <= input.fuelReserve)
        return refuse(QStringLiteral("%1 l of fuel left by the estimate, not above the reserve of %2 l ([fuel] reserve)")
                          .arg(std::round(*input.fuelLeft * 100) / 100)
                          .arg(input.fuelReserve));
    if (input.clockProblem)
        return refuse(QStringLiteral("the clock is not believed: ") + *input.clockProblem);
    if (input.battery) {
        if (const std::optional<QString> refusal = input.battery->RefuseStart()) {
            // Marks the refusal as the battery's, so a caller can tell it from the others without
            // reading the text.
            check.battery = true;
            check.reason = *refusal;
            return check;
        }
    }
    check.allowed = true;
    check.reason = QStringLiteral("the heater answers, the battery allows it, no lock-out");
    return check;
}

QJsonObject LastAutomaticStartObject(const std::optional<LastAutomaticStart>& last)
{
    QJsonObject o;
    if (!last) {
        // With no attempt yet, result is the only member; readers must not expect origin, reason
        // or time.
        o.insert(QStringLiteral("result"), QStringLiteral("none"));
        return o;
    }
    o.insert(QStringLiteral("origin"), last->origin);
    o.insert(QStringLiteral("result"), last->started ? QStringLiteral("started") : QStringLiteral("refused"));
    o.insert(QStringLiteral("reason"), last->reason);
    o.insert(QStringLiteral("time"), last->at);
    return o;
}
