// The one road to the heater: one outstanding command, up to three
// transmissions of the same frame, each waiting for the reply timer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "link/LineTally.h"

class TTimer;

// How many times SendCommand transmits a command before giving up.
constexpr int CommandAttempts = 3;

// Sends the command up to three times and returns the value of the
// controller's answer to this code. None means no answer: after three
// attempts (the panel is then in the no-connection state), another
// transaction under way, or the port closed. What the line brought back
// meanwhile is in LineTally() (link/LineTally.h) until the next transaction
// starts.
std::optional<std::uint8_t> SendCommand(std::uint8_t code, std::uint8_t parameter);

// The reply timer (300 ms) SendCommand switches on for each attempt; given
// by whoever sets up the panel, whose tick handler calls ReplyTimerTick.
void SetReplyTimer(TTimer* timer);

// The reply timer's tick: the attempt's time is up; each start of the timer
// yields at most one tick.
void ReplyTimerTick();

// What a transaction came to: answered or not, after how many
// transmissions, and what the line brought back meanwhile.
struct TransactionOutcome {
    std::uint8_t code = 0;
    bool answered = false;
    int attempts = 0;
    LineCounts line;
};

// Who is told of each transaction as SendCommand ends it (on the UI thread),
// e.g. to keep count of the line (LinkQuality.h); none: nobody. A
// transaction that ends because the port closed, or that never began
// because another was under way, is not told.
void SetTransactionObserver(std::function<void(const TransactionOutcome&)> observer);
