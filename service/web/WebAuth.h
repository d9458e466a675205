// The web page's security policy: the login (the password's hash:
// service/PasswordHash.h), the sessions (a random id in a cookie, a CSRF
// token each), the limit on failed logins from one address, and without a
// password the Host check (this machine's own names only). Safe from any
// thread: the web server's connection threads use it.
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

private:
    QByteArray SessionCookieHeader(const QByteArray& id) const;

    WebSessions sessions_;
    const QByteArray passwordHash_;
    const bool secure_;
    std::mutex verifyMutex_; // one password hash at a time: each takes 19 MiB
};
