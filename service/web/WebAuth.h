// The web page's security policy: the login (the password's hash:
// service/PasswordHash.h), the sessions (a random id in a cookie, a CSRF
// token each), the limit on failed logins (per address group and in all),
// and without a password the Host check (this machine's own names only).
// Safe from any thread: the web server's connection threads use it.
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

#include "service/PasswordHash.h"
#include "service/web/WebServer.h"

// How long a session lives unused, how many there may be (the oldest used
// goes first), how many failed logins an address (its group: LoginGroup)
// may make in a minute, and how many all addresses together.
constexpr std::chrono::seconds SessionIdleLimit{7 * 24 * 3600};
constexpr int MaxSessions = 64;
constexpr int MaxFailedLogins = 5;
constexpr int MaxFailedLoginsInAll = 30;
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

    // Whether this session is still there (not logged out, not expired),
    // its idle time left as it is.
    bool Alive(const QByteArray& id);

    // The failed logins of an address count with those of its group:
    // this machine's own addresses (127.0.0.0/8, ::1) are one, an IPv6
    // address counts with its /64 (one network's), an IPv4 address mapped
    // into IPv6 as that IPv4 address, any other IPv4 address alone.
    static std::string LoginGroup(const std::string& address);

    // A login's turn to check a password. A check counts as a failure from
    // the moment it is allowed (so that many at once cannot all be
    // checked), and stops counting if the password was right.
    struct LoginTurn {
        int wait = 0; // seconds until this address may try again; 0: the turn is taken
        std::string group;
        Clock::time_point at;
    };
    // Seconds until this address may try to log in again; 0: now.
    int LoginWait(const std::string& address);
    // The turn to check a password, or the wait: 5 failures in the last
    // minute from the address's group, or 30 from all.
    LoginTurn TakeLoginTurn(const std::string& address);
    // The password was right: the group's failures are forgotten and the
    // turn is given back.
    void LoginSucceeded(const LoginTurn& turn);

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
    int WaitFor(const std::string& group, Clock::time_point now) const;

    std::mutex mutex_;
    QHash<QByteArray, Entry> sessions_;
    // The failed (or unfinished) password checks of the last minute, of
    // each group and of all, oldest first.
    std::map<std::string, std::deque<Clock::time_point>> failures_;
    std::deque<Clock::time_point> allFailures_;
};

// The policy the API's routes ask: who is logged in, whether a request
// may go on, and the answers of /api/session, /api/login and /api/logout.
class WebAuth {
public:
    // passwordHash empty: no password, the page is this machine's alone.
    // secure: the cookie is sent over TLS only.
    WebAuth(const QByteArray& passwordHash, bool secure);

    bool PasswordRequired() const { return !passwordHash_.isEmpty(); }

    // Without a password, why a request for another host name than this
    // machine's own gets nothing (DNS rebinding); empty when it may go on.
    QString HostRefusal(const WebRequest& request) const;
    // The request's session (its cookie's), if any.
    std::optional<WebSessions::Session> SessionOf(const WebRequest& request);
    // Whether the request carries the session's CSRF token (X-CSRF-Token).
    static bool CsrfMatches(const WebSessions::Session& session, const WebRequest& request);

    // The answers: whether logged in (without a password, a session is
    // opened), a login with {"password": TEXT}, a logout.
    WebReply SessionReply(const std::optional<WebSessions::Session>& session);
    WebReply Login(const WebRequest& request);
    WebReply Logout(const WebSessions::Session& session);
    // Whether the session with this id is still there (for its event
    // streams: they end when it does).
    bool SessionAlive(const QByteArray& id) { return sessions_.Alive(id); }

private:
    QByteArray SessionCookieHeader(const QByteArray& id) const;
    // 200 with a new session's CSRF token and its cookie.
    WebReply OpenedReply();

    WebSessions sessions_;
    const QByteArray passwordHash_;
    const bool secure_;
    std::mutex verifyMutex_; // one password hash at a time: each takes 19 MiB
};
