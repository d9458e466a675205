// kalvenord's web page as a browser and a hostile client meet it: the real
// binary, started with QProcess on the simulator's pseudo-terminal, its web
// server on a free port of 127.0.0.1, its socket and state in a temporary
// folder. Clients are plain TCP (or TLS) sockets, so that a test can send
// what no browser sends, or send half a request and stall. What reaches the
// heater is read from the simulator's log.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "service/web/WebAuth.h"
#include "service/web/WebFrontEnd.h"
#include "protocol/Commands.h"
#include "protocol/Frame.h"
#include "protocol/Settings.h"
#include "sim/HeaterSim.h"
#include "support/BrokerSupport.h"
#include "support/CoreSupport.h"
#include "support/HttpClient.h"
#include "support/ServiceFixture.h"
#include "support/SocketFlood.h"

namespace {

// hash_ is made from this text and LoginBody() sends it, so the configured hash and a right login
// stay in step. With two separate constants a right login would be answered 401.
const QByteArray Password = "correct horse battery staple";
using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray LoginBody(const QByteArray& password)
{
    // Going through QJsonDocument escapes quotes and backslashes, so a password with such
    // characters still gives valid JSON. "guess" becomes {"password":"guess"}.
    return QJsonDocument(QJsonObject{{"password", QString::fromUtf8(password)}}).toJson(QJsonDocument::Compact);
}

// The session cookie a Set-Cookie header gives ("kalvenor_session=...").
QByteArray CookieOf(const HttpAnswer& answer)
{
    // A header "kalvenor_session=ab; HttpOnly; Path=/" gives "kalvenor_session=ab", the form that
    // a Cookie header takes back. Without a Set-Cookie header the split still yields one empty
    // element, so first() is valid and the result is empty.
    return answer.Header("Set-Cookie").split(';').first();
}

} // namespace

// QObject comes first among the bases because moc needs it there. Qt Test runs the private slots
// as cases, with init() and cleanup() around each case and each data row, so every case has a
// simulator, port and service of its own. The helpers stand under plain private and are not run as
// cases.
class ServiceWebTest : public QObject, ServiceFixture {
    Q_OBJECT

private:
    // Chosen anew in init(), then used for the command line or the listen= key, for the texts
    // looked for in the log and for the clients. It is 0, no usable port, until then.
    int port_ = 0;
    QByteArray hash_; // of Password, made once

    // kalvenord on the simulator with the web page on port_ (or as extra
    // says), its log in a file. The configuration file is ConfigPath(),
    // empty unless a case wrote it.
    std::unique_ptr<QProcess> Launch(const QStringList& extra = {}, bool web = true)
    {
        // Written only when there is none, so that a configuration a case wrote before calling
        // Launch() is kept.
        if (!QFileInfo::exists(ConfigPath()))
            WriteConfigFile({});
        QStringList args = ServiceArguments() << QStringLiteral("--verbose");
        // With web false the address comes from the configuration's listen= or from extra.
        // loginLimit() and listenChecks() need that, as their own address is what they test.
        if (web)
            args << QStringLiteral("--web") << QStringLiteral("127.0.0.1:%1").arg(port_);
        // The caller owns the process and has to check that it started. listenChecks() keeps it in
        // a local variable, the other cases in service_, where StopService() finds it.
        return LaunchService(args + extra, folders_->Environment(), LogPath());
    }

    // Started, its page answering and the heater read.
    void StartService(const QByteArray& config = {}, bool tls = false)
    {
        // QVERIFY leaves the function it stands in, so a helper that uses it has to return void.
        QVERIFY(WriteConfigFile(config));
        service_ = Launch();
        QVERIFY(service_->waitForStarted(5000));
        // The service logs this once it listens, so waiting for it keeps the first client from
        // connecting too early. The scheme is part of the text: with tls true and no certificate
        // in the configuration the wait would fail. It says nothing of the heater, so cases that
        // need its values call WaitReady() as well.
        QVERIFY2(LogShows(QStringLiteral("web page on %1://127.0.0.1:%2/").arg(tls ? "https" : "http").arg(port_)),
                 qPrintable(Log()));
    }

    // Hides the fixture's function of the same name. Some cases call it themselves and cleanup()
    // then calls it again, so a second call with the service already gone must stay harmless.
    void StopService()
    {
        QElapsedTimer clock;
        clock.start();
        // The qualified name matters: without it the function would call itself without end. The
        // time is taken around the whole stop, so a service that waits for an open event stream,
        // as commandsAndEvents() leaves one, would go over the 5 s.
        ServiceFixture::StopService();
        // SIGTERM ends it at once, whatever its clients do.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    // Takes port_ as it is at the call, so it is of use only after init().
    HttpClient Client() const { return HttpClient(port_); }

    // A session: logged in with the password when one is set.
    struct Session {
        // The whole "name=value" pair as CookieOf() cuts it out, sent back unchanged as the Cookie
        // header.
        QByteArray cookie;
        // Comes from the answer's JSON, not from the cookie, and goes back in X-CSRF-Token. The
        // POSTs to /api/command and /api/logout need it beside the cookie; the GETs here do with
        // the cookie alone.
        QByteArray csrf;
    };

    // Without a password GET /api/session itself hands out a session; with one the login does. No
    // cookie is sent in either case, so each call makes a new session, which
    // streamsEndWithTheirSession() uses to push out an old one.
    std::optional<Session> LogIn(const HttpClient& client, bool password)
    {
        const HttpAnswer answer = password ? client.Ask("POST", "/api/login", LoginBody(Password),
                                                        {{"Content-Type", "application/json"}})
                                           : client.Ask("GET", "/api/session");
        // The status alone does not tell: /api/session answers 200 to a client without a session
        // too, with authenticated false.
        if (answer.status != 200 || !answer.Json().value("authenticated").toBool())
            return std::nullopt;
        return Session{CookieOf(answer), answer.Json().value("csrf").toString().toUtf8()};
    }

    // Gives the answer as it came, refusals included, so that a case can check the status and the
    // exit number of either.
    HttpAnswer Command(const HttpClient& client, const Session& session, const QByteArray& body)
    {
        return client.Ask("POST", "/api/command", body,
                          {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf}, {"Content-Type", "application/json"}});
    }

    QJsonObject State(const HttpClient& client, const Session& session)
    {
        // An answer without a state, such as a 401 with its error text, gives an empty object.
        // Waits built on this then find no value and ask again until their time is up.
        return client.Ask("GET", "/api/state", {}, {{"Cookie", session.cookie}}).Json().value("state").toObject();
    }

    bool WaitReady(const HttpClient& client, const Session& session, int timeoutMs = 15000)
    {
        return WaitUntil([&] {
            // Both conditions are read from one answer, so they hold at the same moment. A
            // connected heater is not enough: run-time turns into a number only when the settings
            // have been read as well.
            const QJsonObject state = State(client, session);
            return state.value("connected").toBool() && state.value("run-time").isDouble();
        }, timeoutMs);
    }

    // Ends inside the [web] section and with a newline, so a case can append more keys of that
    // section: loginLimit() adds listen=, tls() adds cert_file= and key_file=. A key of another
    // section needs its own header first.
    QByteArray PasswordConfig() const { return "[web]\npassword_hash=" + hash_ + "\n"; }

private slots:
    void initTestCase()
    {
        if (!FindService())
            return;
        QString why;
        // An argon2id hash is costly on purpose, so one is made for the whole run and not one for
        // each case. On failure the result is empty and why has the reason.
        hash_ = HashPassword(Password, why);
        QVERIFY2(!hash_.isEmpty(), qPrintable(why));
    }

