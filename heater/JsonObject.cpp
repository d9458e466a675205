/*
 * Builds JSON text from a list of key and value pairs whose values are already JSON when stored.
 * The Add functions turn their argument into JSON and end in AddRaw, returning the object so that
 * calls can be chained. Text and Compact differ only in the separators they hand to Joined; keys
 * are escaped there, not when added.
 */
#include "heater/JsonObject.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

QString Utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString JsonString(const QString& text)
{
    // Qt's own escaping: a one-element array, without its brackets.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Cuts one byte off each end: for the text a the array is ["a"], 5 bytes, and the 3 from index
    // 1 are "a" with its quotes.
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

JsonObject& JsonObject::AddRaw(std::string_view key, const QString& json)
{
    members_.emplace_back(Utf8(key), json);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, int value)
{
    return AddRaw(key, QString::number(value));
}

JsonObject& JsonObject::Add(std::string_view key, bool value)
{
    return AddRaw(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

JsonObject& JsonObject::Add(std::string_view key, const QString& value)
{
    return AddRaw(key, JsonString(value));
}

JsonObject& JsonObject::AddNumber(std::string_view key, const QString& number)
{
    // The text goes in unquoted and as it is, so it must already be a valid JSON number.
    return AddRaw(key, number);
}

JsonObject& JsonObject::AddNull(std::string_view key)
{
    return AddRaw(key, QStringLiteral("null"));
}

JsonObject& JsonObject::SortKeys()
{
    // Being stable, the sort leaves members with equal keys in the order they were added; none are
    // merged.
    std::stable_sort(members_.begin(), members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return *this;
}

QString JsonObject::Joined(const QString& colon, const QString& comma) const
{
    QString text = QStringLiteral("{");
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0)
            text += comma;
        text += JsonString(members_[i].first) + colon + members_[i].second;
    }
    return text + u'}';
}

QString JsonObject::Text() const
{
    return Joined(QStringLiteral(": "), QStringLiteral(", "));
}

QByteArray JsonObject::Compact() const
{
    return Joined(QStringLiteral(":"), QStringLiteral(",")).toUtf8();
}
