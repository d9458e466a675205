// heater-sim: a simulated heater controller on a pseudo-terminal.
//
// Prints the slave device on its first line, registers it where the panel
// looks for ports (unless --no-link): a symlink to it, live while this
// process holds the lock on the lock file beside it. Answers the panel until
// SIGINT, SIGTERM or SIGHUP, then removes the link and the lock file and
// exits 0. Killed outright, it leaves both behind, but the lock dies with
// it, so the panel no longer offers the link.
//
// With --chaos it injects random faults for as long as it runs. SIGUSR2 makes
// it fall silent; SIGUSR1 ends both (chaos: every fault off, plugged in).
//
// A frame log that cannot be written (a full disk) ends it with status 1,
// the link removed; a reader that went away (a closed pipe) only ends the
// log.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>
#include <condition_variable>
#include <random>
#include <thread>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "kalvenor/Version.h"
#include "protocol/Commands.h"
#include "sim/HeaterModel.h"
#include "sim/HeaterSim.h"
#include "sim/PortRegistration.h"

namespace {

constexpr int UsageError = 2;

const char* const UsageText =
    "Usage: heater-sim [options]\n"
    "Simulates the heater controller on a pseudo-terminal. The first line of output\n"
    "is the device path; then one line per frame received (rx) and reply sent (tx).\n"
    "\n"
    "Options:\n"
    "  --silent             never answer\n"
    "  --wrong-code         answer with the command code + 1\n"
    "  --bad-checksum       answer with a wrong checksum\n"
    "  --drop-every N       leave every Nth frame unanswered (0 = off)\n"
    "  --noise-before N     write N random bytes before each reply\n"
    "  --noise-after N      write N random bytes after each reply\n"
    "  --split PIECES:MS    write each reply in PIECES pieces, MS ms apart\n"
    "  --delay MS           wait MS ms before each reply\n"
    "  --real-timing        write replies at 9600 baud (about 1 ms per byte)\n"
    "  --voltage N          raw voltage reading, 0..255 (default 148); with --sag,\n"
    "                       the resting voltage\n"
    "  --sag V              the voltage drops by V volts, 0..10, while the glow plug\n"
    "                       is on (kindling, or PlugOn) (default 0)\n"
    "  --temperature N      raw temperature reading, 0..255 (default 25); a fixed\n"
    "                       reading, not with the thermal model\n"
    "  --thermal            the temperature reading is a cabin that warms while the\n"
    "                       heater burns (kindling slowly, burning 2 fastest) and\n"
    "                       cools toward the ambient temperature otherwise\n"
    "  --ambient C          ambient temperature, -40..60 degrees (default 5);\n"
    "                       implies --thermal\n"
    "  --cabin C            cabin temperature at the start, -40..100 degrees\n"
    "                       (default the ambient); implies --thermal\n"
    "  --fail-starts N      the next N starts fail: kindling, then back to stop\n"
    "                       without burning; N = always: every start (default 0)\n"
    "  --time-scale X       heater time (the modes' timing, the cabin) runs X times\n"
    "                       as fast, 0.001..100000; the line's timing stays real\n"
    "                       (default 1)\n"
    "  --mode N             initial mode, 0..255 (default 0, stop)\n"
    "  --link PATH          make the port symlink at PATH\n"
    "                       (default $XDG_RUNTIME_DIR/kalvenor/ports/heater-sim)\n"
    "  --no-link            make no symlink\n"
    "  --device PATH        serve this existing terminal instead of a new\n"
    "                       pseudo-terminal (e.g. the host end of an emulated\n"
    "                       serial adapter); makes no symlink unless --link\n"
    "  --chaos SEED         inject random faults (silence, drops, wrong codes, bad\n"
    "                       checksums, noise bursts, split and delayed replies,\n"
    "                       unplugging) until SIGUSR1\n"
    "  --quiet              do not print frames\n"
    "  -h, --help           show this help\n"
    "  --version            show the version\n"
    "\n"
    "Signals:\n"
    "  SIGUSR2              fall silent (as if unplugged from the heater's side)\n"
    "  SIGUSR1              answer again after SIGUSR2, and end --chaos (every\n"
    "                       fault off, the port plugged in)\n"
    "  SIGINT, SIGTERM, SIGHUP   remove the link and exit 0\n"
    "\n"
    "A link another running heater-sim serves is refused (exit 1). A frame log\n"
    "that cannot be written ends the program with exit 1.\n";

struct Options {
    bool silent = false;
    bool wrongCode = false;
    bool badChecksum = false;
    int dropEvery = 0;
    int noiseBefore = 0;
    int noiseAfter = 0;
    int splitPieces = 1;
    int splitPauseMs = 0;
    int delayMs = 0;
    bool realTiming = false;
    std::optional<int> voltage;
    double sag = 0.0;
    std::optional<int> temperature;
    std::string thermal; // the option that turned the thermal model on, if any
    std::optional<double> ambient;
    std::optional<double> cabin;
    int failStarts = 0; // -1 = always
    double timeScale = 1.0;
    std::optional<int> mode;
    std::optional<std::string> link;
    bool noLink = false;
    std::optional<std::string> device;
    bool quiet = false;
    std::optional<int> chaos;
};

[[noreturn]] void UsageFailure(const std::string& problem)
{
    std::fprintf(stderr, "heater-sim: %s (see heater-sim --help)\n", problem.c_str());
    std::exit(UsageError);
}

// Standard output ends where it ends: a failed write (a full disk) is
// reported, a reader that went away only ends the log.
[[noreturn]] void ExitPrinting(const char* text)
{
    const bool written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    const int error = errno;
    if (!written && error != EPIPE) {
        std::fprintf(stderr, "heater-sim: cannot write to standard output: %s\n", std::strerror(error));
        std::exit(1);
    }
    std::exit(0);
}

int ParseNumber(std::string_view option, std::string_view text, int lo, int hi)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < lo || value > hi)
        UsageFailure(std::string(option) + " needs a whole number from " + std::to_string(lo) + " to "
                     + std::to_string(hi) + ", not '" + std::string(text) + "'");
    return value;
}

