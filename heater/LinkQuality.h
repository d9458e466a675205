// How the line to the heater has done over the last minute: of the
// transactions that ended in it, how many the heater answered, how many it
// left unanswered, how many transmissions were repeated, and how many
// damaged blocks came back. Fed with each transaction's outcome
// (Transaction.h); counts on a clock it is given, so that it is tested
// without a port or a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

struct LinkCounts {
    int answered = 0;       // transactions the heater answered
    int unanswered = 0;     // transactions left without an answer after every attempt
    int retries = 0;        // transmissions after a transaction's first
    std::size_t damaged = 0; // damaged blocks (wrong length, not a reply, bad checksum)

    bool operator==(const LinkCounts&) const = default;
};

class LinkQuality {
public:
    // Milliseconds on a clock that only goes forward.
    using Clock = std::function<std::int64_t()>;

    static constexpr std::int64_t WindowMs = 60000;

    // The steady clock unless another is given.
    explicit LinkQuality(Clock clock = {});

    // A transaction has ended: answered or not, after attempts
    // transmissions, with damaged blocks on the line meanwhile.
    void Record(bool answered, int attempts, std::size_t damaged);

    // What ended within the last minute: at most WindowMs ago.
    LinkCounts LastMinute() const;

private:
    struct Entry {
        std::int64_t at;
        bool answered;
        int retries;
        std::size_t damaged;
    };
    void Forget(std::int64_t now) const;

    Clock clock_;
    mutable std::deque<Entry> entries_;
};
