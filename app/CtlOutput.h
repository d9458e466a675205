// What kalvenorctl writes: lines on standard output in UTF-8, and JSON
// objects on one line with their keys in the order given. Numbers never
// follow the user's locale.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

// Writes the line and a newline to standard output and flushes it. False
// once standard output cannot be written (a closed pipe, a full disk); from
// then on OutputBroken() is true.
bool PrintLine(const QString& line);
bool OutputBroken();

// A line on standard error: "kalvenorctl: " and the message.
void PrintError(const QString& message);

// With --json a failure is also told on standard output, as one object
// {"error": message, "exit": status}, for whoever reads only that.
void SetJsonFailures(bool on);
// A failure: the message on standard error (and as JSON, see above);
// returns exitCode.
int Fail(const QString& message, int exitCode);

// Flushes and closes standard output. False, after one line on standard
// error, when anything written to it was lost (a full disk, an I/O error).
// A reader that went away (a closed pipe: watch | head) is not a failure.
bool FinishOutput();

// Text from a std::string / string_view in UTF-8.
QString Utf8(std::string_view text);

// The voltage the panel shows for a raw reading, with a point: "13.18".
QString VoltageNumber(std::uint8_t raw);

// A JSON string literal, quotes included.
QString JsonString(const QString& text);

// {"key": value, ...} with the keys in the order they are added.
class JsonObject {
public:
    JsonObject& Add(std::string_view key, int value);
    JsonObject& Add(std::string_view key, bool value);
    JsonObject& Add(std::string_view key, const QString& value);
    JsonObject& Add(std::string_view key, const char* value) { return Add(key, QString::fromUtf8(value)); }
    // A number already written as JSON ("13.18").
    JsonObject& AddNumber(std::string_view key, const QString& number);
    QString Text() const { return QStringLiteral("{") + body_ + QStringLiteral("}"); }

private:
    JsonObject& AddRaw(std::string_view key, const QString& json);
    QString body_;
};
