// JSON objects written by hand, so that their keys come in a fixed order:
// kalvenorctl's lines and the service's state object. Numbers never
// follow the user's locale; strings are escaped as Qt's JSON writer escapes
// them.
#pragma once

#include <QByteArray>
#include <QString>

#include <string_view>
#include <utility>
#include <vector>

// Text from a std::string / string_view in UTF-8.
QString Utf8(std::string_view text);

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
    JsonObject& AddNull(std::string_view key);

    // Puts the keys in the order of their UTF-16 code units, the order
    // Qt's QJsonObject keeps.
    JsonObject& SortKeys();

    // With a space after each colon and comma: {"mode": 1, "mode_text": ""}.
    QString Text() const;
    // Without spaces, in UTF-8: {"mode":1,"mode_text":""}.
    QByteArray Compact() const;

private:
    JsonObject& AddRaw(std::string_view key, const QString& json);
    QString Joined(const QString& colon, const QString& comma) const;
    std::vector<std::pair<QString, QString>> members_; // key, value as JSON
};
