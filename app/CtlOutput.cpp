#include "app/CtlOutput.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

#include "control/Readings.h"

namespace {
bool broken = false;
} // namespace

bool PrintLine(const QString& line)
{
    if (broken)
        return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout)
            != static_cast<std::size_t>(bytes.size())
        || std::fflush(stdout) != 0)
        broken = true;
    return !broken;
}

bool OutputBroken()
{
    return broken;
}

void PrintError(const QString& message)
{
    const QByteArray bytes = QByteArrayLiteral("kalvenorctl: ") + message.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

QString Utf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString VoltageNumber(std::uint8_t raw)
{
    return FormatHundredths(ShownVoltageHundredths(raw), QChar(u'.'));
}

QString JsonString(const QString& text)
{
    // Qt's own escaping: a one-element array, without its brackets.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

JsonObject& JsonObject::AddRaw(std::string_view key, const QString& json)
{
    if (!body_.isEmpty())
        body_ += QStringLiteral(", ");
    body_ += JsonString(Utf8(key)) + QStringLiteral(": ") + json;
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
    return AddRaw(key, number);
}
