/*
 * Keeps one entry per finished transaction in time order and adds up those still inside the
 * window. Both recording and reading drop old entries first, which is why the deque is mutable.
 */
#include "heater/LinkQuality.h"

#include <chrono>

LinkQuality::LinkQuality(Clock clock) : clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
}

void LinkQuality::Record(bool answered, int attempts, std::size_t damaged)
{
    const std::int64_t now = clock_();
    Forget(now);
    // The first transmission is no retry: 3 attempts give 2, and 1 or 0 give 0.
    entries_.push_back({now, answered, attempts > 1 ? attempts - 1 : 0, damaged});
}

void LinkQuality::Forget(std::int64_t now) const
{
    // An entry exactly 60000 ms old still counts; at 60001 it goes.
    while (!entries_.empty() && now - entries_.front().at > WindowMs)
        entries_.pop_front();
}

LinkCounts LinkQuality::LastMinute() const
{
    Forget(clock_());
    LinkCounts counts;
    for (const Entry& e : entries_) {
        (e.answered ? counts.answered : counts.unanswered) += 1;
        counts.retries += e.retries;
        counts.damaged += e.damaged;
    }
    return counts;
}
