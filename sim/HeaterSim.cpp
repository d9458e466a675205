/*
 * Lets a test steer a simulated heater while a serving thread answers commands on the line. An
 * incoming command reaches Answer, which logs it, asks the faults for a verdict, runs the model
 * and hands back the reply with its pacing; frames for the log go through Record. The public
 * methods are thin: those for the model, faults and logs run a short lambda under mu, while those
 * for the pair and the registered link work under lifeMu. The model is given the time by its
 * callers, so the time-dependent getters advance it before they read.
 */
#include "sim/HeaterSim.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

#include "link/PortDiscovery.h"
#include "sim/Faults.h"
#include "sim/HeaterModel.h"
#include "sim/PortRegistration.h"
#include "sim/PtyServer.h"

namespace {
using Clock = std::chrono::steady_clock;
} // namespace

// Neither mutex is recursive, and no method here takes lifeMu while holding mu. Keep it so: code
// running under mu must not call SlavePath, Open or Close.
struct HeaterSim::Impl final : LineHandler {
    // --- everything shared with the serving thread, under mu.
    mutable std::mutex mu;
    mutable std::condition_variable receivedChanged;
    HeaterModel model{Clock::now()};
    Faults faults{std::random_device{}()};
    std::deque<SimFrame> log;
    std::deque<ReceivedCommand> received;
    // Counts on where received is trimmed: after 100001 commands the deque holds 100000 entries
    // but this stands at 100001, so WaitForReceived can still reach such a count.
    std::size_t receivedCount = 0; // since the last ClearLog, not trimmed
    FrameObserver observer;

    // --- the pair and the registration; only the controlling side touches
    // these, under lifeMu. Declared last so that the serving thread is gone
    // before anything it uses.
    mutable std::mutex lifeMu;
    PortRegistration port;
    PtyServer line{*this};

    // Appends to the log and tells the observer (takes mu).
    void Record(const SimFrame& frame, FrameKind kind, std::uint8_t code) override
    {
        FrameObserver notifyObserver;
        {
            std::lock_guard lock(mu);
            log.push_back(frame);
            while (log.size() > LogLimit)
                log.pop_front();
            // Copied so that the call below runs without mu; an observer that calls Log() or
            // Mode() would otherwise block on the lock its own thread holds.
            notifyObserver = observer;
        }
        if (notifyObserver)
            notifyObserver(frame, kind, code);
    }

    // Logs the command, lets the faults decide, and has the model carry it
    // out unless it goes unheard (takes mu).
    LineReply Answer(std::uint8_t code, std::uint8_t parameter) override
    {
        // Held to the end, so a setter on another thread cannot change the faults between Judge
        // and Compose, or the model between the verdict and Execute.
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        received.push_back({now, code, parameter});
        while (received.size() > LogLimit)
            received.pop_front();
        // Counted before the verdict, so commands that go unanswered also satisfy WaitForReceived.
        ++receivedCount;
        // A woken waiter still needs mu, which is free only once this method returns. When
        // WaitForReceived succeeds, the model has therefore already carried out the command,
        // though its reply may not have been written yet.
        receivedChanged.notify_all();

        const Verdict verdict = faults.Judge(code);
        LineReply reply;
        if (!verdict.heard)
            return reply;
        // Runs even when the reply is to be spoiled, since the faults only alter the bytes built
        // from this value in Compose.
        const std::uint8_t value = model.Execute(code, parameter, now);
        reply.send = true;
        reply.bytes = faults.Compose(verdict, code, value);
        reply.delayMs = verdict.delayMs;
        reply.pieces = verdict.pieces;
        reply.pauseMs = verdict.pauseMs;
        reply.byteTiming = verdict.byteTiming;
        return reply;
    }

    // --- under lifeMu.
    bool OpenLocked()
    {
        // An open pair keeps its slave path, so a link already placed needs no change.
        if (line.IsOpen())
            return true;
        if (!line.Open())
            return false;
        // Registered() goes by the lock, which outlasts Withdraw. After Unplug and Plug it is
        // still true, and the link is placed again at the new slave path. Place may give the
        // registration up if the name was taken meanwhile; the pair is open all the same, so the
        // result stays true.
        if (port.Registered())
            port.Place(line.SlavePath());
        return true;
    }

    bool CloseLocked()
    {
        if (!line.Close())
            return false;
        // Does nothing without a registration. Otherwise it also forgets the link's target, so
        // that a later Place treats any link found there as someone else's.
        port.Withdraw();
        return true;
    }

    // Runs f on the model or the faults under mu.
    template <typename F>
    auto Shared(F f) const
    {
        // f must not call Shared, Record or Answer, which would lock mu a second time. Return
        // values, not references into the shared state, as the lock ends with this call.
        std::lock_guard lock(mu);
        return f();
    }
};

