#include "service/web/WebAuth.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <microhttpd.h>

#include "heater/JsonObject.h"
#include "service/Log.h"
#include "service/PasswordHash.h"
#include "service/WebOptions.h"

QByteArray WebSessions::Key(const QByteArray& id)
{
    return QCryptographicHash::hash(id, QCryptographicHash::Sha256);
}

void WebSessions::Expire(Clock::time_point now)
{
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->used > SessionIdleLimit ? sessions_.erase(it) : std::next(it);
}

WebSessions::Session WebSessions::Open()
{
    const Session session{RandomBytes(32).toHex(), RandomBytes(32).toHex()};
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    Expire(now);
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
    return Session{id, it->csrf};
}

bool WebSessions::CsrfMatches(const QByteArray& id, const QByteArray& token)
{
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
    return int(sessions_.size());
}

void WebSessions::ForgetOldFailures(Clock::time_point now)
{
    for (auto it = failures_.begin(); it != failures_.end();) {
        std::deque<Clock::time_point>& times = it->second;
        while (!times.empty() && now - times.front() >= FailedLoginWindow)
            times.pop_front();
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
}

int WebSessions::LoginWait(const std::string& address)
{
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    ForgetOldFailures(now);
    const auto it = failures_.find(address);
    if (it == failures_.end() || int(it->second.size()) < MaxFailedLogins)
        return 0;
    // Until the oldest of the last failures is a minute old.
    const auto left = FailedLoginWindow - (now - it->second[it->second.size() - MaxFailedLogins]);
    return std::max(1, int(std::chrono::ceil<std::chrono::seconds>(left).count()));
}

void WebSessions::LoginFailed(const std::string& address)
{
    const std::lock_guard lock(mutex_);
    // Addresses are many (IPv6): the list is bounded.
    if (failures_.size() >= MaxFailingAddresses && !failures_.count(address)) {
        ForgetOldFailures(Clock::now());
        if (failures_.size() >= MaxFailingAddresses)
            failures_.erase(failures_.begin());
    }
    std::deque<Clock::time_point>& times = failures_[address];
    times.push_back(Clock::now());
    while (int(times.size()) > MaxFailedLogins)
        times.pop_front();
}

void WebSessions::LoginSucceeded(const std::string& address)
{
    const std::lock_guard lock(mutex_);
    failures_.erase(address);
}

namespace {

const char* const SessionCookie = "kalvenor_session";
constexpr int SessionCookieSeconds = int(SessionIdleLimit.count());

} // namespace

WebAuth::WebAuth(const QByteArray& passwordHash, bool secure) : passwordHash_(passwordHash), secure_(secure) {}

QByteArray WebAuth::SessionCookieHeader(const QByteArray& id) const
{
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
    // rebinding), and gets nothing.
    if (PasswordRequired())
        return {};
    const char* hostHeader = request.Header(MHD_HTTP_HEADER_HOST);
    QString host = hostHeader ? QString::fromUtf8(hostHeader) : QString();
    if (host.startsWith(u'['))
        host = host.mid(1, host.indexOf(u']') - 1);
    else if (host.count(u':') == 1)
        host = host.section(u':', 0, 0);
    if (IsLoopbackHost(host))
        return {};
    return QStringLiteral("without a password the page answers only for this machine's own names"
                          " (localhost, 127.0.0.1, [::1]), not '%1'")
        .arg(LogSafe(host, 64));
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
    if (const int wait = sessions_.LoginWait(address); wait > 0) {
        WebReply reply = ErrorReply(MHD_HTTP_TOO_MANY_REQUESTS,
                                    QStringLiteral("too many failed logins; try again in %1 s").arg(wait));
        reply.headers.emplace_back("Retry-After", QByteArray::number(wait));
        return reply;
    }
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QJsonValue password = body.value(QStringLiteral("password"));
    if (!password.isString())
        return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("a login takes {\"password\": TEXT}"));
    bool right = passwordHash_.isEmpty();
    if (!right) {
        // One hash at a time: each takes its memory and a core.
        const std::lock_guard lock(verifyMutex_);
        right = VerifyPassword(passwordHash_, password.toString().toUtf8());
    }
    if (!right) {
        sessions_.LoginFailed(address);
        LogWarning(QStringLiteral("web login with a wrong password from %1").arg(shown));
        return ErrorReply(MHD_HTTP_UNAUTHORIZED, QStringLiteral("wrong password"));
    }
    sessions_.LoginSucceeded(address);
    LogVerbose(QStringLiteral("web login from %1").arg(shown));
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