// A number with or without decimals, within [lo, hi] (written loText and
// hiText in the message).
double ParseDecimal(std::string_view option, std::string_view text, double lo, double hi, std::string_view loText,
                    std::string_view hiText)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(value >= lo && value <= hi))
        UsageFailure(std::string(option) + " needs a number from " + std::string(loText) + " to "
                     + std::string(hiText) + ", not '" + std::string(text) + "'");
    return value;
}

const std::set<std::string> ValueOptions{"--drop-every", "--noise-before", "--noise-after", "--split",
                                          "--delay",      "--voltage",      "--temperature", "--mode",
                                          "--link",       "--device",       "--chaos",       "--sag",
                                          "--ambient",    "--cabin",        "--fail-starts", "--time-scale"};

// The words as CLI11 is to read them, last first: -h is --help, but only on
// its own (not the first letter of "-hx"), and "--name=" gives the option an
// empty value (CLI11 would take the next word for it). They end before a
// "--" that is not an option's value: CLI11 would read the words after it
// as values, here it is a word no option knows.
std::vector<std::string> ForCli11(int argc, char** argv, bool& doubleDash)
{
    std::vector<std::string> words;
    doubleDash = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h") {
            words.emplace_back("--help");
        } else if (arg.ends_with('=') && ValueOptions.contains(arg.substr(0, arg.size() - 1))) {
            words.push_back(arg.substr(0, arg.size() - 1));
            words.emplace_back();
        } else if (arg == "--" && !(i > 1 && ValueOptions.contains(argv[i - 1]))) {
            doubleDash = true;
            break;
        } else {
            words.push_back(arg);
        }
    }
    return {words.rbegin(), words.rend()};
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    constexpr int MaxMs = 600000;
    constexpr int MaxCount = 1000000;
    constexpr int MaxNoise = 4096;

    // Every option is acted on where it stands, as CLI11 reads it: a bad
    // value or --help ends the reading there, unless a word that is no
    // option came before it.
    CLI::App line;
    line.set_help_flag(); // --help is ours: UsageText
    line.allow_extras();
    const auto checkUnknown = [&line] {
        if (line.remaining_size() > 0)
            UsageFailure("unknown option '" + line.remaining().front() + "'");
    };
    const auto flag = [&](const std::string& name, std::function<void()> act) {
        line.add_flag_callback(name, [checkUnknown, act] {
                checkUnknown();
                act();
            })
            ->disable_flag_override()
            ->trigger_on_parse();
    };
    const auto option = [&](const std::string& name, std::function<void(const std::string&)> take) {
        line.add_option_function<std::string>(name, [checkUnknown, take](const std::string& value) {
                checkUnknown();
                take(value);
            })
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->allow_extra_args(false)
            ->trigger_on_parse();
    };
    const auto number = [&](const std::string& name, int lo, int hi, std::function<void(int)> set) {
        option(name, [name, lo, hi, set](const std::string& value) { set(ParseNumber(name, value, lo, hi)); });
    };

    flag("--help", [] { ExitPrinting(UsageText); });
    flag("--version", [] { ExitPrinting("heater-sim " KALVENOR_VERSION "\n"); });
    flag("--silent", [&] { o.silent = true; });
    flag("--wrong-code", [&] { o.wrongCode = true; });
    flag("--bad-checksum", [&] { o.badChecksum = true; });
    number("--drop-every", 0, MaxCount, [&](int n) { o.dropEvery = n; });
    number("--noise-before", 0, MaxNoise, [&](int n) { o.noiseBefore = n; });
    number("--noise-after", 0, MaxNoise, [&](int n) { o.noiseAfter = n; });
    option("--split", [&](const std::string& v) {
        const auto colon = v.find(':');
        if (colon == std::string::npos)
            UsageFailure("--split needs PIECES:MS, not '" + v + "'");
        o.splitPieces = ParseNumber("--split PIECES", std::string_view(v).substr(0, colon), 1, 255);
        o.splitPauseMs = ParseNumber("--split MS", std::string_view(v).substr(colon + 1), 0, MaxMs);
    });
    number("--delay", 0, MaxMs, [&](int n) { o.delayMs = n; });
    flag("--real-timing", [&] { o.realTiming = true; });
    number("--voltage", 0, 255, [&](int n) { o.voltage = n; });
    const auto decimal = [&](const std::string& name, double lo, double hi, std::string loText, std::string hiText,
                             std::function<void(double)> set) {
        option(name, [=](const std::string& value) { set(ParseDecimal(name, value, lo, hi, loText, hiText)); });
    };
    decimal("--sag", 0, 10, "0", "10", [&](double v) { o.sag = v; });
    number("--temperature", 0, 255, [&](int n) { o.temperature = n; });
    const auto thermalBy = [&](const std::string& name) {
        if (o.thermal.empty())
            o.thermal = name;
    };
    flag("--thermal", [&] { thermalBy("--thermal"); });
    decimal("--ambient", -40, 60, "-40", "60", [&](double v) {
        o.ambient = v;
        thermalBy("--ambient");
    });
    decimal("--cabin", -40, 100, "-40", "100", [&](double v) {
        o.cabin = v;
        thermalBy("--cabin");
    });
    option("--fail-starts", [&](const std::string& v) {
        constexpr int MaxStarts = 1000000;
        if (v == "always")
            o.failStarts = -1;
        else if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 7
                 || std::stoi(v) > MaxStarts)
            UsageFailure("--fail-starts needs a whole number from 0 to " + std::to_string(MaxStarts)
                         + " or 'always', not '" + v + "'");
        else
            o.failStarts = std::stoi(v);
    });
    decimal("--time-scale", 0.001, 100000, "0.001", "100000", [&](double v) { o.timeScale = v; });
    number("--mode", 0, 255, [&](int n) { o.mode = n; });
    option("--link", [&](const std::string& v) {
        if (v.empty())
            UsageFailure("--link needs a path");
        o.link = v;
    });
    flag("--no-link", [&] { o.noLink = true; });
    option("--device", [&](const std::string& v) {
        if (v.empty())
            UsageFailure("--device needs a path");
        o.device = v;
    });
    number("--chaos", 0, std::numeric_limits<int>::max(), [&](int n) { o.chaos = n; });
    flag("--quiet", [&] { o.quiet = true; });

    bool doubleDash = false;
    const std::vector<std::string> words = ForCli11(argc, argv, doubleDash);
    try {
        std::vector<std::string> unread = words;
        line.parse(unread);
    } catch (const CLI::ParseError&) {
        checkUnknown();
        // A flag given a value ("--quiet=yes"), or an option with a value
        // that lacks it (only as the last word).
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos
                                               && !ValueOptions.contains(std::string(arg.substr(0, eq)))
                                               && !(i > 1 && ValueOptions.contains(argv[i - 1])))
                UsageFailure(std::string(arg.substr(0, eq)) + " takes no value");
        }
        if (!words.empty() && ValueOptions.contains(words.front()))
            UsageFailure(words.front() + " needs a value");
        UsageFailure("cannot read the options");
    }
    checkUnknown();
    if (doubleDash)
        UsageFailure("unknown option '--'");
    if (o.noLink && o.link)
        UsageFailure("--link and --no-link exclude each other");
    if (o.temperature && !o.thermal.empty())
        UsageFailure("--temperature and " + o.thermal + " exclude each other");
    if (o.device && !o.link)
        o.noLink = true;
    return o;
}