HeaterSim::HeaterSim() : d_(std::make_unique<Impl>()) {}

HeaterSim::~HeaterSim()
{
    // Close takes the link away and keeps the lock; Unregister then removes the lock file. In this
    // order the link is never left without its lock held.
    Close();
    Unregister();
}

bool HeaterSim::Open()
{
    std::lock_guard lock(d_->lifeMu);
    return d_->OpenLocked();
}

void HeaterSim::Close()
{
    std::lock_guard lock(d_->lifeMu);
    d_->CloseLocked();
}

void HeaterSim::SetDevice(const std::string& path)
{
    std::lock_guard lock(d_->lifeMu);
    d_->line.SetDevice(path);
}

std::string HeaterSim::SlavePath() const
{
    std::lock_guard lock(d_->lifeMu);
    return d_->line.SlavePath();
}

// --- the model ---------------------------------------------------------

void HeaterSim::SetMode(std::uint8_t mode)
{
    d_->Shared([&] { d_->model.SetMode(mode, Clock::now()); });
}

std::uint8_t HeaterSim::Mode() const
{
    return d_->Shared([&] {
        d_->model.Advance(Clock::now());
        return d_->model.Mode();
    });
}

void HeaterSim::SetVoltage(std::uint8_t raw)
{
    d_->Shared([&] { d_->model.SetVoltage(raw); });
}

std::uint8_t HeaterSim::Voltage() const
{
    // The sag depends on whether the glow plug is on, so a kindling stage that has run out must be
    // ended before the voltage is read.
    return d_->Shared([&] {
        d_->model.Advance(Clock::now());
        return d_->model.Voltage();
    });
}

void HeaterSim::SetSag(double volts)
{
    d_->Shared([&] { d_->model.SetSag(volts); });
}

void HeaterSim::SetTemperature(std::uint8_t raw)
{
    d_->Shared([&] { d_->model.SetCabinTemperature(raw, Clock::now()); });
}

std::uint8_t HeaterSim::Temperature() const
{
    return d_->Shared([&] {
        d_->model.Advance(Clock::now());
        return d_->model.Temperature();
    });
}

void HeaterSim::SetThermal(bool on)
{
    d_->Shared([&] { d_->model.SetThermal(on, Clock::now()); });
}

void HeaterSim::SetAmbient(double celsius)
{
    d_->Shared([&] { d_->model.SetAmbient(celsius, Clock::now()); });
}

void HeaterSim::SetCabinTemperature(double celsius)
{
    d_->Shared([&] { d_->model.SetCabinTemperature(celsius, Clock::now()); });
}

double HeaterSim::CabinTemperature() const
{
    return d_->Shared([&] {
        d_->model.Advance(Clock::now());
        return d_->model.CabinTemperature();
    });
}

void HeaterSim::SetFailStarts(int n)
{
    d_->Shared([&] { d_->model.SetFailStarts(n); });
}

void HeaterSim::SetTimeScale(double scale)
{
    // The present time marks where the new scale begins: 10 s at scale 1 followed by 2 s at scale
    // 60 make 130 s of heater time.
    d_->Shared([&] { d_->model.SetTimeScale(scale, Clock::now()); });
}

std::uint8_t HeaterSim::Setting(std::uint8_t setCode) const
{
    return d_->Shared([&] { return d_->model.Setting(setCode); });
}

void HeaterSim::SetSetting(std::uint8_t setCode, std::uint8_t value)
{
    d_->Shared([&] { d_->model.SetSetting(setCode, value); });
}

void HeaterSim::SetSettingRange(std::uint8_t setCode, std::uint8_t lo, std::uint8_t hi)
{
    d_->Shared([&] { d_->model.SetSettingRange(setCode, lo, hi); });
}

std::uint8_t HeaterSim::PermanentSetting(std::uint8_t setCode) const
{
    return d_->Shared([&] { return d_->model.PermanentSetting(setCode); });
}

std::uint8_t HeaterSim::FactorySetting(std::uint8_t setCode)
{
    return HeaterModel::FactorySetting(setCode);
}

bool HeaterSim::ActuatorOn(std::uint8_t onCode) const
{
    return d_->Shared([&] { return d_->model.ActuatorOn(onCode); });
}

void HeaterSim::SetModeTimings(int kindlingMs, int burning1Ms, int blowingMs)
{
    d_->Shared([&] { d_->model.SetModeTimings(kindlingMs, burning1Ms, blowingMs, Clock::now()); });
}

// --- faults --------------------------------------------------------------

void HeaterSim::SetSilent(bool on)
{
    d_->Shared([&] { d_->faults.SetSilent(on); });
}

void HeaterSim::SetWrongCode(bool on)
{
    d_->Shared([&] { d_->faults.SetWrongCode(on); });
}

