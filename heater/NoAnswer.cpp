/*
 * Turns the line's counts into one sentence on why a command failed. The branches run from the
 * most telling evidence to none at all: a late answer to this command, clean answers to another,
 * damaged data, silence. Each sets the plain words and the details, and the last statement joins
 * them with the command, code and tries.
 */
#include "heater/NoAnswer.h"

#include <QStringList>

#include "heater/JsonObject.h"
#include "protocol/Commands.h"

namespace {

QString CodeName(std::uint8_t code)
{
    const std::string_view name = CommandName(code);
    // A code without a name is shown by its number, as in "code 200".
    return name.empty() ? QStringLiteral("code %1").arg(code) : Utf8(name);
}

// "1 answer", "3 answers".
QString Count(std::size_t n, const QString& one, const QString& many)
{
    return QString::number(n) + u' ' + (n == 1 ? one : many);
}

} // namespace

QString NoAnswerText(std::string_view command, std::uint8_t code, int tries, const LineCounts& line)
{
    QString what;
    QStringList seen;
    QString advice;
    // One late answer is enough to choose this branch, even if damaged blocks or answers to other
    // commands came too; those are then not mentioned.
    if (line.ownCode > 0) {
        what = QStringLiteral("the heater answered too late");
        seen << Count(line.ownCode, QStringLiteral("answer"), QStringLiteral("answers"))
                + QStringLiteral(" after the 300 ms limit");
    } else if (line.otherCode > 0 && line.Damaged() == 0) {
        what = QStringLiteral("the heater answered another command");
        // The count covers answers to all other commands, but only the last one's code is named.
        seen << Count(line.otherCode, QStringLiteral("answer"), QStringLiteral("answers")) + QStringLiteral(" to ")
                + CodeName(line.lastOtherCode) + QStringLiteral(" instead");
    } else if (line.bytes > 0) {
        what = QStringLiteral("the heater's answers came back damaged");
        // Several details can apply at once: 2 bad checksums and 1 answer to ReadVoltage give "2
        // with a bad checksum, 1 answer to ReadVoltage".
        if (line.badChecksum > 0)
            seen << Count(line.badChecksum, QStringLiteral("with a bad checksum"), QStringLiteral("with a bad checksum"));
        if (line.wrongLength > 0)
            seen << Count(line.wrongLength, QStringLiteral("of the wrong length"), QStringLiteral("of the wrong length"));
        if (line.notAReply > 0)
            seen << Count(line.notAReply, QStringLiteral("not shaped as an answer"),
                          QStringLiteral("not shaped as an answer"));
        if (line.otherCode > 0)
            seen << Count(line.otherCode, QStringLiteral("answer"), QStringLiteral("answers")) + QStringLiteral(" to ")
                    + CodeName(line.lastOtherCode);
        // Bytes came but no block was ever completed, so none of the counts above can explain
        // them.
        if (line.blocks == 0)
            seen << Count(line.bytes, QStringLiteral("byte"), QStringLiteral("bytes"))
                    + QStringLiteral(" without an end of frame");
        advice = QStringLiteral("; check the wiring, interference and the line speed (9600 baud, 8N1)");
    } else {
        what = QStringLiteral("the heater did not answer");
        seen << QStringLiteral("no bytes received");
    }
    return Utf8(command) + QStringLiteral(": ") + what + QStringLiteral(" (") + CodeName(code)
        + QStringLiteral(", ") + Count(static_cast<std::size_t>(tries), QStringLiteral("try"), QStringLiteral("tries"))
        + QStringLiteral(", ") + seen.join(QStringLiteral(", ")) + u')' + advice;
}
