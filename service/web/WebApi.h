// The web page's router: the page's files, and the JSON API as a table of
// routes (method and path, whether it takes a session and its CSRF token,
// the handler). Its Answer runs on the connections' threads. A request
// that needs the service (state, meta, command) is handed to the main
// thread (a queued call) and the connection's thread waits for its answer,
// which comes when the request has run in the service's one queue; the
// history is read on the connection's thread (a month takes some 60 ms,
// which must not hold up the heater's poll).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "service/History.h"
#include "service/web/WebAuth.h"
#include "service/web/WebServer.h"

class HeaterService;
class ServiceRequests;
class WebStreams;

constexpr int MaxHistoryPoints = ::History::MaxPoints;

// Lives on the main thread.
class WebApi : public QObject {
public:
    using Reply = WebReply;

    // history may be null: the history is then empty.
    WebApi(HeaterService& service, ServiceRequests& requests, WebAuth& auth, WebStreams& streams,
           const ::History* history, QObject* parent = nullptr);

    // Reads the page's files (built in as resources under :/web).
    void LoadPage();
    // The answer to a request, on its connection's thread.
    Reply Answer(const WebRequest& request);
    // Answers every waiting request 503; no new one waits.
    void Stop();

private:
    struct Route;
    static const Route Routes[];
    using Session = std::optional<WebSessions::Session>;

    // The routes' handlers, on a connection's thread.
    Reply GetSession(const WebRequest& request, const Session& session);
    Reply PostLogin(const WebRequest& request, const Session& session);
    Reply PostLogout(const WebRequest& request, const Session& session);
    Reply GetEvents(const WebRequest& request, const Session& session);
    Reply GetState(const WebRequest& request, const Session& session);
    Reply GetMeta(const WebRequest& request, const Session& session);
    Reply GetHistory(const WebRequest& request, const Session& session);
    Reply PostCommand(const WebRequest& request, const Session& session);
    // Runs work on the main thread and waits for the reply it gives.
    Reply OnMainThread(std::function<void(std::function<void(Reply)>)> work);

    // On the main thread.
    Reply Meta() const;
    void Command(const QByteArray& body, const std::string& address, std::function<void(Reply)> reply);
    // On a connection's thread.
    Reply History(const QString& range, const QString& from, const QString& to) const;

    HeaterService& service_;
    ServiceRequests& requests_;
    WebAuth& auth_;
    WebStreams& streams_;
    const ::History* history_;
    QHash<QString, std::pair<QByteArray, QByteArray>> files_; // name -> contents, type

    struct Waiting;
    std::mutex mutex_; // what follows, shared with the connections' threads
    bool stopping_ = false;
    std::set<std::shared_ptr<Waiting>> waiting_;
};