// The frame log on standard output; callers hold the output lock. The
// first write that fails for another reason than a reader gone away is
// kept in logFailure (its errno), and the main thread is woken to end.
std::atomic<int> logFailure{0};
bool logGone = false;

void LogLine(const std::string& line)
{
    if (logGone || logFailure.load() != 0)
        return;
    errno = 0;
    if (std::printf("%s\n", line.c_str()) >= 0 && std::fflush(stdout) == 0)
        return;
    const int error = errno != 0 ? errno : EIO;
    if (error == EPIPE) {
        logGone = true;
        return;
    }
    logFailure.store(error);
    ::kill(::getpid(), SIGTERM);
}

std::string Describe(FrameKind kind, std::uint8_t code)
{
    const auto named = [](std::uint8_t c) {
        const std::string_view name = CommandName(c);
        return name.empty() ? "code " + std::to_string(c) : std::string(name);
    };
    switch (kind) {
    case FrameKind::Command: return named(code);
    case FrameKind::Reply: return named(code);
    case FrameKind::Echo: return "(echo) " + named(code);
    case FrameKind::Invalid: return "(not a frame)";
    case FrameKind::Raw: return "(raw)";
    }
    return {};
}

// Random fault episodes with normal stretches between them, until stopped.
class Chaos {
public:
    Chaos(HeaterSim& sim, unsigned seed, std::function<void(const std::string&)> say)
        : sim_(sim), random_(seed), say_(std::move(say)), thread_([this] { Run(); })
    {
    }
    ~Chaos() { Stop(); }