    void init()
    {
        if (!OpenFixture())
            return;
        sim_->SetModeTimings(600000, 600000, 600000);
        port_ = FreeLocalPort();
        QVERIFY(port_ > 0);
    }

    void cleanup()
    {
        // The service goes first, while the pseudo-terminal, socket and folders it uses are still
        // there; only then does the fixture take them away.
        StopService();
        CloseFixture();
    }

    // Every route of the API without a session, and with the other method.
    void routes()
    {
        // With a password set /api/session hands out no session, so the other routes can be seen
        // to refuse. Without one, any local client would get a session by asking.
        StartService(PasswordConfig());
        const HttpClient client = Client();
        struct Case {
            QByteArray path;
            QByteArray method;
            int without; // status without a session
        };
        // /api/session is open because the page must learn there whether a password is needed. The
        // 401 of /api/login has another cause than the rest: it is for the wrong password, not for
        // a missing session.
        const std::vector<Case> cases{
            {"/api/session", "GET", 200}, {"/api/login", "POST", 401}, {"/api/logout", "POST", 401},
            {"/api/events", "GET", 401},  {"/api/state", "GET", 401},  {"/api/meta", "GET", 401},
            {"/api/command", "POST", 401}, {"/api/history", "GET", 401},
        };
        for (const Case& c : cases) {
            // The other POSTs carry a real start request, so that a route which forgot to ask for
            // a session would show up as a Start in the simulator's log, checked after the loop.
            const QByteArray body = c.path == "/api/login" ? R"({"password":"not it"})" : R"({"request":"start"})";
            const HttpAnswer answer = client.Ask(c.method, c.path, c.method == "POST" ? body : QByteArray(),
                                                 {{"Content-Type", "application/json"}});
            QVERIFY2(answer.status == c.without, c.path + ": " + QByteArray::number(answer.status) + " " + answer.body);
            QCOMPARE(answer.Header("Content-Type"), QByteArray("application/json; charset=utf-8"));
            // Checked on refusals and on the one 200 alike, so that no cache keeps an answer of
            // the API.
            QCOMPARE(answer.Header("Cache-Control"), QByteArray("no-store"));
            if (c.without == 401 && c.path != "/api/login")
                QCOMPARE(answer.Json().value("error").toString(), "log in first");
            const QByteArray other = c.method == "GET" ? "POST" : "GET";
            // No session is sent here either, and yet 405 is expected, not 401: the method is
            // judged before the session. For /api/state a POST gets Allow "GET, HEAD"; for
            // /api/login a GET gets Allow "POST".
            const HttpAnswer swapped = client.Ask(other, c.path, other == "POST" ? QByteArray("{}") : QByteArray(),
                                                  {{"Content-Type", "application/json"}});
            QVERIFY2(swapped.status == 405, c.path + ": " + QByteArray::number(swapped.status));
            QCOMPARE(swapped.Header("Allow"), c.method == "GET" ? QByteArray("GET, HEAD") : QByteArray("POST"));
        }
        // The way in that works without a password must give nothing when one is set.
        QCOMPARE(LogIn(client, false), std::nullopt);
        // No heater command went out.
        QVERIFY(!CommandsSince(*sim_, 0).contains(QStringLiteral("Start")));

        const HttpAnswer session = client.Ask("GET", "/api/session");
        QCOMPARE(session.Json().value("authenticated").toBool(), false);
        QCOMPARE(session.Json().value("password_required").toBool(), true);
        // isNull() is false for a key that is missing, so csrf has to be in the answer and be
        // null.
        QVERIFY(session.Json().value("csrf").isNull());

        // Unknown: 404 with the path, escaped.
        const HttpAnswer unknown = client.Ask("GET", "/api/nothing%0Ahere");
        QCOMPARE(unknown.status, 404);
        QVERIFY2(unknown.Json().value("error").toString().startsWith("no such page: /api/nothing"), unknown.body);
        // Json() has already undone JSON's own escaping, so a newline found here would be in the
        // message itself. The path's %0A must therefore have been made harmless before it was put
        // into the text, which keeps one message on one line.
        QVERIFY(!unknown.Json().value("error").toString().contains(u'\n'));
        // A path that climbs with .. gets the same answer as any unknown name.
        QCOMPARE(client.Ask("GET", "/../etc/passwd").status, 404);
    }

    // The page's files, with their types and the security headers.
    void staticFiles()
    {
        // The files are asked for without a cookie: a browser needs the page before it can log in.
        // tls() fetches "/" the same way with a password set.
        StartService();
        const HttpClient client = Client();
        struct Case {
            QByteArray path;
            QByteArray type;
            QString source; // the file it must be, byte for byte; empty: not checked
        };
        // The two files with a source are compared with the ones Debian's libjs-chart.js installs,
        // so this case needs that package on the machine and fails without it. The HTML is checked
        // by type only here, and for "<html" after the loop.
        const std::vector<Case> cases{
            {"/", "text/html; charset=utf-8", {}},
            {"/index.html", "text/html; charset=utf-8", {}},
            {"/chart.min.js", "text/javascript; charset=utf-8", QStringLiteral("/usr/share/javascript/chart.js/chart.min.js")},
            {"/licenses.txt", "text/plain; charset=utf-8", QStringLiteral("/usr/share/doc/libjs-chart.js/copyright")},
        };
        for (const Case& c : cases) {
            const HttpAnswer answer = client.Ask("GET", c.path);
            QVERIFY2(answer.status == 200, c.path);
            QCOMPARE(answer.Header("Content-Type"), c.type);
            // contains() leaves room for more directives before and after, but these two have to
            // stand side by side in this order. 'self' alone means that neither inline scripts nor
            // those of other hosts run.
            QVERIFY(answer.Header("Content-Security-Policy").contains("default-src 'self'; script-src 'self'"));
            QVERIFY(answer.Header("Content-Security-Policy").contains("frame-ancestors 'none'"));
            QCOMPARE(answer.Header("X-Content-Type-Options"), QByteArray("nosniff"));
            QCOMPARE(answer.Header("Referrer-Policy"), QByteArray("no-referrer"));
            if (!c.source.isEmpty()) {
                QFile file(c.source);
                QVERIFY(file.open(QIODevice::ReadOnly));
                QCOMPARE(answer.body, file.readAll());
            }
        }
        QVERIFY(client.Ask("GET", "/").body.contains("<html"));
        // The API's errors carry the headers too.
        const HttpAnswer missing = client.Ask("GET", "/missing.js");
        // A page that does not exist is still sent with nosniff, so a browser does not take the
        // error text for a script.
        QCOMPARE(missing.status, 404);
        QCOMPARE(missing.Header("X-Content-Type-Options"), QByteArray("nosniff"));
        QCOMPARE(client.Ask("POST", "/", "{}", {{"Content-Type", "application/json"}}).status, 405);
    }

