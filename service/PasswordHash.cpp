/*
 * Makes and checks argon2id password hashes, and runs the prompt that makes one for the
 * configuration. HashPasswordCommand reads the password with ReadSecretLine and hands it to
 * HashPassword, which takes its salt from RandomBytes and returns one text with the costs, the
 * salt and the hash. VerifyPassword needs only that text and a password. Failures come back as an
 * empty value, false or an exit status, so callers have to test for them.
 */
#include "service/PasswordHash.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <argon2.h>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "service/Log.h"

QByteArray RandomBytes(std::size_t count)
{
    QByteArray bytes(qsizetype(count), '\0');
    std::size_t done = 0;
    while (done < count) {
        // getrandom may give fewer bytes than asked, or be interrupted by a signal, so the loop
        // asks for the rest. Another failure drops what was filled: the caller gets all the bytes
        // or an empty array.
        const ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        done += std::size_t(n);
    }
    return bytes;
}

QByteArray HashPassword(const QByteArray& password, QString& why)
{
    const QByteArray salt = RandomBytes(PasswordSaltBytes);
    if (salt.isEmpty()) {
        why = QStringLiteral("no random bytes for the salt");
        return {};
    }
    const std::size_t length = argon2_encodedlen(PasswordHashPasses, PasswordHashMemoryKiB, PasswordHashLanes,
                                                 PasswordSaltBytes, PasswordHashBytes, Argon2_id);
    std::vector<char> encoded(length + 1, '\0');
    const int result = argon2id_hash_encoded(PasswordHashPasses, PasswordHashMemoryKiB, PasswordHashLanes,
                                             password.constData(), std::size_t(password.size()), salt.constData(),
                                             std::size_t(salt.size()), PasswordHashBytes, encoded.data(), encoded.size());
    if (result != ARGON2_OK) {
        why = QString::fromUtf8(argon2_error_message(result));
        return {};
    }
    return QByteArray(encoded.data());
}

bool IsPasswordHash(const QString& encoded)
{
    // Checks the form alone: no cost is held against a limit. New hashes pass: 16 bytes of salt
    // are 22 characters of unpadded base64 (at least 11 asked), 32 bytes of hash are 43 (at least
    // 16).
    static const QRegularExpression form(QStringLiteral(
        R"(^\$argon2id\$v=19\$m=[0-9]{1,10},t=[0-9]{1,10},p=[0-9]{1,3}\$[A-Za-z0-9+/]{11,}\$[A-Za-z0-9+/]{16,}$)"));
    return form.match(encoded).hasMatch();
}

bool VerifyPassword(const QByteArray& encoded, const QByteArray& password)
{
    // The costs and the salt come out of the encoded text. One that cannot be decoded gives false,
    // as a wrong password does.
    return argon2id_verify(encoded.constData(), password.constData(), std::size_t(password.size())) == ARGON2_OK;
}

bool SameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differing bits of all bytes; leaving the loop at the first difference would
    // make the time depend on its place.
    unsigned char differ = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

namespace {

// One line of standard input, without its line end; echo off on a
// terminal.
std::optional<std::string> ReadSecretLine(const char* prompt, bool terminal)
{
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // End of input with nothing read is nullopt, while an empty line is "". A last line without a
    // line end still counts.
    if (!read && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

int HashPasswordCommand()
{
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    const std::optional<std::string> first = ReadSecretLine("Password: ", terminal);
    if (!first || first->empty()) {
        LogError(QStringLiteral("no password given: an empty password is refused"));
        return 2;
    }
    if (terminal) {
        const std::optional<std::string> second = ReadSecretLine("Again: ", terminal);
        if (!second || *second != *first) {
            LogError(QStringLiteral("the two passwords differ; nothing was made"));
            return 2;
        }
    }
    QString why;
    const QByteArray hash = HashPassword(QByteArray::fromStdString(*first), why);
    if (hash.isEmpty()) {
        LogError(QStringLiteral("cannot hash the password: ") + why);
        return 1;
    }
    std::fputs(hash.constData(), stdout);
    std::fputs("\n", stdout);
    return 0;
}
