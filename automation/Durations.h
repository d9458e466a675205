// Durations as the service's configuration writes them: a whole number and
// a unit, "30s", "10min", "2h", "0s". The unit is required, so that "10"
// is never quietly read as seconds when minutes were meant.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// The duration in milliseconds; nullopt with the reason in why ("'10' needs
// a unit (s, min, h)"). Spaces around the text and between the number and
// its unit are allowed; "ms" is read too, for what FormatDuration writes.
std::optional<std::int64_t> ParseDuration(const QString& text, QString* why = nullptr);

// Back to text, in the largest unit that holds it whole: 7200000 → "2h",
// 600000 → "10min", 30000 → "30s", 0 → "0s", 1500 → "1500ms".
QString FormatDuration(std::int64_t ms);

// A time gone by for a state or a log line, in whole seconds: "0s", "45s",
// "1min 30s", "2h 5min" (seconds are left out from an hour on).
QString ElapsedText(std::int64_t ms);
