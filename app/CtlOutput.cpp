#include "app/CtlOutput.h"

#include <QByteArray>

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
    QString json = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            json += QStringLiteral("\\\"");
            break;
        case u'\\':
            json += QStringLiteral("\\\\");
            break;
        case u'\n':
            json += QStringLiteral("\\n");
            break;
        case u'\r':
            json += QStringLiteral("\\r");
            break;
        case u'\t':
            json += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                json += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
            else
                json += c;
        }
    }
    return json + u'"';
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
