/*
 * Hands events from the main thread to the connections' threads: Broadcast appends each event's
 * text to the streams' own buffers and wakes them, and Read drains one buffer into its connection.
 * mutex_ guards the set and stopping_, a stream's mutex its buffer and closed flag. The set is
 * copied under mutex_ and the streams locked only after its release, so the two are not nested
 * here. Once closed, a stream stays closed, but it counts towards the limits until Finished has
 * Forget erase it.
 */
#include "service/web/WebStreams.h"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <microhttpd.h>
#include <vector>

#include "service/Log.h"
#include "service/ServiceRequests.h"

std::optional<std::size_t> WebStream::Read(char* buffer, std::size_t max)
{
    std::unique_lock lock(mutex);
    // The condition is tested before waiting too, so an event queued between two reads is sent at
    // once.
    wake.wait_for(lock, std::chrono::milliseconds(EventKeepAliveMs), [&] { return closed || !out.isEmpty(); });
    // Its session may have ended (expired, or gone for a newer one).
    if (!closed && loggedIn && !loggedIn()) {
        closed = true;
        out.clear();
    }
    if (closed)
        return std::nullopt;
    // Still empty means the wait timed out. A line starting with a colon is a comment in
    // server-sent events, which pages ignore.
    if (out.isEmpty())
        out = QByteArrayLiteral(": keep-alive\n\n");
    // What does not fit stays for the next call: 300 bytes with a max of 128 go out as 128, 128
    // and 44.
    const qsizetype n = std::min(out.size(), qsizetype(max));
    std::memcpy(buffer, out.constData(), std::size_t(n));
    out.remove(0, n);
    return std::size_t(n);
}

void WebStream::Finished()
{
    owner->Forget(shared_from_this());
}

WebStreams::WebStreams(ServiceRequests& requests, QObject* parent) : QObject(parent), requests_(requests) {}

WebReply WebStreams::Open(const std::string& address, const QByteArray& session, std::function<bool()> loggedIn)
{
    auto stream = std::make_shared<WebStream>();
    stream->owner = this;
    stream->address = address;
    stream->session = session;
    stream->loggedIn = std::move(loggedIn);
    {
        // Checks and insertion share one lock, so two connections cannot both take the last place.
        const std::lock_guard lock(mutex_);
        if (stopping_)
            return ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the service is stopping"));
        const auto fromThere = std::count_if(streams_.begin(), streams_.end(),
                                             [&](const auto& s) { return s->address == address; });
        if (fromThere >= MaxEventStreamsPerAddress)
            return ErrorReply(MHD_HTTP_TOO_MANY_REQUESTS,
                              QStringLiteral("more than %1 event streams from one address").arg(MaxEventStreamsPerAddress));
        if (qsizetype(streams_.size()) >= MaxEventStreams)
            return ErrorReply(MHD_HTTP_SERVICE_UNAVAILABLE,
                              QStringLiteral("more than %1 event streams").arg(MaxEventStreams));
        streams_.insert(stream);
    }
    // The state now, first: made on the main thread, in order with the
    // changes that follow.
    const std::weak_ptr<WebStream> weak = stream;
    QMetaObject::invokeMethod(
        this,
        [this, weak] {
            if (const std::shared_ptr<WebStream> s = weak.lock())
                Broadcast("event: state\ndata: " + requests_.StateObject() + "\n\n", s);
        },
        Qt::QueuedConnection);
    WebReply reply;
    reply.type = "text/event-stream; charset=utf-8";
    reply.stream = stream;
    reply.headers.emplace_back("X-Accel-Buffering", "no");
    return reply;
}

void WebStreams::End(const std::vector<std::shared_ptr<WebStream>>& streams)
{
    for (const auto& stream : streams) {
        const std::lock_guard lock(stream->mutex);
        stream->closed = true;
        stream->out.clear();
        stream->wake.notify_all();
    }
}

void WebStreams::EndSession(const QByteArray& session)
{
    std::vector<std::shared_ptr<WebStream>> streams;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& stream : streams_)
            if (stream->session == session)
                streams.push_back(stream);
    }
    End(streams);
}

void WebStreams::Stop()
{
    std::vector<std::shared_ptr<WebStream>> streams;
    {
        const std::lock_guard lock(mutex_);
        // Set under the same lock as the copy: a stream opening meanwhile is either in the copy
        // and ended, or refused.
        stopping_ = true;
        streams.assign(streams_.begin(), streams_.end());
    }
    End(streams);
}

void WebStreams::Forget(const std::shared_ptr<WebStream>& stream)
{
    const std::lock_guard lock(mutex_);
    streams_.erase(stream);
}

void WebStreams::Broadcast(const QByteArray& event, const std::shared_ptr<WebStream>& only)
{
    std::vector<std::shared_ptr<WebStream>> streams;
    {
        const std::lock_guard lock(mutex_);
        if (only) {
            // The stream may have been forgotten before the queued call ran.
            if (streams_.count(only))
                streams.push_back(only);
        } else {
            streams.assign(streams_.begin(), streams_.end());
        }
    }
    for (const auto& stream : streams) {
        const std::lock_guard lock(stream->mutex);
        if (stream->closed)
            continue;
        // With 262,000 bytes waiting, a 200-byte event passes the 262,144 limit and ends the
        // stream; reaching it exactly does not.
        if (stream->out.size() + event.size() > MaxEventBacklog) {
            // It reads too slowly: it ends, and its page opens a new one.
            stream->closed = true;
            stream->out.clear();
            LogWarning(QStringLiteral("dropped a web event stream of %1: it reads too slowly")
                        .arg(QString::fromStdString(stream->address)));
        } else {
            stream->out += event;
        }
        stream->wake.notify_all();
    }
}

void WebStreams::OnStateChanged()
{
    {
        // Saves building the state for nobody; a stream opened just after gets it through Open's
        // queued call.
        const std::lock_guard lock(mutex_);
        if (streams_.empty())
            return;
    }
    Broadcast("event: state\ndata: " + requests_.StateObject() + "\n\n");
}

void WebStreams::OnProblem(const QString& text)
{
    Broadcast("event: problem\ndata: " + requests_.ProblemObject(text) + "\n\n");
}