    void Stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

    // False when stopped meanwhile.
    bool Sleep(int seconds)
    {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
    }

    void Clear()
    {
        sim_.SetSilent(false);
        sim_.SetWrongCode(false);
        sim_.SetBadChecksum(false);
        sim_.SetDropEvery(0);
        sim_.SetNoiseBefore(0);
        sim_.SetNoiseAfter(0);
        sim_.SetSplit(1, 0);
        sim_.SetDelayMs(0);
    }

    void Run()
    {
        while (Sleep(Pick(3, 12))) {
            const int seconds = Pick(2, 15);
            std::string what;
            switch (Pick(0, 8)) {
            case 0: sim_.SetSilent(true); what = "silent"; break;
            case 1: sim_.SetDropEvery(Pick(2, 4)); what = "dropping frames"; break;
            case 2: sim_.SetWrongCode(true); what = "wrong codes"; break;
            case 3: sim_.SetBadChecksum(true); what = "bad checksums"; break;
            case 4: sim_.SetNoiseBefore(static_cast<std::size_t>(Pick(1, 20))); what = "noise before replies"; break;
            case 5: sim_.SetNoiseAfter(static_cast<std::size_t>(Pick(256, 400))); what = "noise bursts after replies"; break;
            case 6: sim_.SetSplit(Pick(2, 4), Pick(5, 40)); what = "split replies"; break;
            case 7: sim_.SetDelayMs(Pick(50, 400)); what = "delayed replies"; break;
            default: what = "unplugged"; break;
            }
            say_("# chaos: " + what + " for " + std::to_string(seconds) + " s");
            const bool unplug = what == "unplugged";
            if (unplug)
                sim_.Unplug();
            const bool going = Sleep(seconds);
            Clear();
            if (unplug) {
                sim_.Plug();
                say_("# plugged in again: " + sim_.SlavePath());
            }
            if (!going)
                break;
        }
        Clear();
        sim_.Plug();
    }

    HeaterSim& sim_;
    std::mt19937 random_;
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    const auto started = std::chrono::steady_clock::now();
    const Options options = ParseOptions(argc, argv);