    // A wrong password, then too many; the right one's cookie.
    void login()
    {
        StartService(PasswordConfig());
        const HttpClient client = Client();
        const Headers json{{"Content-Type", "application/json"}};

        // The right login has to come first: after the failures below even the right password is
        // answered 429. It uses up none of the failures allowed, so exactly MaxFailedLogins wrong
        // ones can follow.
        const HttpAnswer right = client.Ask("POST", "/api/login", LoginBody(Password), json);
        QCOMPARE(right.status, 200);
        const QByteArray cookie = right.Header("Set-Cookie");
        QVERIFY2(cookie.startsWith("kalvenor_session="), cookie);
        // The name and its equals sign are 17 characters and the value 64, so the pair is 81 long.
        QCOMPARE(CookieOf(right).size(), qsizetype(strlen("kalvenor_session=") + 64));
        for (const char* flag : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
            QVERIFY2(cookie.contains(flag), cookie);
        // This service speaks plain HTTP, where a cookie marked Secure may not be sent back by the
        // browser. tls() checks that the flag is there when it should be.
        QVERIFY2(!cookie.contains("Secure"), cookie);
        const QByteArray csrf = right.Json().value("csrf").toString().toUtf8();
        QVERIFY(csrf.size() >= 32);
        const HttpAnswer session = client.Ask("GET", "/api/session", {}, {{"Cookie", CookieOf(right)}});
        QCOMPARE(session.Json().value("authenticated").toBool(), true);
        // The same session gives the same token each time, so a reloaded page, or a second tab,
        // can go on with its cookie and does not make the first one's token useless.
        QCOMPARE(session.Json().value("csrf").toString().toUtf8(), csrf);

        // All of these are really checked, so they get 401 and "wrong password". The next attempt,
        // in the loop after this one, is the first to be turned away unchecked.
        for (int i = 0; i < MaxFailedLogins; ++i) {
            const HttpAnswer wrong = client.Ask("POST", "/api/login", R"({"password":"guess"})", json);
            QCOMPARE(wrong.status, 401);
            QCOMPARE(wrong.Json().value("error").toString(), "wrong password");
            QVERIFY(wrong.Header("Set-Cookie").isEmpty());
        }
        QVERIFY(LogShows("web login with a wrong password from 127.0.0.1"));
        // The wrong password and the right one get the same 429, so the answer does not tell
        // whether a guess was right.
        for (const QByteArray& password : {QByteArray("guess"), Password}) {
            const HttpAnswer limited = client.Ask("POST", "/api/login", LoginBody(password), json);
            QCOMPARE(limited.status, 429);
            const int wait = limited.Header("Retry-After").toInt();
            QVERIFY2(wait >= 1 && wait <= 60, limited.Header("Retry-After"));
            // The number in the text must be the one in Retry-After, so it is built from the
            // header and not fixed: a header of 58 needs "try again in 58 s".
            QCOMPARE(limited.Json().value("error").toString(),
                     QStringLiteral("too many failed logins; try again in %1 s").arg(wait));
        }
        // Not JSON, or no password in it.
        QCOMPARE(client.Ask("GET", "/api/session").Json().value("authenticated").toBool(), false);

        // Logged out: the session is gone.
        const QByteArray sessionCookie = CookieOf(right);
        // Refused for the missing token, and the session must survive it. The 200 of the next
        // request, with the same cookie and its token, shows that it did.
        QCOMPARE(client.Ask("POST", "/api/logout", "{}", {{"Cookie", sessionCookie}, {"Content-Type", "application/json"}}).status,
                 403);
        const HttpAnswer out = client.Ask("POST", "/api/logout", "{}",
                                          {{"Cookie", sessionCookie}, {"X-CSRF-Token", csrf}, {"Content-Type", "application/json"}});
        QCOMPARE(out.status, 200);
        QCOMPARE(out.Json().value("authenticated").toBool(), false);
        QVERIFY2(out.Header("Set-Cookie").contains("Max-Age=0"), out.Header("Set-Cookie"));
        // Max-Age=0 only asks the browser to drop the cookie. A client that keeps it must be
        // refused as well, so the service has to have forgotten the session itself.
        QCOMPARE(client.Ask("GET", "/api/state", {}, {{"Cookie", sessionCookie}}).status, 401);
    }

    // What a POST needs, and what its body may be.
    void requestChecks()
    {
        StartService();
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        // Waited for so that a command which slipped through would find a connected heater and be
        // sent, and so show in the simulator's log. The mark for that log is taken after it.
        QVERIFY(WaitReady(client, *session));
        const std::size_t before = sim_->Received().size();

        struct Case {
            const char* what;
            Headers headers;
            QByteArray body;
            int status;
            QString error; // the start of the error's text
        };
        // One byte over the limit, the smallest body that must be refused: 4097 spaces with a
        // limit of 4096, the number the error text gives.
        const QByteArray big(MaxWebBody + 1, ' ');
        // Each row breaks one thing and keeps the rest right, so the status shows which check
        // refused it. The wrong token is the real one with its first character changed, so its
        // length is right. The last row's error text is empty: startsWith() with an empty text is
        // true, so its status and exit number count alone.
        const std::vector<Case> cases{
            {"no CSRF token", {{"Cookie", session->cookie}, {"Content-Type", "application/json"}}, R"({"request":"start"})", 403,
             "missing or wrong CSRF token"},
            {"a wrong CSRF token",
             {{"Cookie", session->cookie}, {"X-CSRF-Token", QByteArray(session->csrf).replace(0, 1, "x")}, {"Content-Type", "application/json"}},
             R"({"request":"start"})", 403, "missing or wrong CSRF token"},
            {"no JSON type", {{"Cookie", session->cookie}, {"X-CSRF-Token", session->csrf}, {"Content-Type", "text/plain"}},
             R"({"request":"start"})", 415, "a POST takes Content-Type: application/json"},
            {"too big", {{"Cookie", session->cookie}, {"X-CSRF-Token", session->csrf}, {"Content-Type", "application/json"}}, big,
             413, "request over 4096 bytes"},
            {"not JSON", {{"Cookie", session->cookie}, {"X-CSRF-Token", session->csrf}, {"Content-Type", "application/json"}},
             "{request", 400, "not JSON: "},
            {"unknown request", {{"Cookie", session->cookie}, {"X-CSRF-Token", session->csrf}, {"Content-Type", "application/json"}},
             R"({"request":"launch"})", 400, "unknown request 'launch'"},
            {"bad setting", {{"Cookie", session->cookie}, {"X-CSRF-Token", session->csrf}, {"Content-Type", "application/json"}},
             R"({"request":"set","setting":"run-time","value":500})", 400, ""},
        };
        for (const Case& c : cases) {
            const HttpAnswer answer = client.Ask("POST", "/api/command", c.body, c.headers);
            QVERIFY2(answer.status == c.status, c.what + QByteArray(": ") + QByteArray::number(answer.status) + " " + answer.body);
            QVERIFY2(answer.Json().value("error").toString().startsWith(c.error), c.what + QByteArray(": ") + answer.body);
            // Exit 2 stands for a request that is wrong in itself. A right one that the heater's
            // state or the configuration forbids has 409 and exit 4, as commandsAndEvents() and
            // actuatorTests() show.
            if (c.status == 400)
                QCOMPARE(answer.Json().value("exit").toInt(), 2);
        }
        // The whole list is compared, not one command looked for: nothing from the rows above may
        // have gone to the heater.
        QCOMPARE(CommandsSince(*sim_, before), QStringList());

        // A body said to be huge is refused before it is sent.
        const std::unique_ptr<QSslSocket> socket = client.Connect();
        QVERIFY(socket);
        // Written by hand because the length is a lie: 1000000000 bytes are announced and one is
        // sent. A service that waited for the body would not answer, and ReadAnswer() would run
        // out of its 5 s.
        socket->write("POST /api/command HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nCookie: "
                      + session->cookie + "\r\nX-CSRF-Token: " + session->csrf
                      + "\r\nContent-Length: 1000000000\r\n\r\n{");
        const HttpAnswer huge = HttpClient::ReadAnswer(*socket, 5000);
        QCOMPARE(huge.status, 413);
        // And one in chunks that grows too big.
        const std::unique_ptr<QSslSocket> chunked = client.Connect();
        QVERIFY(chunked);
        // No Content-Length here, so the size is known only by adding up the chunks as they come.
        QByteArray request = "POST /api/command HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nCookie: "
            + session->cookie + "\r\nX-CSRF-Token: " + session->csrf + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // "400" is the chunk's size in hex, 1024 bytes. Four chunks make 4096, just the limit, and
        // the fifth goes over it; ten make 10240 in all.
        for (int i = 0; i < 10; ++i)
            request += "400\r\n" + QByteArray(1024, ' ') + "\r\n";
        request += "0\r\n\r\n";
        chunked->write(request);
        QCOMPARE(HttpClient::ReadAnswer(*chunked, 5000).status, 413);

        // Bad history ranges.
        for (const QByteArray& query : {QByteArray("range=year"), QByteArray("from=10&to=5"), QByteArray("from=0&to=9999999999999"),
                                        QByteArray("from=x&to=1")})
            QVERIFY2(client.Ask("GET", "/api/history?" + query, {}, {{"Cookie", session->cookie}}).status == 400, query);
        // Without a password, only this machine's names: a web site whose
        // name was made to point here gets nothing.
        for (const QByteArray& host : {QByteArray("localhost:1"), QByteArray("127.0.0.1"), QByteArray("[::1]:8470")})
            QVERIFY2(client.Ask("GET", "/api/state", {}, {{"Cookie", session->cookie}, {"Host", host}}).status == 200, host);
        // Sent without a cookie, like a first visit: without a password this is the request that
        // hands out sessions, so it is the one that must not do so for a foreign Host.
        const HttpAnswer rebound = client.Ask("GET", "/api/session", {}, {{"Host", "attacker.example:8470"}});
        QCOMPARE(rebound.status, 403);
        QVERIFY(rebound.Header("Set-Cookie").isEmpty());

        const HttpAnswer history = client.Ask("GET", "/api/history?range=hour", {}, {{"Cookie", session->cookie}});
        QCOMPARE(history.status, 200);
        QVERIFY(history.Json().value("points").isArray());
        // An hour is 3600 * 1000 = 3600000 ms. The range is given in full even when the service
        // has run for only a few seconds and has few points in it.
        QVERIFY(history.Json().value("to").toInteger() - history.Json().value("from").toInteger() == 3600 * 1000);

        const QJsonObject meta = client.Ask("GET", "/api/meta", {}, {{"Cookie", session->cookie}}).Json();
        QCOMPARE(meta.value("service").toString(), "kalvenord");
        QCOMPARE(meta.value("settings").toArray().size(), qsizetype(SettingCount));
        QCOMPARE(meta.value("settings").toArray().first().toObject().value("name").toString(), "fuel-kindling");
        QCOMPARE(meta.value("settings").toArray().first().toObject().value("step_ms").toInt(), 10);
        // The place in the list is the mode's number as the heater sends it: commandsAndEvents()
        // sets mode 2 and is then refused because the heater is burning.
        QCOMPARE(meta.value("modes").toArray().at(2).toString(), "BURNING 1");
        QCOMPARE(meta.value("password_required").toBool(), false);
    }

    // Commands reach the heater; the event stream shows the state, its
    // changes and a refusal.
    void commandsAndEvents()
    {
        StartService();
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        QVERIFY(WaitReady(client, *session));

        EventStream events;
        QVERIFY(events.Open(client, session->cookie));
        QCOMPARE(events.Head().Header("Content-Type"), QByteArray("text/event-stream; charset=utf-8"));
        // Comes without any change of the heater: a new stream starts with the whole state, so the
        // page can draw itself before something happens.
        std::optional<EventStream::Event> first = events.Next();
        QVERIFY(first);
        QCOMPARE(first->name, QByteArray("state"));
        const QJsonObject state = QJsonDocument::fromJson(first->data).object();
        QCOMPARE(state.value("connected").toBool(), true);
        QCOMPARE(state.value("mode").toInt(), 0);
        QVERIFY(state.contains("thermostat") && state.contains("battery") && state.contains("accounting"));
        // The same object as /api/state gives.
        QCOMPARE(state.keys(), State(client, *session).keys());

        // Everything from this index on belongs to the three commands below, so the list further
        // down can be compared as a whole.
        const std::size_t before = sim_->Received().size();
        const HttpAnswer set = Command(client, *session, R"({"request":"set","setting":"run-time","value":40})");
        QCOMPARE(set.status, 200);
        QCOMPARE(set.Json().value("value").toInt(), 40);
        const HttpAnswer fan = Command(client, *session, R"({"request":"set","setting":"cabin-fan","value":"above-50"})");
        QCOMPARE(fan.status, 200);
        const HttpAnswer start = Command(client, *session, R"({"request":"start"})");
        QVERIFY2(start.status == 200, start.body);
        const QStringList sent = CommandsSince(*sim_, before);
        QVERIFY2(sent.contains(CommandText(SetTimeToWork, 40)), qPrintable(sent.join(", ")));
        // The name "above-50" goes to the heater as the number 255, while run-time's 40 goes out
        // as it is.
        QVERIFY2(sent.contains(CommandText(SetCabinFanMode, 255)), qPrintable(sent.join(", ")));
        // The full comparison also proves the order, and that nothing was sent twice or in
        // addition. The two checks before it are there for a message that names the command
        // missing.
        QCOMPARE(sent, (QStringList{CommandText(SetTimeToWork, 40), CommandText(SetCabinFanMode, 255), CommandText(Start, 0)}));
        QVERIFY(LogShows("web client 127.0.0.1"));

        // The change comes as an event.
        QVERIFY(WaitUntil([&] {
            // Reading takes an event off the stream, and one that does not match is dropped. The
            // waits must therefore follow the order of the changes: mode 1 first, then the
            // temperature.
            const std::optional<EventStream::Event> e = events.Next(200);
            return e && e->name == "state" && QJsonDocument::fromJson(e->data).object().value("mode").toInt() == 1;
        }, 10000));
        sim_->SetTemperature(61);
        QVERIFY(WaitUntil([&] {
            const std::optional<EventStream::Event> e = events.Next(200);
            return e && e->name == "state" && QJsonDocument::fromJson(e->data).object().value("temperature").toInt() == 61;
        }, 10000));

        // A mode lock: 409 with its text, and a problem event.
        sim_->SetMode(2);
        // The refusal depends on the mode the service knows, not on the simulator's, so the
        // service must have read mode 2 first. Asking /api/state for it leaves the event stream
        // alone, so the problem event is still there to be read below.
        QVERIFY(WaitUntil([&] { return State(client, *session).value("mode").toInt() == 2; }, 10000));
        const HttpAnswer refused = Command(client, *session, R"({"request":"write-config"})");
        QCOMPARE(refused.status, 409);
        QCOMPARE(refused.Json().value("exit").toInt(), 4);
        const QString lock = refused.Json().value("error").toString();
        QVERIFY(!lock.isEmpty());
        QJsonObject problem;
        QVERIFY(WaitUntil([&] {
            const std::optional<EventStream::Event> e = events.Next(200);
            // State events can come before the problem, so they are passed over. The object stays
            // empty until the right event has come, which is what ends the wait.
            if (e && e->name == "problem")
                problem = QJsonDocument::fromJson(e->data).object();
            return !problem.isEmpty();
        }, 10000));
        QVERIFY2(problem.value("text").toString().startsWith("refused write-config from web client 127.0.0.1"),
                 qPrintable(problem.value("text").toString()));
        // The lock's own words, in the answer and in the event.
        QVERIFY2(lock.startsWith("write-config: refused: the heater is burning"), qPrintable(lock));
        // section() with 1 gives all that follows the first "refused: ". From "write-config:
        // refused: the heater is burning..." it leaves "the heater is burning...", and the event,
        // which names the client in front, has to end with the same words.
        QVERIFY2(problem.value("text").toString().endsWith(lock.section(QStringLiteral("refused: "), 1)),
                 qPrintable(problem.value("text").toString() + " / " + lock));
        QVERIFY(QDateTime::fromString(problem.value("time").toString(), Qt::ISODateWithMs).isValid());

        // The socket's own requests are not the page's.
        QCOMPARE(Command(client, *session, R"({"request":"watch"})").status, 400);
        // The service's own answers.
        const HttpAnswer service = Command(client, *session, R"({"request":"service"})");
        QCOMPARE(service.status, 200);
        QCOMPARE(service.Json().value("service").toString(), "kalvenord");
        const HttpAnswer thermostat = Command(client, *session, R"({"request":"thermostat","target":21.5})");
        QCOMPARE(thermostat.status, 200);
        QCOMPARE(thermostat.Json().value("thermostat").toObject().value("target").toDouble(), 21.5);

        // SIGTERM with the stream open: it ends, and so does the service.
        StopService();
        // What Next() returns does not matter here. It is called to go on reading the stream, so
        // that Ended() can come true.
        QVERIFY(WaitUntil([&] {
            events.Next(100);
            return events.Ended();
        }, 5000));
    }

    // An actuator test from the page: refused unless the configuration
    // exposes them, with MQTT's words; one that runs ends by itself after
    // actuator_test_timeout.
    void actuatorTests_data()
    {
        // Each row is a run of actuatorTests() with its own init() and cleanup(), so the two
        // configurations never share a service or a simulator.
        QTest::addColumn<bool>("expose");
        QTest::newRow("not exposed") << false;
        QTest::newRow("exposed") << true;
    }

    void actuatorTests()
    {
        QFETCH(bool, expose);
        // The first row writes an empty configuration and not expose_actuator_tests=no, so it
        // tests what holds when nobody has said anything.
        StartService(expose ? QByteArray("[heater]\nexpose_actuator_tests=yes\nactuator_test_timeout=2s\n") : QByteArray());
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        QVERIFY(WaitReady(client, *session));
        const std::size_t before = sim_->Received().size();
        const HttpAnswer on = Command(client, *session, R"({"request":"on","actuator":"fuel-pump"})");
        if (!expose) {
            QCOMPARE(on.status, 409);
            QCOMPARE(on.Json().value("exit").toInt(), 4);
            QCOMPARE(on.Json().value("error").toString(),
                     QStringLiteral("actuator tests are not exposed (expose_actuator_tests in the configuration)"));
            // Off is refused like on, although it would only make things quieter: without the
            // setting no actuator command comes from the page at all.
            const HttpAnswer off = Command(client, *session, R"({"request":"off","actuator":"fuel-pump"})");
            QCOMPARE(off.status, 409);
            // Gives a command sent late the time to reach the simulator. Checked at once, the list
            // could be empty only because it was too early.
            Serve(1500);
            const QStringList sent = CommandsSince(*sim_, before);
            QVERIFY2(!sent.contains(CommandText(FuelPumpOn, 0)) && !sent.contains(CommandText(FuelPumpOff, 0)),
                     qPrintable(sent.join(", ")));
            QVERIFY(!sim_->ActuatorOn(FuelPumpOn));
            return;
        }
        QVERIFY2(on.status == 200, on.body);
        // Checked without waiting: the 200 must mean that the heater has taken the command, not
        // just that it is on its way.
        QVERIFY(sim_->ActuatorOn(FuelPumpOn));
        QElapsedTimer clock;
        clock.start();
        // Nobody stands at the bench: the service switches it off.
        QVERIFY(WaitUntil([&] { return !sim_->ActuatorOn(FuelPumpOn); }, 8000));
        // The clock starts after the answer, so a little later than the service's own 2 s. The
        // bound is 1500 ms for that reason; it still tells a switch-off at the timeout from one
        // that came at once.
        QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(LogShows("switches fuel-pump off: an actuator test from a remote front end ends after 2s"));
        QVERIFY(WaitUntil([&] { return State(client, *session).value("fuel-pump").toString() == "off"; }, 5000));
    }

    // Many clients at once, and clients that stall: the others are served.
    // 16 clients post settings back to back, 12 of them from 127.0.0.1:
    // the heater's poll still comes first (no two readings more than 2 s
    // apart), one address has at most 8 requests waiting (the rest are
    // answered 503 at once), and the refusals are logged once, then
    // counted.
    void floodPollFirst()
    {
        StartService();
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        QVERIFY(WaitReady(client, *session));
        // The index and the time mark the same moment, so readings made while the service got
        // ready do not count towards the gap.
        const std::size_t from = sim_->Received().size();
        const auto begin = std::chrono::steady_clock::now();
        int answered = 0, busy = 0, failed = 0;
        {
            // The counters are read inside the block, while flood exists. Its end comes before the
            // checks, so the log and the state are looked at without the flood still running.
            WebFlood flood(port_, session->cookie, session->csrf, 16, 4);
            Serve(6000);
            answered = flood.Answered();
            busy = flood.Busy();
            failed = flood.Failed();
        }
        int polls = 0;
        const long long gap = LargestPollGapMs(sim_->Received(), from, begin, std::chrono::steady_clock::now(), ReadMode,
                                               ReadVoltage, ReadTemperature, &polls);
        qInfo("16 web clients: %d answered, %d busy, %d other; %d polls, the largest gap %lld ms", answered, busy, failed,
              polls, gap);
        // More answers than clients, so at least one client was served more than once: the flood
        // really went on after its first round.
        QVERIFY(answered > 16);
        QVERIFY2(gap <= 2000, qPrintable(QStringLiteral("the poll waited %1 ms").arg(gap)));
        const QString dropped = QStringLiteral("dropped settings from web client 127.0.0.1: ");
        // How many are turned away depends on how fast the machine is. With none there is nothing
        // to log, so the log is checked only if there were some.
        if (busy > 0) {
            QVERIFY(LogShows(dropped));
            // However many were refused, the line stands in the log once. One line for each would
            // let any client fill the log.
            QCOMPARE(Log().count(dropped), 1);
        }
        QVERIFY(State(client, *session).value("connected").toBool());
    }

    void manyAndSlowClients()
    {
        StartService();
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        QVERIFY(WaitReady(client, *session));

        // Event streams: 8 from one address, not one more.
        std::vector<std::unique_ptr<EventStream>> streams;
        // Each stream's first event is read before the next is opened, so all of them are really
        // being served when the extra one asks.
        for (int i = 0; i < MaxEventStreamsPerAddress; ++i) {
            streams.push_back(std::make_unique<EventStream>());
            QVERIFY2(streams.back()->Open(client, session->cookie), qPrintable(QString::number(i)));
            QVERIFY(streams.back()->Next());
        }
        EventStream extra;
        QVERIFY(!extra.Open(client, session->cookie));
        // A stream that was refused keeps the answer's head, so the reason can still be read from
        // it.
        QCOMPARE(extra.Head().status, 429);

        // Clients that send half a request and stall, and one that sends
        // its request a byte at a time.
        std::vector<std::unique_ptr<QSslSocket>> stalled;
        for (int i = 0; i < 5; ++i) {
            stalled.push_back(client.Connect());
            QVERIFY(stalled.back());
            // Stops in the middle of the Host header. Without the blank line that ends the headers
            // the service cannot answer, and must not wait for this client at the others' cost.
            stalled.back()->write("GET /api/state HTTP/1.1\r\nHost: loc");
            stalled.back()->flush();
        }
        QElapsedTimer clock;
        clock.start();
        // Ten answers in under 5 s, so half a second each on average. A service that handled one
        // connection after another would hang on the stalled ones.
        for (int i = 0; i < 10; ++i) {
            const HttpAnswer answer = client.Ask("GET", "/api/state", {}, {{"Cookie", session->cookie}});
            QCOMPARE(answer.status, 200);
        }
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

        // A change reaches every stream.
        sim_->SetTemperature(55);
        // The streams are read one after another. An event for a later one waits in its connection
        // meanwhile, so each gets its own time and none misses the change.
        for (auto& stream : streams)
            QVERIFY(WaitUntil([&] {
                const std::optional<EventStream::Event> e = stream->Next(200);
                return e && QJsonDocument::fromJson(e->data).object().value("temperature").toInt() == 55;
            }, 10000));

        // Closed streams free their places.
        streams.clear();
        QVERIFY(WaitUntil([&] {
            // A change at each try, from 40 to 49, gives the service something to send, so that it
            // meets the streams that are gone. The wait ends with the first new stream let in.
            sim_->SetTemperature(std::uint8_t(40 + QRandomGenerator::global()->bounded(10)));
            EventStream again;
            return again.Open(client, session->cookie, 2000);
        }, 20000));
    }

    // The login limit: logins at once from one address get no more checks
    // than one after another; this machine's addresses, IPv4 and IPv6, are
    // one client to it.
    void loginLimit()
    {
        // On [::], IPv4 taken too: reached from 127.x.x.x and from ::1.
        QVERIFY(WriteConfigFile(PasswordConfig() + "listen=[::]:" + QByteArray::number(port_) + "\n"));
        // Launched by hand, not with StartService(): the address is in the configuration, and the
        // log names [::] where StartService() looks for 127.0.0.1.
        service_ = Launch({}, false);
        QVERIFY(service_->waitForStarted(5000));
        QVERIFY2(LogShows(QStringLiteral("web page on http://[::]:%1/").arg(port_)), qPrintable(Log()));
        const QByteArray wrong = LoginBody("guess");
        const Headers json{{"Content-Type", "application/json"}};
        const auto login = [&](const HttpClient& client, const QByteArray& body) {
            return client.Ask("POST", "/api/login", body, json);
        };

        // 16 at once from one address: 5 are checked, the rest wait.
        const HttpClient client = Client();
        std::vector<std::unique_ptr<QSslSocket>> sockets;
        // All 16 are connected before the first one writes, so the logins arrive as close together
        // as can be and several are open before the first has been checked.
        for (int i = 0; i < 16; ++i) {
            sockets.push_back(client.Connect());
            QVERIFY(sockets.back());
        }
        for (auto& socket : sockets) {
            socket->write("POST /api/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
                          "application/json\r\nContent-Length: "
                          + QByteArray::number(wrong.size()) + "\r\n\r\n" + wrong);
            socket->flush();
        }
        int refused = 0, limited = 0;
        for (auto& socket : sockets) {
            // The time is long because the password checks are slow by design and the 16 answers
            // are read one after another.
            const HttpAnswer answer = HttpClient::ReadAnswer(*socket, 20000);
            if (answer.status == 401)
                ++refused;
            else if (answer.status == 429)
                ++limited;
            else
                QFAIL(qPrintable(QStringLiteral("%1 %2").arg(answer.status).arg(QString::fromUtf8(answer.body))));
        }
        // Exactly the limit, not just at least: a login must count before its check is done, or
        // more than 5 of those running together would get through. The other 11 get 429.
        QCOMPARE(refused, MaxFailedLogins);
        QCOMPARE(limited, 16 - MaxFailedLogins);
        QVERIFY(LogShows("web login with a wrong password from 127.0.0.1"));

        // Other addresses of this machine, the right password too: no more.
        for (int i = 2; i < 40; ++i) {
            HttpClient other = Client();
            other.From(QStringLiteral("127.0.%1.%2").arg(i % 3).arg(i));
            const HttpAnswer answer = login(other, i % 2 ? wrong : LoginBody(Password));
            QVERIFY2(answer.status == 429, qPrintable(QStringLiteral("127.0.%1.%2: %3").arg(i % 3).arg(i).arg(answer.status)));
            QVERIFY(answer.Header("Retry-After").toInt() >= 1);
        }
        const HttpClient six(port_, false, QStringLiteral("::1"));
        for (const QByteArray& body : {wrong, LoginBody(Password)}) {
            const HttpAnswer answer = login(six, body);
            QCOMPARE(answer.status, 429);
            const int wait = answer.Header("Retry-After").toInt();
            QVERIFY2(wait >= 1 && wait <= 60, answer.Header("Retry-After"));
            QCOMPARE(answer.Json().value("error").toString(),
                     QStringLiteral("too many failed logins; try again in %1 s").arg(wait));
        }
        const int checked = int(Log().count(QStringLiteral("web login with a wrong password")));
        // The log tells what was really checked: 16 logins at once, 38 from other addresses and 2
        // from ::1 make 56, and only 5 of them reached the password check.
        QCOMPARE(checked, MaxFailedLogins);
    }

    // The limit's groups, and the limit in all, whatever the addresses.
    void loginGroups()
    {
        struct Case {
            std::string address;
            std::string group;
        };
        // IPv4 addresses written as IPv6 (::ffff:) count as the IPv4 address, or a client could
        // have two counts. IPv6 goes by its first 64 bits, because one host commonly has a whole
        // /64 to pick addresses from.
        const std::vector<Case> cases{
            {"127.0.0.1", "loopback"},
            {"127.1.2.3", "loopback"},
            {"::1", "loopback"},
            {"::ffff:127.0.0.1", "loopback"},
            {"192.0.2.7", "192.0.2.7"},
            {"::ffff:192.0.2.7", "192.0.2.7"},
            {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
            {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
            {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
            {"fe80::1", "fe80::/64"},
        };
        for (const Case& c : cases)
            QVERIFY2(WebSessions::LoginGroup(c.address) == c.group,
                     (c.address + ": " + WebSessions::LoginGroup(c.address)).c_str());

        // One /64: 5 checks, then none from any address in it.
        {
            // WebSessions is used directly, without the service. Each block has a new one, so no
            // failures carry over from the block before.
            WebSessions sessions;
            for (int i = 1; i <= MaxFailedLogins; ++i)
                QCOMPARE(sessions.TakeLoginTurn("2001:db8:1:2::" + std::to_string(i)).wait, 0);
            // The address differs from those in the loop only in its last 64 bits, so it falls
            // into the group that has just been used up. The :3: network below has a count of its
            // own and gets in.
            QVERIFY(sessions.TakeLoginTurn("2001:db8:1:2:abcd::1").wait > 0);
            QVERIFY(sessions.LoginWait("2001:db8:1:2::99") > 0);
            QCOMPARE(sessions.TakeLoginTurn("2001:db8:1:3::1").wait, 0);
        }
        // Addresses all different: 30 checks a minute in all.
        {
            WebSessions sessions;
            // Every address is a group of its own with a single turn, far from its own limit, so
            // only the count over all groups can stop the next one.
            for (int i = 0; i < MaxFailedLoginsInAll; ++i)
                QCOMPARE(sessions.TakeLoginTurn("198.51.100." + std::to_string(i)).wait, 0);
            const WebSessions::LoginTurn next = sessions.TakeLoginTurn("203.0.113.1");
            // The wait is what is left of a minute since the first turn. The loop takes a moment
            // at most, so it is 60 or, rounded down, 59.
            QVERIFY(next.wait >= 59 && next.wait <= 60);
            QVERIFY(sessions.LoginWait("2001:db8::1") > 0);
        }
        // A right password gives its turn back.
        {
            WebSessions sessions;
            // Twice the limit in all, 60 logins with 30 allowed. If a success did not give its
            // turn back, the 31st would have to wait.
            for (int i = 0; i < 2 * MaxFailedLoginsInAll; ++i) {
                const WebSessions::LoginTurn turn = sessions.TakeLoginTurn("198.51.100." + std::to_string(i));
                QCOMPARE(turn.wait, 0);
                sessions.LoginSucceeded(turn);
            }
        }
    }

    // Slow clients: a request must be whole in WebRequestDeadline however
    // it trickles, and many trickling clients never keep a logged-in one
    // from being answered.
    void slowClients()
    {
        StartService();
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        QVERIFY(WaitReady(client, *session));
        // Counts the entries of the service's own /proc folder, one for each open file or socket.
        // The fixed entries of a folder are in both counts, so they do not change the comparison
        // at the end.
        const auto openFiles = [&] { return QDir(QStringLiteral("/proc/%1/fd").arg(service_->processId())).count(); };
        const qsizetype filesBefore = openFiles();

        // A trickler: a header's byte every half second.
        struct Trickler {
            HttpClient client;
            std::unique_ptr<QSslSocket> socket;
            int closes = 0;

            bool Open()
            {
                socket = client.Connect();
                // A complete start and then a header that never ends. There is no blank line, so
                // the request stays unfinished however many bytes follow.
                if (socket)
                    socket->write("GET /api/state HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
                return socket != nullptr;
            }
            bool Trickle()
            {
                // The socket's state changes only when its events are handled, so the loops that
                // call this also run the event loop or wait on the socket. False means that the
                // service has closed the connection.
                if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                    socket->write("a");
                    socket->flush();
                    return true;
                }
                return false;
            }
        };
        const auto makeTrickler = [&](int address) {
            Trickler t{Client(), nullptr, 0};
            t.client.From(QStringLiteral("127.0.0.%1").arg(address));
            return t;
        };

        // One alone: closed at its deadline, answered nothing.
        Trickler one = makeTrickler(2);
        QVERIFY(one.Open());
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && one.Trickle()) {
            QCoreApplication::processEvents();
            // Sets the pace of one byte each half second, and also notices the close, which ends
            // the loop through Trickle().
            one.socket->waitForReadyRead(500);
        }
        const qint64 lasted = clock.elapsed();
        const qint64 deadlineMs = std::chrono::milliseconds(WebRequestDeadline).count();
        // With the deadline of 10 s this allows 9.5 to 13 s. Less than 10 is possible because the
        // clock starts after the connection was opened; a deadline renewed by each byte would run
        // into the loop's 20 s.
        QVERIFY2(lasted >= deadlineMs - 500 && lasted <= deadlineMs + 3000, qPrintable(QString::number(lasted)));
        QVERIFY(one.socket->readAll().isEmpty());
        QVERIFY(LogShows("closed a web connection of 127.0.0.2: no whole request in 10 s"));

        // 64 from four addresses, each opened again as soon as it is closed;
        // the logged-in client is answered all along.
        std::vector<Trickler> many;
        for (int i = 0; i < 64; ++i) {
            many.push_back(makeTrickler(3 + i / 16));
            QVERIFY(many.back().Open());
        }
        clock.restart();
        qint64 slowest = 0;
        int answered = 0;
        QElapsedTimer lastAsk;
        lastAsk.start();
        while (clock.elapsed() < 8000) {
            QThread::msleep(100);
            QCoreApplication::processEvents();
            for (Trickler& t : many)
                if (!t.Trickle()) {
                    // Counted and opened again at once, so the number of waiting connections stays
                    // near 64 for the whole time and does not fall as the service closes them.
                    ++t.closes;
                    t.Open();
                }
            if (lastAsk.elapsed() >= 300) {
                QElapsedTimer asked;
                asked.start();
                const HttpAnswer answer = client.Ask("GET", "/api/state", {}, {{"Cookie", session->cookie}}, 5000);
                QCOMPARE(answer.status, 200);
                slowest = std::max(slowest, asked.elapsed());
                ++answered;
                lastAsk.restart();
            }
        }
        // The average would hide one long wait, so the slowest answer counts.
        QVERIFY2(slowest < 2000, qPrintable(QString::number(slowest)));
        // One request every 300 ms would make about 26 in 8 s. Ten leaves room for a slow machine
        // and still shows that requests were made throughout.
        QVERIFY(answered >= 10);
        // Closed to make room, and none answered.
        int closes = 0;
        for (Trickler& t : many)
            closes += t.closes;
        qInfo("trickling clients closed %d times in 8 s; %d requests answered, the slowest in %lld ms", closes, answered,
              slowest);
        // The loop lasts 8 s, less than the 10 s deadline, so closes on this scale come from
        // making room and not from connections that ran out of time.
        QVERIFY2(closes >= 32, qPrintable(QString::number(closes)));
        QVERIFY(LogShows("web connections wait for their requests: the one waiting longest is closed"));
        // Said once while it lasts, not at every connection closed.
        QVERIFY(Log().count("web connections wait for their requests: the one waiting longest") <= 3);
        // Closing them all lets the number waiting fall, which is what the next log line reports.
        // The files are counted after that, with the test's own ends gone.
        many.clear();
        one.socket.reset();
        QVERIFY(LogShows("fewer web connections wait for their requests"));
        // Every connection's files are given back.
        QVERIFY2(WaitUntil([&] { return openFiles() <= filesBefore; }, 10000),
                 qPrintable(QStringLiteral("%1 > %2").arg(openFiles()).arg(filesBefore)));
    }

    // An event stream ends with its session: at a logout, and when the
    // session is gone for newer ones.
    void streamsEndWithTheirSession()
    {
        StartService();
        const HttpClient client = Client();
        const std::optional<Session> session = LogIn(client, false);
        QVERIFY(session);
        QVERIFY(WaitReady(client, *session));
        EventStream events;
        QVERIFY(events.Open(client, session->cookie));
        QVERIFY(events.Next());
        const HttpAnswer out = client.Ask("POST", "/api/logout", "{}",
                                          {{"Cookie", session->cookie}, {"X-CSRF-Token", session->csrf},
                                           {"Content-Type", "application/json"}});
        QCOMPARE(out.status, 200);
        QElapsedTimer clock;
        clock.start();
        // Nothing changes on the simulator here, so the logout itself must end the stream; it may
        // not wait for the next state to send.
        QVERIFY(WaitUntil([&] {
            events.Next(100);
            return events.Ended();
        }, 5000));
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(client.Ask("GET", "/api/state", {}, {{"Cookie", session->cookie}}).status, 401);

        // A session pushed out by newer ones (the oldest used goes first).
        const std::optional<Session> second = LogIn(client, false);
        QVERIFY(second);
        EventStream later;
        QVERIFY(later.Open(client, second->cookie));
        QVERIFY(later.Next());
        // LogIn() sends no cookie, so each turn makes a new session, as many as there are places.
        // The second session was used before all of them and so has to give way.
        for (int i = 0; i < MaxSessions; ++i)
            QVERIFY(LogIn(client, false));
        QCOMPARE(client.Ask("GET", "/api/state", {}, {{"Cookie", second->cookie}}).status, 401);
        int temperature = 30;
        QVERIFY(WaitUntil([&] {
            // Unlike after the logout, the temperature is changed at each try, so that the service
            // has something to send on the stream and comes to see that its session is gone.
            sim_->SetTemperature(std::uint8_t(++temperature));
            later.Next(300);
            return later.Ended();
        }, 20000));
    }

    // Without a password, the Host must be plainly one of this machine's
    // names, and only one.
    void hostCheck()
    {
        StartService();
        const HttpClient client = Client();
        struct Case {
            // More than one entry sends the Host header more than once.
            QList<QByteArray> hosts;
            int status;
        };
        const std::vector<Case> cases{
            {{"localhost"}, 200},
            {{"LOCALHOST:8470"}, 200},
            {{"127.0.0.1"}, 200},
            {{"127.3.2.1:1"}, 200},
            {{"[::1]"}, 200},
            {{"[::1]:8470"}, 200},
            {{"localhost:"}, 403},
            {{"[::1"}, 403},
            {{"[::1:8470"}, 403},
            {{"[::1].evil"}, 403},
            {{"[::1]evil"}, 403},
            {{"[::1]:80.evil"}, 403},
            {{"localhost:evil"}, 403},
            {{"localhost:80:80"}, 403},
            {{"localhost.evil"}, 403},
            {{"::1"}, 403},
            {{"[localhost]"}, 403},
            {{"[127.0.0.1]:80"}, 403},
            {{"attacker.example:8470"}, 403},
            {{"localhost", "attacker.example"}, 403},
            {{"localhost", "localhost"}, 403},
        };
        for (const Case& c : cases) {
            Headers headers;
            for (const QByteArray& host : c.hosts)
                headers.append({"Host", host});
            const HttpAnswer answer = client.Ask("GET", "/api/session", {}, headers);
            const QByteArray what = c.hosts.join(" + ");
            QVERIFY2(answer.status == c.status, what + ": " + QByteArray::number(answer.status) + " " + answer.body);
            if (c.status == 403) {
                QVERIFY2(answer.Header("Set-Cookie").isEmpty(), what);
                QVERIFY2(answer.Json().value("error").toString().startsWith("without a password the page answers only"),
                         what + ": " + answer.body);
            }
        }
    }

    // Where the page listens, and what must be there for that.
    void listenChecks()
    {
        struct Case {
            const char* what;
            QByteArray config;
            QStringList args;
            int exit;
            QString says;
        };
        const QString busyHost = QStringLiteral("127.0.0.1:%1").arg(port_);
        QTcpServer busy;
        // Holds port_ until the case ends, so that the last row finds its address in use. The
        // service started at the end needs another port for the same reason.
        QVERIFY(busy.listen(QHostAddress::LocalHost, quint16(port_)));
        // Exit 2 is for a configuration or argument that cannot be used, exit 1 for a right one
        // that fails when tried. /etc/hostname is only a file that can be read; the rows are
        // refused for the key before its content matters.
        const std::vector<Case> cases{
            {"open to the network without a password", {}, {"--web", "0.0.0.0:8470"}, 2,
             "the web page on 0.0.0.0:8470 is open to the network and [web] password_hash is not set"},
            {"the same from the file", "[web]\nlisten=[::]:8470\n", {}, 2, "password_hash is not set"},
            {"not an address", {}, {"--web", "8470"}, 2, "--web needs HOST:PORT"},
            {"not a hash", "[web]\nlisten=127.0.0.1:8470\npassword_hash=secret\n", {}, 2,
             "[web] password_hash is not an argon2id hash"},
            {"a certificate without its key", "[web]\nlisten=127.0.0.1:8470\ncert_file=/etc/hostname\n", {}, 2,
             "[web] cert_file is set but key_file is not"},
            {"an unreadable key", "[web]\nlisten=127.0.0.1:8470\ncert_file=/etc/hostname\nkey_file=/nonexistent/web.key\n", {}, 2,
             "[web] key_file: cannot read /nonexistent/web.key"},
            {"an address in use", {}, {"--web", busyHost}, 1,
             QStringLiteral("cannot listen on %1: Address already in use").arg(busyHost)},
        };
        for (const Case& c : cases) {
            // Each row starts with no log, or the text looked for could come from the row before.
            QFile::remove(LogPath());
            QVERIFY(WriteConfigFile(c.config));
            const std::unique_ptr<QProcess> process = Launch(c.args, false);
            // The service has to end by itself with its message. One that went on running without
            // the web page would fail here after 15 s.
            QVERIFY(process->waitForFinished(15000));
            QVERIFY2(process->exitCode() == c.exit, c.what + QByteArray(": ") + Log().toUtf8());
            QVERIFY2(Log().contains(c.says), c.what + QByteArray(": ") + Log().toUtf8());
        }
        // With a password, open to the network is allowed.
        QFile::remove(LogPath());
        const int other = FreeLocalPort();
        QVERIFY(WriteConfigFile(PasswordConfig() + "listen=0.0.0.0:" + QByteArray::number(other) + "\n"));
        // Kept in service_, not in a local variable as above, because this one is meant to run:
        // StopService() below, or cleanup() if a check fails first, ends it.
        service_ = Launch({}, false);
        QVERIFY(LogShows(QStringLiteral("web page on http://0.0.0.0:%1/").arg(other)));
        StopService();
    }

    // kalvenord --hash-password: a hash the service takes.
    void hashPassword()
    {
        QProcess process;
        process.start(bin_, {QStringLiteral("--hash-password")});
        QVERIFY(process.waitForStarted());
        // The password comes on standard input, so it does not show among the process's arguments.
        // The newline ends it and is not part of it: the check below succeeds without one.
        process.write("s3cret words\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray hash = process.readAllStandardOutput().trimmed();
        // The hash carries its own settings: 19456 KiB of memory, 2 passes and 1 lane. A change of
        // the service's settings has to be made here too.
        QVERIFY2(hash.startsWith("$argon2id$v=19$m=19456,t=2,p=1$"), hash);
        QVERIFY(IsPasswordHash(QString::fromUtf8(hash)));
        QVERIFY(VerifyPassword(hash, "s3cret words"));
        // One letter short, so the whole password has to count and not just its beginning.
        QVERIFY(!VerifyPassword(hash, "s3cret word"));

        // An empty one is refused.
        QProcess empty;
        empty.start(bin_, {QStringLiteral("--hash-password")});
        QVERIFY(empty.waitForStarted());
        empty.write("\n");
        empty.closeWriteChannel();
        QVERIFY(empty.waitForFinished(15000));
        QCOMPARE(empty.exitCode(), 2);
        // Nothing on standard output, so a caller that puts the output into the configuration does
        // not store a hash of nothing. The reason goes to standard error.
        QVERIFY(empty.readAllStandardOutput().isEmpty());
        QVERIFY(empty.readAllStandardError().contains("empty password"));
    }

    // TLS with a self-signed certificate: the page and a Secure cookie.
    void tls()
    {
        QTemporaryDir dir;
        const QString cert = dir.path() + QStringLiteral("/web.crt"), key = dir.path() + QStringLiteral("/web.key");
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                       "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key,
                       "-out", cert});
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        StartService(PasswordConfig() + "cert_file=" + cert.toUtf8() + "\nkey_file=" + key.toUtf8() + "\n", true);

        HttpClient client(port_, true);
        // A self-signed certificate has no authority behind it, so the client must be told to
        // trust this one. Its connections then fail if the service shows another.
        client.Trust(QSslCertificate::fromPath(cert));
        const HttpAnswer page = client.Ask("GET", "/");
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("<html"));
        const std::optional<Session> session = LogIn(client, true);
        QVERIFY(session);
        // A second login, because Session keeps only the cookie's name and value, and the Secure
        // flag stands in the rest of the header.
        const HttpAnswer login = client.Ask("POST", "/api/login", LoginBody(Password),
                                            {{"Content-Type", "application/json"}});
        QVERIFY2(login.Header("Set-Cookie").contains("; Secure"), login.Header("Set-Cookie"));
        QVERIFY(WaitReady(client, *session));
        EventStream events;
        QVERIFY(events.Open(client, session->cookie));
        QVERIFY(events.Next());

        // Plain HTTP on the TLS port gets no page.
        QCOMPARE(Client().Ask("GET", "/", {}, {}, 3000).status, 0);
    }
};

// Guiless gives a QCoreApplication, which has the event loop the sockets and processes need and
// asks for no display. The class is declared in a .cpp file, so moc's output has to be included
// below it.
QTEST_GUILESS_MAIN(ServiceWebTest)
#include "service_web_test.moc"
