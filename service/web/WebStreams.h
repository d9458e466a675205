// The event streams (/api/events): every open page's stream of the state
// and the problems, as server-sent events. The main thread puts each event
// in every stream's buffer; a stream's connection thread waits for it, or
// sends a keep-alive after 15 s of nothing. A stream that reads too slowly
// is ended (its page opens a new one), and so is one whose session has
// ended (a logout, an expiry): at once at a logout, else at its next event
// or keep-alive.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/web/WebServer.h"

class ServiceRequests;
class WebStreams;

constexpr int MaxEventStreams = 32;
constexpr int MaxEventStreamsPerAddress = 8;
constexpr int EventKeepAliveMs = 15000;
constexpr qsizetype MaxEventBacklog = 256 * 1024; // an event stream's unsent lines

// One page's stream.
struct WebStream : WebStreamBody, std::enable_shared_from_this<WebStream> {
    WebStreams* owner = nullptr;
    std::string address;
    QByteArray session;               // its session's id
    std::function<bool()> loggedIn;   // whether that session is still there
    std::mutex mutex;
    std::condition_variable wake;
    QByteArray out; // the lines not sent yet
    bool closed = false;

    // What waits, a keep-alive after 15 s of nothing, or the end.
    std::optional<std::size_t> Read(char* buffer, std::size_t max) override;
    void Finished() override;
};

// Lives on the main thread; Open and Forget are called from the
// connections' threads.
class WebStreams : public QObject {
public:
    explicit WebStreams(ServiceRequests& requests, QObject* parent = nullptr);

    // A new stream for this address and session (its first event the state
    // now), or the refusal: too many, or the service stopping. loggedIn
    // tells whether the session is still there; the stream ends when not.
    WebReply Open(const std::string& address, const QByteArray& session, std::function<bool()> loggedIn);
    // Ends the streams of this session (logged out).
    void EndSession(const QByteArray& session);
    // Ends every stream; no new one opens.
    void Stop();

    // On the main thread: the state, or a problem, to every stream.
    void OnStateChanged();
    void OnProblem(const QString& text);

private:
    friend struct WebStream;
    void Broadcast(const QByteArray& event, const std::shared_ptr<WebStream>& only = nullptr);
    void Forget(const std::shared_ptr<WebStream>& stream);
    static void End(const std::vector<std::shared_ptr<WebStream>>& streams);

    ServiceRequests& requests_;
    std::mutex mutex_; // what follows, shared with the connections' threads
    bool stopping_ = false;
    std::set<std::shared_ptr<WebStream>> streams_;
};
