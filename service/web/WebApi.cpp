/*
 * Answers one web request at a time from a connection's thread: Answer picks a page file or a
 * route, runs the checks in a fixed order and calls the route's handler. Handlers that touch the
 * heater service pass a piece of work to OnMainThread, which queues it on the event loop and
 * blocks until a reply is given or Stop gives one. The page's files are kept without a lock, so
 * LoadPage has to finish before the first Answer. The stopping flag and the set of waiting
 * requests are shared between threads and guarded by mutex_.
 */
#include "service/web/WebApi.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <microhttpd.h>

#include "heater/HeaterCommands.h"
#include "heater/JsonObject.h"
#include "heater/Readings.h"
#include "kalvenor/Version.h"
#include "protocol/Settings.h"
#include "service/HeaterService.h"
#include "service/Log.h"
#include "service/ServiceRequests.h"
#include "service/web/WebStreams.h"

namespace {

// The type a page file is served with, by its name's ending.
QByteArray TypeOf(const QString& name)
{
    // Only the part after the last dot counts, in lower case: "app.min.JS" gives "js". A name
    // without a known ending falls through to the plain byte type at the end.
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == u"html")
        return "text/html; charset=utf-8";
    if (suffix == u"js" || suffix == u"mjs")
        return "text/javascript; charset=utf-8";
    if (suffix == u"css")
        return "text/css; charset=utf-8";
    if (suffix == u"svg")
        return "image/svg+xml";
    if (suffix == u"txt")
        return "text/plain; charset=utf-8";
    if (suffix == u"json")
        return "application/json; charset=utf-8";
    if (suffix == u"png")
        return "image/png";
    if (suffix == u"ico")
        return "image/x-icon";
    if (suffix == u"woff2")
        return "font/woff2";
    return "application/octet-stream";
}

// The socket's exit status as an HTTP status.
int StatusOfExit(int exit)
{
    // ExitRefused becomes 409 and ExitNoAnswer 504, for example. A status without a case of its
    // own becomes 500, so a new one needs a case here to be told apart.
    switch (exit) {
    case ExitDone:
        return MHD_HTTP_OK;
    case ExitUsage:
        return MHD_HTTP_BAD_REQUEST;
    case ExitRefused:
        return MHD_HTTP_CONFLICT;
    case ExitPortUnusable:
        return MHD_HTTP_SERVICE_UNAVAILABLE;
    case ExitNoAnswer:
        return MHD_HTTP_GATEWAY_TIMEOUT;
    default:
        return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
}

// Makes a readable label from the setting's name: what follows the first hyphen is the stage, and
// a space goes in after "burning". A name of the form "x-burning2" gives "burning2", then "burning
// 2", behind the prefix for its kind.
QString SettingLabel(const SettingInfo& setting)
{
    const QString name = Utf8(setting.name);
    QString stage = name.section(u'-', 1);
    stage.replace(QStringLiteral("burning"), QStringLiteral("burning "));
    switch (setting.kind) {
    case SettingKind::FuelPeriod:
        return QStringLiteral("Fuel pump, ") + stage;
    case SettingKind::TurbineLevel:
        return QStringLiteral("Turbine, ") + stage;
    case SettingKind::RunTime:
        return QStringLiteral("Run time");
    }
    // Reached only by a kind the switch doesn't handle; the raw name then serves as the label.
    return name;
}

// HEAD has no value of its own, as Answer lets it through wherever a Get route matches.
enum class Method { Get, Post };

} // namespace

// A route with csrf set must have login set too: Answer dereferences the session for the CSRF
// check and relies on the login check having turned away requests without one.
struct WebApi::Route {
    Method method;
    const char* path;
    bool login; // takes a session
    bool csrf;  // and its CSRF token
    Reply (WebApi::*handler)(const WebRequest&, const Session&);
};

