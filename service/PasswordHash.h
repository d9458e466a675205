// The web page's password: its argon2id hash (libargon2), made by
// kalvenord --hash-password and checked when the configuration is read and
// at each login.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// The cost of a new hash: 19 MiB of memory, 2 passes, 1 lane. About 0.09 s
// on a desktop core of 2020 and 0.2 to 0.4 s on a Raspberry Pi 4 (0.5 s on
// a Pi 3): slow enough against guessing, quick enough for a login, small
// enough for a board with 1 GiB. A hash keeps its own cost: one made with
// other parameters still verifies.
constexpr std::uint32_t PasswordHashPasses = 2;
constexpr std::uint32_t PasswordHashMemoryKiB = 19 * 1024;
constexpr std::uint32_t PasswordHashLanes = 1;
constexpr std::size_t PasswordSaltBytes = 16;
constexpr std::size_t PasswordHashBytes = 32;

// Bytes from the system's random source (getrandom); empty if it failed.
QByteArray RandomBytes(std::size_t count);
// The encoded $argon2id$v=19$m=...,t=...,p=...$SALT$HASH of the password,
// with a new random salt; empty with why when it cannot be made.
QByteArray HashPassword(const QByteArray& password, QString& why);
// Whether the text has the form of an argon2id hash.
bool IsPasswordHash(const QString& encoded);
// Whether the password is the one the hash was made from.
bool VerifyPassword(const QByteArray& encoded, const QByteArray& password);
// Equal bytes, compared in a time that does not tell where they differ.
bool SameBytes(const QByteArray& a, const QByteArray& b);

// kalvenord --hash-password: the password from standard input (on a
// terminal asked twice without echo), its hash on standard output. The
// exit status: 0, or 2 for an empty password or two that differ.
int HashPasswordCommand();
