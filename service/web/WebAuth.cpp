/*
 * Keeps the web sessions and the failed-login times in memory and builds the answers for the
 * session, login and logout requests. A login first looks at the wait for its address, then takes
 * a turn that counts as a failure before the password is hashed, and gives it back only when the
 * password was right. A session is then opened: its id leaves in a cookie, its CSRF token in the
 * JSON body, and later requests are matched against both. One mutex guards the sessions and both
 * failure lists; Expire, ForgetOldFailures and WaitFor expect their caller to hold it.
 */
#include "service/web/WebAuth.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <microhttpd.h>

#include "heater/JsonObject.h"
#include "service/Log.h"
#include "service/PasswordHash.h"
#include "service/WebOptions.h"

QByteArray WebSessions::Key(const QByteArray& id)
{
    // Open, Find, Close and Alive all go through this digest; a raw id would match nothing in
    // sessions_.
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256);
}

void WebSessions::Expire(Clock::time_point now)
{
    // The caller holds mutex_. erase returns the next entry, so the iterator is advanced only when
    // the entry stays.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->used > SessionIdleLimit ? sessions_.erase(it) : std::next(it);
}

WebSessions::Session WebSessions::Open()
{
    // 32 random bytes become 64 hex characters, the length Find insists on.
    const Session session{RandomBytes(32).toHex(), RandomBytes(32).toHex()};
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    Expire(now);
    // With 64 sessions one is dropped before the insert, so the table ends at 64 again. The hash
    // is unordered, so finding the least recently used entry takes a full scan.
    while (sessions_.size() >= MaxSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->used < oldest->used)
                oldest = it;
        sessions_.erase(oldest);
    }
    sessions_.insert(Key(session.id), Entry{session.csrf, now});
    return session;
}

std::optional<WebSessions::Session> WebSessions::Find(const QByteArray& id)
{
    // An id of another length cannot have come from Open, so it is turned down before the hash and
    // the lock.
    if (id.size() != 64)
        return std::nullopt;
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    const auto it = sessions_.find(Key(id));
    if (it == sessions_.end())
        return std::nullopt;
    if (now - it->used > SessionIdleLimit) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->used = now;
    // The id comes from the caller, since the table holds only its digest.
    return Session{id, it->csrf};
}

bool WebSessions::CsrfMatches(const QByteArray& id, const QByteArray& token)
{
    // Find restarts the idle time even when the token then turns out wrong.
    const std::optional<Session> session = Find(id);
    return session && SameBytes(session->csrf, token);
}

void WebSessions::Close(const QByteArray& id)
{
    const std::lock_guard lock(mutex_);
    sessions_.remove(Key(id));
}

int WebSessions::Count()
{
    const std::lock_guard lock(mutex_);
    // Sessions past the idle limit still count until Open or Find removes them.
    return int(sessions_.size());
}

bool WebSessions::Alive(const QByteArray& id)
{
    const std::lock_guard lock(mutex_);
    const auto it = sessions_.constFind(Key(id));
    // Exactly at the limit a session is still alive, as in Find and Expire; an expired entry is
    // left for them to remove.
    return it != sessions_.constEnd() && Clock::now() - it->used <= SessionIdleLimit;
}

std::string WebSessions::LoginGroup(const std::string& address)
{
    QHostAddress host(QString::fromStdString(address));
    // Text that is no address, such as "unknown", forms a group of its own.
    if (host.isNull())
        return address;
    bool mapped = false;
    const quint32 four = host.toIPv4Address(&mapped);
    if (mapped)
        host = QHostAddress(four);
    if (host.isLoopback())
        return "loopback";
    if (host.protocol() == QAbstractSocket::IPv4Protocol)
        return host.toString().toStdString();
    // Clearing the last 8 of the 16 bytes leaves the network: 2001:db8:1:2:3:4:5:6 gives
    // 2001:db8:1:2::/64.
    Q_IPV6ADDR six = host.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        six[i] = 0;
    return QHostAddress(six).toString().toStdString() + "/64";
}