// Each path stands here once, so a path has a single method and a request with the other one gets
// 405 instead of 404. Login asks for no session, since it is the request that obtains one.
const WebApi::Route WebApi::Routes[] = {
    {Method::Get, "/api/session", false, false, &WebApi::GetSession},
    {Method::Post, "/api/login", false, false, &WebApi::PostLogin},
    {Method::Post, "/api/logout", true, true, &WebApi::PostLogout},
    {Method::Get, "/api/events", true, false, &WebApi::GetEvents},
    {Method::Get, "/api/state", true, false, &WebApi::GetState},
    {Method::Get, "/api/meta", true, false, &WebApi::GetMeta},
    {Method::Post, "/api/command", true, true, &WebApi::PostCommand},
    {Method::Get, "/api/history", true, false, &WebApi::GetHistory},
};

// The meeting point of a blocked connection thread and the main thread. It is held by shared_ptr
// in the waiting thread, in the queued call and in waiting_, so whichever finishes last frees it.
struct WebApi::Waiting {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Reply> reply;

    // The first reply wins and later ones are dropped. That settles the case where Stop has given
    // its 503 and the queued work still answers afterwards.
    void Give(Reply given)
    {
        const std::lock_guard lock(mutex);
        if (reply)
            return;
        reply = std::move(given);
        done.notify_all();
    }
};

WebApi::WebApi(HeaterService& service, ServiceRequests& requests, WebAuth& auth, WebStreams& streams,
               const ::History* history, QObject* parent)
    : QObject(parent), service_(service), requests_(requests), auth_(auth), streams_(streams), history_(history)
{
}

void WebApi::LoadPage()
{
    // The page's files, read once: the connections' threads only look them up.
    const QDir folder(QStringLiteral(":/web"));
    // Lists the files of this one folder without going into subfolders, so no key in files_
    // contains a slash.
    for (const QString& name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            files_.insert(name, {file.readAll(), TypeOf(name)});
    }
}