void HeaterSim::SetBadChecksum(bool on)
{
    d_->Shared([&] { d_->faults.SetBadChecksum(on); });
}

void HeaterSim::SetDropEvery(int n)
{
    d_->Shared([&] { d_->faults.SetDropEvery(n); });
}

void HeaterSim::SetNoiseBefore(std::size_t n)
{
    d_->Shared([&] { d_->faults.SetNoiseBefore(n); });
}

void HeaterSim::SetNoiseAfter(std::size_t n)
{
    d_->Shared([&] { d_->faults.SetNoiseAfter(n); });
}

void HeaterSim::SetSplit(int pieces, int pauseMs)
{
    d_->Shared([&] { d_->faults.SetSplit(pieces, pauseMs); });
}

void HeaterSim::SetDelayMs(int ms)
{
    d_->Shared([&] { d_->faults.SetDelayMs(ms); });
}

void HeaterSim::SetByteTiming(bool on)
{
    d_->Shared([&] { d_->faults.SetByteTiming(on); });
}

void HeaterSim::SetAnswerLimit(int n)
{
    d_->Shared([&] { d_->faults.SetAnswerLimit(n); });
}

void HeaterSim::SetSilentCodes(std::set<std::uint8_t> codes)
{
    d_->Shared([&] { d_->faults.SetSilentCodes(std::move(codes)); });
}

void HeaterSim::PushScript(ScriptStep step)
{
    d_->Shared([&] { d_->faults.PushScript(step); });
}

// --- the line ------------------------------------------------------------

void HeaterSim::WriteRaw(const std::vector<std::uint8_t>& bytes)
{
    // SlavePath takes lifeMu itself, so it is called before the lock below. With no pair open
    // nothing is logged either.
    if (bytes.empty() || SlavePath().empty())
        return;
    // Logged outside lifeMu so that the observer may call SlavePath().
    d_->Record({Clock::now(), false, bytes}, FrameKind::Raw, 0);
    std::lock_guard lock(d_->lifeMu);
    d_->line.Write(bytes);
}

bool HeaterSim::Unplug()
{
    std::lock_guard lock(d_->lifeMu);
    return d_->CloseLocked();
}

bool HeaterSim::Plug()
{
    std::lock_guard lock(d_->lifeMu);
    return d_->OpenLocked();
}

// --- the log -------------------------------------------------------------

std::vector<SimFrame> HeaterSim::Log() const
{
    // A copy made under mu, so the caller can walk it while new frames arrive; the serving thread
    // waits if it needs mu during the copying.
    return d_->Shared([&] { return std::vector<SimFrame>(d_->log.begin(), d_->log.end()); });
}

std::vector<ReceivedCommand> HeaterSim::Received() const
{
    return d_->Shared([&] { return std::vector<ReceivedCommand>(d_->received.begin(), d_->received.end()); });
}

std::vector<std::uint8_t> HeaterSim::ReceivedCodes() const
{
    return d_->Shared([&] {
        std::vector<std::uint8_t> codes;
        codes.reserve(d_->received.size());
        for (const auto& r : d_->received)
            codes.push_back(r.code);
        return codes;
    });
}

void HeaterSim::ClearLog()
{
    d_->Shared([&] {
        d_->log.clear();
        d_->received.clear();
        // Reset together with the logs, so WaitForReceived(1) after this waits for a new command.
        // A wait already under way starts over too: with 2 of 3 received, it needs 3 more.
        d_->receivedCount = 0;
    });
}

bool HeaterSim::WaitForReceived(std::size_t count, int timeoutMs) const
{
    std::unique_lock lock(d_->mu);
    // Waiting releases mu so that Answer can run. A negative timeout counts as 0, which just
    // checks the count once, and a count of 0 succeeds at once.
    return d_->receivedChanged.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                        [&] { return d_->receivedCount >= count; });
}

void HeaterSim::SetFrameObserver(FrameObserver observer)
{
    // An empty observer turns the calls off. Record may still be running its copy of the previous
    // one when this returns, so what that one uses must live on until then.
    d_->Shared([&] { d_->observer = std::move(observer); });
}

// --- registration --------------------------------------------------------

std::string HeaterSim::DefaultLinkPath()
{
    return DefaultVirtualPortDir() + "/heater-sim";
}

bool HeaterSim::Register(const std::string& linkPath)
{
    std::lock_guard lock(d_->lifeMu);
    // Checked under the same lock as the registration, so the pair cannot close or change its
    // slave path before the link is made.
    if (linkPath.empty() || !d_->line.IsOpen())
        return false;
    return d_->port.Register(linkPath, d_->line.SlavePath());
}

void HeaterSim::Unregister()
{
    std::lock_guard lock(d_->lifeMu);
    d_->port.Unregister();
}