void WebSessions::ForgetOldFailures(Clock::time_point now)
{
    // The times are in order, so the old ones are at the front. A group left empty is erased, so
    // TakeLoginTurn can call back() on each deque it finds.
    for (auto it = failures_.begin(); it != failures_.end();) {
        std::deque<Clock::time_point>& times = it->second;
        while (!times.empty() && now - times.front() >= FailedLoginWindow)
            times.pop_front();
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
    while (!allFailures_.empty() && now - allFailures_.front() >= FailedLoginWindow)
        allFailures_.pop_front();
}

int WebSessions::WaitFor(const std::string& group, Clock::time_point now) const
{
    // Until the oldest of the last failures counted is a minute old.
    Clock::duration left = Clock::duration::zero();
    const auto it = failures_.find(group);
    // Example: failures at 0, 10, 20, 30 and 40 s, now 45 s: the fifth last is 45 s old, so 15 s
    // are left. ForgetOldFailures must have run for the same now.
    if (it != failures_.end() && int(it->second.size()) >= MaxFailedLogins)
        left = FailedLoginWindow - (now - it->second[it->second.size() - MaxFailedLogins]);
    if (int(allFailures_.size()) >= MaxFailedLoginsInAll)
        left = std::max(left, FailedLoginWindow - (now - allFailures_[allFailures_.size() - MaxFailedLoginsInAll]));
    if (left <= Clock::duration::zero())
        return 0;
    // Rounded up, so that the window has really passed when the wait is over; 0 would mean no
    // wait.
    return std::max(1, int(std::chrono::ceil<std::chrono::seconds>(left).count()));
}

int WebSessions::LoginWait(const std::string& address)
{
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    ForgetOldFailures(now);
    // Only a look: nothing is recorded, so another login may still take the last turn before
    // TakeLoginTurn is called.
    return WaitFor(LoginGroup(address), now);
}

WebSessions::LoginTurn WebSessions::TakeLoginTurn(const std::string& address)
{
    LoginTurn turn;
    turn.group = LoginGroup(address);
    // The check and the record share one lock. Of six logins arriving together with no earlier
    // failures, five get a turn and the sixth a wait of about 60 s.
    const std::lock_guard lock(mutex_);
    turn.at = Clock::now();
    ForgetOldFailures(turn.at);
    turn.wait = WaitFor(turn.group, turn.at);
    if (turn.wait > 0)
        return turn;
    // The list is bounded (the limit in all keeps it short anyway): the
    // group that failed longest ago goes first.
    if (failures_.size() >= MaxFailingAddresses && !failures_.count(turn.group)) {
        auto oldest = failures_.begin();
        for (auto it = failures_.begin(); it != failures_.end(); ++it)
            if (it->second.back() < oldest->second.back())
                oldest = it;
        failures_.erase(oldest);
    }
    std::deque<Clock::time_point>& times = failures_[turn.group];
    times.push_back(turn.at);
    while (int(times.size()) > MaxFailedLogins)
        times.pop_front();
    allFailures_.push_back(turn.at);
    return turn;
}

void WebSessions::LoginSucceeded(const LoginTurn& turn)
{
    const std::lock_guard lock(mutex_);
    // The whole group starts again from zero, but only this turn leaves the list of all: after
    // three wrong tries and a right one, that list keeps three.
    failures_.erase(turn.group);
    if (const auto it = std::find(allFailures_.begin(), allFailures_.end(), turn.at); it != allFailures_.end())
        allFailures_.erase(it);
}

namespace {

const char* const SessionCookie = "kalvenor_session";
constexpr int SessionCookieSeconds = int(SessionIdleLimit.count());

} // namespace

WebAuth::WebAuth(const QByteArray& passwordHash, bool secure) : passwordHash_(passwordHash), secure_(secure) {}

QByteArray WebAuth::SessionCookieHeader(const QByteArray& id) const
{
    // An empty id gives Max-Age=0, which makes the browser drop the cookie; otherwise it is 604800
    // seconds, seven days.
    QByteArray cookie = QByteArray(SessionCookie) + '=' + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age="
        + (id.isEmpty() ? QByteArray("0") : QByteArray::number(SessionCookieSeconds));
    if (secure_)
        cookie += "; Secure";
    return cookie;
}

QString WebAuth::HostRefusal(const WebRequest& request) const
{
    // Without a password the page is this machine's alone: a request for
    // another host name is a web site's that made its name point here (DNS
    // rebinding), and gets nothing. So does a Host that is not plainly one
    // of this machine's names, or more than one Host.
    if (PasswordRequired())
        return {};
    const QString refusal = QStringLiteral("without a password the page answers only for this machine's own names"
                                           " (localhost, 127.0.0.1, [::1]), not '%1'");
    if (request.HeaderCount(MHD_HTTP_HEADER_HOST) > 1)
        return refusal.arg(QStringLiteral("more than one Host"));
    const char* hostHeader = request.Header(MHD_HTTP_HEADER_HOST);
    const QString given = hostHeader ? QString::fromUtf8(hostHeader) : QString();
    QString host, port;
    // Brackets and a colon in the host must come together: [::1]:8080 has both and localhost
    // neither, while [localhost] is refused.
    if (SplitHostPort(given, host, port) && IsLoopbackHost(host) && (given.startsWith(u'[') == host.contains(u':')))
        return {};
    return refusal.arg(LogSafe(given, 64));
}

std::optional<WebSessions::Session> WebAuth::SessionOf(const WebRequest& request)
{
    const char* cookie = request.Cookie(SessionCookie);
    const QByteArray id = cookie ? QByteArray(cookie) : QByteArray();
    return id.isEmpty() ? std::nullopt : sessions_.Find(id);
}

bool WebAuth::CsrfMatches(const WebSessions::Session& session, const WebRequest& request)
{
    const char* token = request.Header("X-CSRF-Token");
    return token && SameBytes(session.csrf, QByteArray(token));
}

WebReply WebAuth::SessionReply(const std::optional<WebSessions::Session>& session)
{
    const bool passwordRequired = PasswordRequired();
    if (session)
        return JsonReply(MHD_HTTP_OK, JsonObject()
                                          .Add("authenticated", true)
                                          .Add("password_required", passwordRequired)
                                          .Add("csrf", QString::fromLatin1(session->csrf))
                                          .Text()
                                          .toUtf8());
    // A session is opened even without a password, so that the page has a CSRF token to send back.
    if (!passwordRequired) {
        const WebSessions::Session opened = sessions_.Open();
        WebReply reply = JsonReply(MHD_HTTP_OK, JsonObject()
                                                    .Add("authenticated", true)
                                                    .Add("password_required", false)
                                                    .Add("csrf", QString::fromLatin1(opened.csrf))
                                                    .Text()
                                                    .toUtf8());
        reply.headers.emplace_back("Set-Cookie", SessionCookieHeader(opened.id));
        return reply;
    }
    return JsonReply(MHD_HTTP_OK, JsonObject()
                                      .Add("authenticated", false)
                                      .Add("password_required", true)
                                      .AddNull("csrf")
                                      .Text()
                                      .toUtf8());
}

WebReply WebAuth::Login(const WebRequest& request)
{
    const std::string& address = request.address;
    const QString shown = QString::fromStdString(address);
    const auto tooMany = [](int wait) {
        WebReply reply = ErrorReply(MHD_HTTP_TOO_MANY_REQUESTS,
                                    QStringLiteral("too many failed logins; try again in %1 s").arg(wait));
        reply.headers.emplace_back("Retry-After", QByteArray::number(wait));
        return reply;
    };
    // This early look spares the parsing; the turn taken below decides again.
    if (const int wait = sessions_.LoginWait(address); wait > 0)
        return tooMany(wait);
    // Broken JSON yields an empty object, so it ends in the same 400 as a missing password.
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (!password.isString())
        return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("a login takes {\"password\": TEXT}"));
    // Without a password there is none to check: the page is this
    // machine's alone.
    if (!passwordHash_.isEmpty()) {
        // The turn is taken before the hash: logins at once from one
        // address get no more checks than one after another.
        const WebSessions::LoginTurn turn = sessions_.TakeLoginTurn(address);
        if (turn.wait > 0)
            return tooMany(turn.wait);
        bool right = false;
        {
            // One hash at a time: each takes its memory and a core.
            const std::lock_guard lock(verifyMutex_);
            right = VerifyPassword(passwordHash_, password.toString().toUtf8());
        }
        // The turn stays in the lists and so becomes the failure that is counted.
        if (!right) {
            LogWarning(QStringLiteral("web login with a wrong password from %1").arg(shown));
            return ErrorReply(MHD_HTTP_UNAUTHORIZED, QStringLiteral("wrong password"));
        }
        sessions_.LoginSucceeded(turn);
    }
    LogVerbose(QStringLiteral("web login from %1").arg(shown));
    return OpenedReply();
}

WebReply WebAuth::OpenedReply()
{
    const WebSessions::Session opened = sessions_.Open();
    WebReply reply = JsonReply(
        MHD_HTTP_OK,
        JsonObject().Add("authenticated", true).Add("csrf", QString::fromLatin1(opened.csrf)).Text().toUtf8());
    reply.headers.emplace_back("Set-Cookie", SessionCookieHeader(opened.id));
    return reply;
}

WebReply WebAuth::Logout(const WebSessions::Session& session)
{
    sessions_.Close(session.id);
    WebReply reply = JsonReply(MHD_HTTP_OK, JsonObject().Add("authenticated", false).Text().toUtf8());
    reply.headers.emplace_back("Set-Cookie", SessionCookieHeader({}));
    return reply;
}
