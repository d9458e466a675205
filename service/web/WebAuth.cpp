#include "service/web/WebAuth.h"

#include <QCryptographicHash>

#include "service/PasswordHash.h"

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
