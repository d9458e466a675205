// The service's web page: an HTTP(S) server (libmicrohttpd) with the page's
// files, a login, a JSON API and an event stream of the state (docs/web.md).
// This class wires its rooms: the server (WebServer), the security policy
// (WebAuth), the router and its handlers (WebApi), and the event streams
// (WebStreams).
//
// Threads. libmicrohttpd runs a thread per connection (with a listening
// thread of its own); the service's objects live on the main thread and are
// touched only there. A connection's thread reads the request, serves the
// page's files (read into memory at start), and does the login (the
// password's hash takes a good part of a second: it must not hold up the
// heater's poll), the sessions (WebSessions, locked) and the history (it
// reads on a connection of its own; a month takes some 60 ms, which must not
// hold up the poll either). A request that needs
// the service (state, meta, command) is handed to the main thread
// (a queued call) and the connection's thread waits for its answer, which
// comes when the request has run in the service's one queue. An event
// stream's thread waits for the lines the main thread puts in its buffer
// (on StateChanged and Problem), or 15 s for a keep-alive. Why a thread per
// connection rather than one polling thread with suspended connections: an
// event stream then simply blocks, the login's hash never stalls the other
// clients, and the connections are few (at most 128, of them 32 event
// streams and 32 waiting for their requests), each thread with a small
// stack. A slow or stalled client holds only its own thread, until its
// request's deadline (WebServer) or libmicrohttpd's idle timeout closes it.
//
// At Stop (SIGTERM) every waiting request is answered 503, every event
// stream ends, and the server is stopped: no thread is left waiting.
#pragma once

#include <QObject>
#include <QString>

#include "service/History.h"
#include "service/ServiceRequests.h"
#include "service/WebOptions.h"
#include "service/web/WebApi.h"
#include "service/web/WebAuth.h"
#include "service/web/WebServer.h"
#include "service/web/WebStreams.h"

class HeaterService;

class WebFrontEnd : public QObject {
    Q_OBJECT
public:
    // history may be null: the history is then empty.
    WebFrontEnd(HeaterService& service, const WebOptions& options, const ::History* history,
                QObject* parent = nullptr);
    ~WebFrontEnd() override;

    // Binds the address and starts serving; false with the reason (an
    // address in use, a certificate GnuTLS does not take).
    bool Start(QString& why);
    // Ends every stream and waiting request and stops the server.
    void Stop();

    int Port() const { return server_.Port(); }

private:
    const WebOptions options_;
    ServiceRequests requests_;
    WebAuth auth_;
    WebStreams streams_;
    WebApi api_;
    WebServer server_;
};
