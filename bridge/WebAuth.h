// The web page's login: the password's hash (argon2id, libargon2), the
// sessions (a random id in a cookie, a CSRF token each), and the limit on
// failed logins from one address. Safe from any thread: the web server's
// connection threads use it.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

// How long a session lives unused, how many there may be (the oldest used
// goes first), and how many failed logins an address may make in a minute.
constexpr std::chrono::seconds SessionIdleLimit{7 * 24 * 3600};
constexpr int MaxSessions = 64;
constexpr int MaxFailedLogins = 5;
constexpr std::chrono::seconds FailedLoginWindow{60};
constexpr std::size_t MaxFailingAddresses = 4096;

class WebSessions {
public:
    using Clock = std::chrono::steady_clock;

    struct Session {
        QByteArray id;   // hex, for the cookie
        QByteArray csrf; // hex
    };

    // A new session.
    Session Open();
    // The session with this id (the cookie's), its idle time restarted;
    // nothing when there is none or it has expired.
    std::optional<Session> Find(const QByteArray& id);
    // Whether token is the session's CSRF token.
    bool CsrfMatches(const QByteArray& id, const QByteArray& token);
    void Close(const QByteArray& id);
    int Count();

    // Seconds until this address may try to log in again; 0: now.
    int LoginWait(const std::string& address);
    void LoginFailed(const std::string& address);
    void LoginSucceeded(const std::string& address);

private:
    struct Entry {
        QByteArray csrf;
        Clock::time_point used;
    };
    // Sessions are found by a digest of their id: no lookup takes a time
    // that tells something about a real id.
    static QByteArray Key(const QByteArray& id);
    void Expire(Clock::time_point now);
    void ForgetOldFailures(Clock::time_point now);

    std::mutex mutex_;
    QHash<QByteArray, Entry> sessions_;
    std::map<std::string, std::deque<Clock::time_point>> failures_;
};