    // The signals that end the program are taken with sigwait below; blocking
    // them before any thread starts keeps every thread out of their way.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGHUP);
    sigaddset(&endSignals, SIGUSR1);
    sigaddset(&endSignals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    // A closed stdout must not kill us before the link is removed.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the simulator: its serving thread prints under it.
    std::mutex outputMutex;
    HeaterSim sim;
    sim.SetSilent(options.silent);
    sim.SetWrongCode(options.wrongCode);
    sim.SetBadChecksum(options.badChecksum);
    sim.SetDropEvery(options.dropEvery);
    sim.SetNoiseBefore(static_cast<std::size_t>(options.noiseBefore));
    sim.SetNoiseAfter(static_cast<std::size_t>(options.noiseAfter));
    sim.SetSplit(options.splitPieces, options.splitPauseMs);
    sim.SetDelayMs(options.delayMs);
    sim.SetByteTiming(options.realTiming);
    if (options.voltage)
        sim.SetVoltage(static_cast<std::uint8_t>(*options.voltage));
    if (options.temperature)
        sim.SetTemperature(static_cast<std::uint8_t>(*options.temperature));
    sim.SetSag(options.sag);
    sim.SetFailStarts(options.failStarts);
    sim.SetTimeScale(options.timeScale);
    if (!options.thermal.empty()) {
        const double ambient = options.ambient.value_or(HeaterModel::DefaultAmbient);
        sim.SetAmbient(ambient);
        sim.SetCabinTemperature(options.cabin.value_or(ambient));
        sim.SetThermal(true);
    }
    if (options.mode)
        sim.SetMode(static_cast<std::uint8_t>(*options.mode));

    if (!options.quiet) {
        sim.SetFrameObserver([&](const SimFrame& frame, FrameKind kind, std::uint8_t code) {
            const double ms = std::chrono::duration<double, std::milli>(frame.time - started).count();
            std::string hex;
            for (const std::uint8_t b : frame.bytes) {
                char two[4];
                std::snprintf(two, sizeof two, hex.empty() ? "%02x" : " %02x", b);
                hex += two;
            }
            const bool incoming = frame.fromPanel;
            char time[32];
            std::snprintf(time, sizeof time, "%10.1f", ms);
            std::lock_guard lock(outputMutex);
            LogLine(std::string(time) + (incoming ? " rx " : " tx ") + hex + " " + Describe(kind, code));
        });
    }

    // Held until the device path is out, so that it is the first line even
    // if the panel is quick to send.
    std::unique_lock firstLine(outputMutex);
    if (options.device)
        sim.SetDevice(*options.device);
    if (!sim.Open()) {
        if (options.device)
            std::fprintf(stderr, "heater-sim: cannot open %s as a terminal\n", options.device->c_str());
        else
            std::fprintf(stderr, "heater-sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    if (!options.noLink) {
        const std::string linkPath = options.link ? *options.link : HeaterSim::DefaultLinkPath();
        if (!sim.Register(linkPath)) {
            if (const long owner = PortRegistration::LiveOwner(linkPath); owner >= 0)
                std::fprintf(stderr,
                             "heater-sim: the port link %s is served by another heater-sim (process %ld); "
                             "stop it first, or choose another --link\n",
                             linkPath.c_str(), owner);
            else
                std::fprintf(stderr, "heater-sim: cannot make the port link %s\n", linkPath.c_str());
            return 1;
        }
    }
    LogLine(sim.SlavePath());
    firstLine.unlock();

    std::unique_ptr<Chaos> chaos;
    if (options.chaos)
        chaos = std::make_unique<Chaos>(sim, static_cast<unsigned>(*options.chaos), [&](const std::string& line) {
            std::lock_guard lock(outputMutex);
            LogLine(line);
        });

    while (logFailure.load() == 0) {
        int signal = 0;
        if (sigwait(&endSignals, &signal) != 0)
            continue;
        if (signal == SIGUSR1) {
            chaos.reset();
            sim.SetSilent(options.silent);
            continue;
        }
        if (signal == SIGUSR2) {
            sim.SetSilent(true);
            continue;
        }
        break;
    }
    chaos.reset();
    sim.SetFrameObserver({});
    sim.Close();
    sim.Unregister();
    if (const int error = logFailure.load()) {
        std::fprintf(stderr, "heater-sim: cannot write the frame log: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
