#include "heater/Transaction.h"

#include "heater/EventLoop.h"
#include "heater/PanelState.h"
#include "heater/Connection.h"
#include "link/LineTally.h"
#include "link/PortUnit.h"

namespace {
TTimer* replyTimer = nullptr;
std::function<void(const TransactionOutcome&)> observer;

void Tell(std::uint8_t code, bool answered, int attempts)
{
    if (observer)
        observer({code, answered, attempts, LineTally()});
}

void SwitchReplyTimer(bool on)
{
    if (replyTimer)
        replyTimer->SetEnabled(on);
}

enum class Attempt { Answered, Failed, PortClosed };

// Waits for the outcome of one transmission. Sleeps in the event dispatcher;
// the reader wakes it after every block, so a reply is seen at once. The
// port, the reply slot and the timer flag are looked at before every sleep
// as well as after it: a port that is already closed ends the transaction
// at once instead of after the reply timer. An answer's value goes to value.
Attempt AwaitReply(std::uint8_t code, std::uint8_t& value)
{
    for (;;) {
        if (!PortOpen)
            return Attempt::PortClosed;
        const bool ready = ReplyReady.load(std::memory_order_acquire);
        if (ready && ReplyCode.load(std::memory_order_relaxed) == code) {
            value = ReplyValue.load(std::memory_order_relaxed);
            return Attempt::Answered;
        }
        if (ReplyTimedOut || ready)
            return Attempt::Failed;
        WaitForEvents();
    }
}
} // namespace

void SetTransactionObserver(std::function<void(const TransactionOutcome&)> o)
{
    observer = std::move(o);
}

void SetReplyTimer(TTimer* timer)
{
    replyTimer = timer;
}

std::optional<std::uint8_t> SendCommand(std::uint8_t code, std::uint8_t parameter)
{
    if (Busy)
        return std::nullopt;
    Busy = true;
    TxFrame = EncodeCommand(code, parameter);
    // The link counts what comes back meanwhile, for whoever explains a failure.
    StartLineTally(code);
    std::uint8_t value = 0;
    for (int attempt = 0; attempt < CommandAttempts; ++attempt) {
        ReplyReady.store(false, std::memory_order_release);
        ReplyTimedOut = false;
        SendFrame();
        // A period still running after a reply to another code goes on.
        SwitchReplyTimer(true);
        switch (AwaitReply(code, value)) {
        case Attempt::Answered:
            SwitchReplyTimer(false);
            Busy = false;
            Tell(code, true, attempt + 1);
            return value;
        case Attempt::PortClosed:
            Busy = false;
            return std::nullopt;
        case Attempt::Failed:
            break;
        }
    }
    EnterNoConnection();
    SwitchReplyTimer(false);
    Busy = false;
    Tell(code, false, CommandAttempts);
    return std::nullopt;
}

void ReplyTimerTick()
{
    ReplyTimedOut = true;
    SwitchReplyTimer(false);
}