// A second call returns at once. It doesn't wait for the connections' threads to leave
// OnMainThread; it only wakes them.
void WebApi::Stop()
{
    std::set<std::shared_ptr<Waiting>> waiting;
    {
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        // Copied so that the replies are given without mutex_ held. The woken threads erase
        // themselves from waiting_, which would upset a loop running over the set itself.
        waiting = waiting_;
    }
    for (const auto& w : waiting)
        w->Give(ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the service is stopping")));
}

// Must not be called on the main thread: it would block the event loop that has to run the work,
// and the wait would last. The work has to call its reply function at some point, then or later,
// or the connection's thread stays here until Stop.
WebApi::Reply WebApi::OnMainThread(std::function<void(std::function<void(Reply)>)> work)
{
    const auto waiting = std::make_shared<Waiting>();
    {
        // The check and the insert share one lock, so a request either sees stopping_ or is in the
        // set when Stop copies it. Between two separate locks, a request could slip in and miss
        // its 503.
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the service is stopping"));
        waiting_.insert(waiting);
    }
    QMetaObject::invokeMethod(
        this, [waiting, work = std::move(work)] { work([waiting](Reply reply) { waiting->Give(std::move(reply)); }); },
        Qt::QueuedConnection);
    Reply reply;
    {
        std::unique_lock lock(waiting->mutex);
        // The condition is tested before sleeping, so a reply given before this line is reached
        // isn't lost, and a spurious wakeup goes back to waiting.
        waiting->done.wait(lock, [&] { return waiting->reply.has_value(); });
        // Moving the value out leaves the optional engaged, so a late Give still finds a reply
        // there and does nothing.
        reply = std::move(*waiting->reply);
    }
    const std::lock_guard lock(mutex_);
    waiting_.erase(waiting);
    return reply;
}

// The checks run from the cheapest to the most specific: path (404), method (405), size, host
// (403), session (401), CSRF token (403), content type (415). Later steps rely on earlier ones, so
// keep the order.
WebApi::Reply WebApi::Answer(const WebRequest& exchange)
{
    const QString path = QString::fromUtf8(exchange.path);
    const bool get = exchange.method == MHD_HTTP_METHOD_GET || exchange.method == MHD_HTTP_METHOD_HEAD;
    const bool post = exchange.method == MHD_HTTP_METHOD_POST;
    const auto notFound = [&] {
        return ErrorReply(MHD_HTTP_NOT_FOUND, QStringLiteral("no such page: %1").arg(LogSafe(path, 100)));
    };
    const auto notAllowed = [&](bool isGet) {
        Reply reply = ErrorReply(MHD_HTTP_METHOD_NOT_ALLOWED,
                                 QStringLiteral("%1 takes %2, not %3")
                                     .arg(LogSafe(path, 100), isGet ? QStringLiteral("GET") : QStringLiteral("POST"),
                                          LogSafe(QString::fromUtf8(exchange.method), 20)));
        reply.headers.emplace_back("Allow", isGet ? "GET, HEAD" : "POST");
        return reply;
    };

    // The slash at the end is part of the test: "/api" alone is looked up as a page file named
    // "api". Page files are answered before the session checks, so a browser can load the page
    // before it has logged in.
    if (!path.startsWith(QStringLiteral("/api/"))) {
        const QString name = path == u"/" ? QStringLiteral("index.html") : path.mid(1);
        const auto file = files_.constFind(name);
        // The name is only looked up in files_, and no path from a request reaches the file
        // system. "/app.js" looks for "app.js", while "/css/app.js" is refused for its slash.
        if (name.contains(u'/') || file == files_.constEnd())
            return notFound();
        if (!get)
            return notAllowed(true);
        if (exchange.tooBig)
            return TooBig();
        Reply reply;
        reply.body = file->first;
        reply.type = file->second;
        reply.api = false;
        return reply;
    }
    const Route* route = nullptr;
    for (const Route& r : Routes)
        if (path == QLatin1String(r.path))
            route = &r;
    if (!route)
        return notFound();
    if (route->method == Method::Get ? !get : !post)
        return notAllowed(route->method == Method::Get);
    if (exchange.tooBig)
        return TooBig();

    if (const QString refusal = auth_.HostRefusal(exchange); !refusal.isEmpty())
        return ErrorReply(MHD_HTTP_FORBIDDEN, refusal);
    // Looked up for open routes as well, because GetSession answers with it whether or not there
    // is a session.
    const Session session = auth_.SessionOf(exchange);
    if (route->login && !session)
        return ErrorReply(MHD_HTTP_UNAUTHORIZED, QStringLiteral("log in first"));
    if (route->csrf && !WebAuth::CsrfMatches(*session, exchange))
        return ErrorReply(MHD_HTTP_FORBIDDEN, QStringLiteral("missing or wrong CSRF token"));
    if (route->method == Method::Post) {
        const char* type = exchange.Header(MHD_HTTP_HEADER_CONTENT_TYPE);
        // Parameters after the semicolon and the letter case don't matter: "Application/JSON;
        // charset=utf-8" is compared as "application/json". A missing header gives an empty type
        // and so 415, for login and logout too.
        const QByteArray mime = type ? QByteArray(type).split(';').first().trimmed().toLower() : QByteArray();
        if (mime != "application/json")
            return ErrorReply(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, QStringLiteral("a POST takes Content-Type: application/json"));
    }
    return (this->*route->handler)(exchange, session);
}

WebApi::Reply WebApi::GetSession(const WebRequest&, const Session& session)
{
    return auth_.SessionReply(session);
}

WebApi::Reply WebApi::PostLogin(const WebRequest& request, const Session&)
{
    return auth_.Login(request);
}

WebApi::Reply WebApi::PostLogout(const WebRequest&, const Session& session)
{
    Reply reply = auth_.Logout(*session);
    // The session is still readable after Logout because it is Answer's own copy. Ending the
    // streams second means that none can be opened for a live session between the two calls.
    streams_.EndSession(session->id);
    return reply;
}

WebApi::Reply WebApi::GetEvents(const WebRequest& request, const Session& session)
{
    // A copy for the lambda, which is handed to the stream and may be called after this request's
    // session object is gone.
    const QByteArray id = session->id;
    return streams_.Open(request.address, id, [this, id] { return auth_.SessionAlive(id); });
}

WebApi::Reply WebApi::GetState(const WebRequest&, const Session&)
{
    return OnMainThread([this](auto reply) { reply(JsonReply(MHD_HTTP_OK, requests_.StateLine(false))); });
}

WebApi::Reply WebApi::GetMeta(const WebRequest&, const Session&)
{
    return OnMainThread([this](auto reply) { reply(Meta()); });
}

WebApi::Reply WebApi::GetHistory(const WebRequest& request, const Session&)
{
    // A missing argument and an empty one look the same to History, which tests with isEmpty.
    const auto argument = [&](const char* key) {
        const char* value = request.Argument(key);
        return value ? QString::fromUtf8(value) : QString();
    };
    const QString range = argument("range"), from = argument("from"), to = argument("to");
    // On this thread: the history reads on a connection of its own, and
    // a month's query (some 60 ms) must not hold up the heater's poll.
    return History(range, from, to);
}

WebApi::Reply WebApi::PostCommand(const WebRequest& exchange, const Session&)
{
    // Copied, not referenced: when Stop answers 503, this thread returns and the request may be
    // gone while the queued work still waits to run.
    const QByteArray body = exchange.body;
    const std::string address = exchange.address;
    return OnMainThread([this, body, address](auto reply) { Command(body, address, std::move(reply)); });
}

// Tells the page what it needs to build its controls: the settings with their limits, the names,
// the thermostat's range and which optional parts are present.
WebApi::Reply WebApi::Meta() const
{
    QJsonArray settings;
    for (const SettingInfo& s : SettingTable) {
        QJsonObject setting{{QStringLiteral("name"), Utf8(s.name)},
                            {QStringLiteral("label"), SettingLabel(s)},
                            {QStringLiteral("min"), s.min},
                            {QStringLiteral("max"), s.max}};
        // The fields differ by kind: step_ms comes only with a fuel period and constantly_above
        // only with the run time, so a reader has to look at kind first.
        switch (s.kind) {
        case SettingKind::FuelPeriod:
            setting.insert(QStringLiteral("kind"), QStringLiteral("fuel-period"));
            setting.insert(QStringLiteral("unit"), QStringLiteral("× %1 ms").arg(FuelPeriodStepMs));
            setting.insert(QStringLiteral("step_ms"), FuelPeriodStepMs);
            break;
        case SettingKind::TurbineLevel:
            setting.insert(QStringLiteral("kind"), QStringLiteral("turbine-level"));
            setting.insert(QStringLiteral("unit"), QString());
            break;
        case SettingKind::RunTime:
            setting.insert(QStringLiteral("kind"), QStringLiteral("run-time"));
            setting.insert(QStringLiteral("unit"), QStringLiteral("min"));
            setting.insert(QStringLiteral("constantly_above"), RunTimeConstantlyAbove);
            break;
        }
        settings.append(setting);
    }
    // Without the automation, the default configuration supplies the thermostat's range, so the
    // object is there in either case; "automation" below says which case it is.
    const ThermostatConfig thermostat =
        service_.Automatic() ? service_.Automatic()->Config().thermostat : ThermostatConfig{};
    QJsonArray modes;
    // The array's index is the mode's number, from 0 to 4.
    for (int mode = 0; mode <= 4; ++mode)
        modes.append(ModeName(std::uint8_t(mode)));
    const QJsonObject meta{
        {QStringLiteral("service"), QStringLiteral("kalvenord")},
        {QStringLiteral("version"), QStringLiteral(KALVENOR_VERSION)},
        {QStringLiteral("settings"), settings},
        {QStringLiteral("cabin_fan"),
         QJsonArray{Utf8(CabinFanSetting.constantlyName), Utf8(CabinFanSetting.above50Name)}},
        {QStringLiteral("modes"), modes},
        {QStringLiteral("thermostat"),
         QJsonObject{{QStringLiteral("min"), thermostat.minTarget},
                     {QStringLiteral("max"), thermostat.maxTarget},
                     {QStringLiteral("step"), thermostat.targetStep}}},
        {QStringLiteral("automation"), service_.Automatic() != nullptr},
        {QStringLiteral("history"), history_ != nullptr},
        {QStringLiteral("password_required"), auth_.PasswordRequired()},
    };
    return JsonReply(MHD_HTTP_OK, QJsonDocument(meta).toJson(QJsonDocument::Compact));
}

WebApi::Reply WebApi::History(const QString& range, const QString& fromText, const QString& toText) const
{
    constexpr qint64 Hour = 3600 * 1000;
    // 2,678,400,000 ms, more than a 32-bit int holds; the product is 64-bit because Hour is.
    constexpr qint64 MaxSpan = 31 * 24 * Hour;
    constexpr qint64 ClockSlack = 60 * 1000; // a browser's clock a little ahead
    // Read once, so that the range's start, the check for the future and the cut below all use the
    // same moment.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 from = 0, to = now;
    if (!range.isEmpty()) {
        if (!fromText.isEmpty() || !toText.isEmpty())
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("history takes range or from and to, not both"));
        if (range == u"hour")
            from = now - Hour;
        else if (range == u"day")
            from = now - 24 * Hour;
        else if (range == u"week")
            from = now - 7 * 24 * Hour;
        else
            return ErrorReply(MHD_HTTP_BAD_REQUEST,
                              QStringLiteral("range must be hour, day or week, not '%1'").arg(LogSafe(range, 20)));
    } else {
        // An empty text fails to convert, so a request with neither range nor both ends lands in
        // the error below.
        bool fromOk = false, toOk = false;
        from = fromText.toLongLong(&fromOk);
        to = toText.toLongLong(&toOk);
        if (!fromOk || !toOk)
            return ErrorReply(MHD_HTTP_BAD_REQUEST,
                              QStringLiteral("history takes range=hour|day|week, or from and to in ms since the epoch"));
        if (to > now + ClockSlack)
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("to is in the future"));
        // Cut before the comparison with from. With to 30 s ahead and from 10 s ahead, both pass
        // the check above, but to becomes now, from lies behind it and the request is refused.
        to = std::min(to, now);
        if (from < 0 || from >= to)
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("from must be before to"));
        // By now from is at least 0 and to at most now, so the subtraction can't overflow. Exactly
        // 31 days still passes.
        if (to - from > MaxSpan)
            return ErrorReply(MHD_HTTP_BAD_REQUEST, QStringLiteral("a history spans at most 31 days"));
    }
    QJsonArray points;
    // Without a history the answer is still 200, with an empty list of points.
    if (history_) {
        for (const HistoryPoint& p : history_->Range(from, to, MaxHistoryPoints)) {
            // A reading that is absent at a point becomes null, not 0, so it can't be taken for a
            // measured value.
            points.append(QJsonObject{
                {QStringLiteral("t"), p.t},
                {QStringLiteral("temperature"), p.temperature ? QJsonValue(*p.temperature) : QJsonValue()},
                {QStringLiteral("voltage"), p.voltage ? QJsonValue(*p.voltage) : QJsonValue()},
                {QStringLiteral("mode"), p.mode ? QJsonValue(*p.mode) : QJsonValue()},
            });
        }
    }
    // Gives back the range really used: for range=hour the computed ends, and for a to slightly
    // ahead the time it was cut to.
    const QJsonObject answer{{QStringLiteral("from"), from}, {QStringLiteral("to"), to}, {QStringLiteral("points"), points}};
    return JsonReply(MHD_HTTP_OK, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

// Both ways out answer through reply: a body that can't be parsed at once, with the error line
// from Parse, and a valid request when Run calls back.
void WebApi::Command(const QByteArray& body, const std::string& address, std::function<void(Reply)> reply)
{
    QByteArray failure;
    const std::optional<ServiceRequests::Request> request = ServiceRequests::Parse(body, failure);
    if (!request) {
        reply(JsonReply(MHD_HTTP_BAD_REQUEST, failure));
        return;
    }
    // The answer may come after this function has returned, so the callback owns reply. The
    // connection's thread stays blocked in OnMainThread until then, unless Stop wakes it first.
    requests_.Run(*request, {QStringLiteral("web client %1").arg(QString::fromStdString(address)), true},
                  [reply = std::move(reply)](const ServiceRequests::Answer& answer) {
                      reply(JsonReply(StatusOfExit(answer.exit), answer.line));
                  });
}
