// The transaction engine: one outstanding command, up to three
// transmissions of the same frame, each waiting for the reply timer.
#include "control/PanelState.h"
#include "ui/Unit1.h"

bool Connected = false;
bool Busy = false;
bool ReplyTimedOut = false;
bool Running = false;
int PollPhase = 0;
int LastAccepted[8] = {};

namespace {
enum class Attempt { Answered, Failed, PortClosed };

// Waits for the outcome of one transmission. Sleeps in the event dispatcher;
// the reader wakes it after every block, so a reply is seen at once.
Attempt AwaitReply(std::uint8_t code)
{
    for (;;) {
        WaitForEvents();
        if (!PortOpen)
            return Attempt::PortClosed;
        const bool ready = ReplyReady.load(std::memory_order_acquire);
        if (ready && ReplyCode.load(std::memory_order_relaxed) == code)
            return Attempt::Answered;
        if (ReplyTimedOut || ready)
            return Attempt::Failed;
    }
}
} // namespace

bool SendCommand(std::uint8_t code, std::uint8_t parameter)
{
    if (Busy)
        return false;
    Busy = true;
    TxFrame = EncodeCommand(code, parameter);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ReplyReady.store(false, std::memory_order_release);
        ReplyTimedOut = false;
        SendFrame();
        // A period still running after a reply to another code goes on.
        Form1->Timer2->SetEnabled(true);
        switch (AwaitReply(code)) {
        case Attempt::Answered:
            Form1->Timer2->SetEnabled(false);
            Busy = false;
            return true;
        case Attempt::PortClosed:
            Busy = false;
            return false;
        case Attempt::Failed:
            break;
        }
    }
    Connected = false;
    EnterNoConnection();
    Form1->Timer2->SetEnabled(false);
    Busy = false;
    return false;
}

void TForm1::Timer2Timer()
{
    ReplyTimedOut = true;
    Timer2->SetEnabled(false);
}
