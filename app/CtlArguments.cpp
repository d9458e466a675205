/*
 * Turns the words of a kalvenorctl command line into a CtlParse: a request to run, a help or
 * version result, or a usage error with its text. ParseCtlArguments reads the common options in
 * two passes, before the command and after it, merges what they found, and hands the remaining
 * words to the command's own parser. Those parsers take the partly filled CtlParse by value and
 * return it completed, or drop it for a fresh Usage result. Commands for the service end as one
 * line of JSON in serviceRequest, the others as fields of the request. The Commands table feeds
 * name lookup, per-command help and the bash completion script.
 */
#include "app/CtlArguments.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>

namespace {

using Kind = HeaterRequest::Kind;

// One row of the command table. The views refer to storage that lives for the whole run, which
// constexpr demands, so a name handed out of the table stays valid.
struct CommandEntry {
    CtlCommand command;
    std::string_view name;
    // When set, ParseCtlArguments copies it into request.heater.kind before the command's own
    // words are parsed; nullopt leaves that field untouched.
    std::optional<Kind> heater; // the request it runs, if it is one
    // May span two lines, as timer's does; the second then carries its own indent, because
    // CommandHelp pastes the text in unchanged.
    std::string_view synopsis; // after "kalvenorctl [--port PORT] [--json] "
    std::string_view help;     // what it does, a few lines
};

// Heater commands take their name from HeaterRequestWord, so the word typed on the command line
// and the word of the request cannot drift apart. The row order is also the order of the command
// words in the completion script. A new command needs its row here, its line in CtlUsage, and a
// case in ParseCtlArguments if it takes words or goes to the service.
constexpr CommandEntry Commands[] = {
    {CtlCommand::Ports, "ports", std::nullopt, "ports",
     "Lists the serial ports the panel would offer, each with its description,\n"
     "or why it cannot be used now. Opens no port for talking to the heater.\n"
     "With --json: an array of {\"path\", \"description\", \"usable\", \"reason\"}.\n"},
    {CtlCommand::Status, HeaterRequestWord(Kind::Status), Kind::Status, "status",
     "Reads the mode, the supply voltage and the temperature, in that order:\n"
     "  mode: 2 BURNING 1\n"
     "  voltage: 13.18 V\n"
     "  temperature: 25 \u00b0C\n"
     "With --json: {\"mode\": 2, \"mode_text\": \"BURNING 1\", \"voltage\": 13.18, \"temperature\": 25}\n"},
    {CtlCommand::Settings, HeaterRequestWord(Kind::Settings), Kind::Settings, "settings",
     "Reads the seven settings and the cabin fan mode, one \"name: value\" line each.\n"
     "With --json: an object keyed by the setting names.\n"},
    {CtlCommand::Start, HeaterRequestWord(Kind::Start), Kind::Start, "start", "Starts the heater.\n"},
    {CtlCommand::Stop, HeaterRequestWord(Kind::Stop), Kind::Stop, "stop", "Stops the heater.\n"},
    {CtlCommand::On, HeaterRequestWord(Kind::On), Kind::On, "on plug|water-pump|fuel-pump|turbine|fan",
     "Switches one actuator on, as a component test. The water pump has no\n"
     "button in the panel: its row is hidden there, as an air heater has none.\n"},
    {CtlCommand::Off, HeaterRequestWord(Kind::Off), Kind::Off, "off plug|water-pump|fuel-pump|turbine|fan",
     "Switches one actuator off.\n"},
    {CtlCommand::Set, HeaterRequestWord(Kind::Set), Kind::Set, "set SETTING VALUE",
     "Writes one setting and prints the value the heater now holds; when that\n"
     "differs from VALUE the text says so (it is not an error). A VALUE outside the\n"
     "setting's range is a usage error and nothing is sent.\n"
     "With --json: {\"setting\": \"run-time\", \"asked\": 60, \"value\": 60}\n"},
    {CtlCommand::WriteConfig, HeaterRequestWord(Kind::WriteConfig), Kind::WriteConfig, "write-config",
     "Reads the settings, sends them all back, stores them permanently in the\n"
     "heater (WriteConfig), reads them again and prints them.\n"},
    {CtlCommand::RestoreFactory, HeaterRequestWord(Kind::RestoreFactory), Kind::RestoreFactory,
     "restore-factory",
     "Restores the heater's factory settings, reads them back and prints them.\n"},
    {CtlCommand::Watch, "watch", std::nullopt, "watch [--interval SECONDS] [--count N]",
     "Reads the mode, voltage and temperature every second (or every SECONDS) and\n"
     "prints one line each time: the local time (ISO 8601), mode, voltage and\n"
     "temperature. CSV with a header line, or one JSON object a line with --json.\n"
     "A reading the heater does not answer gives a \"no answer\" line, and watching\n"
     "goes on: a heater that never answers gives one such line per period, each\n"
     "after about 0.9 s (three tries of 300 ms); a period that ends while a\n"
     "reading is still under way is skipped. Nothing goes to standard error.\n"
     "Ends after N lines, or on SIGINT or SIGTERM, with status 0; a line that\n"
     "cannot be written (a full disk) ends it at once with status 1.\n"},
    {CtlCommand::Thermostat, "thermostat", std::nullopt, "thermostat [on|off|target DEGREES]",
     "The service's thermostat: without arguments its state; on (heat) or off;\n"
     "target DEGREES sets the temperature it holds (clamped to its range).\n"
     "Only through kalvenord: without a service it fails with status 3.\n"
     "  thermostat: heat, target 21.5 \u00b0C\n"
     "  condition: heating (19 \u00b0C, heating to 22.5 \u00b0C)\n"
     "With --json: {\"thermostat\": {\"mode\": \"heat\", \"target\": 21.5, ...}}\n"},
    {CtlCommand::Refuelled, "refuelled", std::nullopt, "refuelled",
     "Tells the service the tank was filled: the fuel left is the tank again.\n"
     "Prints the run accounting. Only through kalvenord.\n"},
    {CtlCommand::Accounting, "accounting", std::nullopt, "accounting",
     "The service's run accounting: hours in each mode, starts, failed starts\n"
     "and the fuel burnt (an estimate from the fuel pump's strokes). Only\n"
     "through kalvenord.\n"
     "With --json: {\"accounting\": {\"run_hours\": 1.5, \"litres\": 0.42, ...}}\n"},
    {CtlCommand::Timer, "timer", std::nullopt,
     "timer [add (--days DAYS|--date YYYY-MM-DD) (--at HH:MM --for DURATION | --ready-by HH:MM [--keep DURATION])\n"
     "      [--target DEGREES] | remove ID | on ID | off ID]",
     "The service's timers (at most 16). Without arguments the list, each timer with\n"
     "its next start, and the last automatic start's result and reason:\n"
     "  timer 1: on, mon-fri, ready by 07:30 (keep 15min), target 21 \u00b0C\n"
     "    starts 06:48: 42 min to gain 13 \u00b0C, learnt from 9 runs\n"
     "  last automatic start: refused by timer 1 at 2027-01-04T06:48: refused: ...\n"
     "add makes one and prints its id: DAYS is mon-fri, sat,sun, daily or days as\n"
     "mon,wed; --date runs it once (then it is removed). --at HH:MM --for DURATION\n"
     "(45min, 1h) runs it then; --ready-by HH:MM starts early enough for the cabin\n"
     "to be at the target by then, learnt from the service's own runs, and keeps it\n"
     "there for --keep (15min). --target is the temperature held during the run\n"
     "(the thermostat's when not given). Times are the service's local time; a\n"
     "timer whose window overlaps another's is refused. remove, on and off take\n"
     "a timer's id. Only through kalvenord.\n"
     "With --json: {\"timers\": {\"timers\": [{\"id\": 1, \"on\": true, \"next_start\":\n"
     "\"2027-01-04T06:48:00+01:00\", ...}], \"last_start\": {...}}}\n"},
    {CtlCommand::Frost, "frost", std::nullopt, "frost [on|off] [--below DEGREES] [--rise DEGREES]",
     "The service's frost protection: while on, it starts the heater when the\n"
     "temperature falls below --below (5 \u00b0C) and stops it at below + --rise\n"
     "(3 \u00b0C), with the thermostat's minimum run and pause; it keeps a reserve\n"
     "for the morning ([frost] battery_margin above the battery guard's start_min,\n"
     "[frost] fuel_reserve litres) and says which. Without arguments its state.\n"
     "Only through kalvenord.\n"
     "  frost: on, below 5 \u00b0C, rise 3 \u00b0C\n"
     "  condition: idle (7 \u00b0C, not below 5 \u00b0C (target 6.5 \u00b0C - 1.5 \u00b0C))\n"
     "With --json: {\"frost\": {\"on\": true, \"below\": 5, \"rise\": 3, ...}}\n"},
    {CtlCommand::Interlock, "interlock", std::nullopt, "interlock [on|off]",
     "The service's interlock (a carbon monoxide alarm, a window switch): on stops\n"
     "the heater at once, and while it is on no automatic start happens and a\n"
     "manual start is refused; off clears it. [safety] interlock_topic sets it\n"
     "from MQTT too; a configured topic whose messages stop (interlock_max_age)\n"
     "blocks automatic starts. Without arguments its state. Only through kalvenord.\n"
     "  interlock: on (socket)\n"
     "With --json: {\"interlock\": {\"active\": true, \"source\": \"socket\", ...}}\n"},
    {CtlCommand::Diagnostics, "diagnostics", std::nullopt, "diagnostics",
     "The service's line to the heater: its port, the transactions of the last\n"
     "minute (answered, unanswered, answers damaged, retries) and the last error\n"
     "the service met, \"last error: TEXT (at TIME)\" (UTC), or none. Only through\n"
     "kalvenord.\n"
     "  port: /dev/ttyUSB0\n"
     "  last minute: 58 answered, 2 unanswered, 0 damaged, 1 retry\n"
     "  last error: none\n"
     "With --json: {\"diagnostics\": {\"answered\":58,\"damaged\":0,\"last_error\":...}}\n"},
};

// Compares exactly, case included, and knows no abbreviations. The pointer refers to the static
// table, so callers may keep it.
const CommandEntry* CommandByName(std::string_view name)
{
    for (const auto& c : Commands)
        if (c.name == name)
            return &c;
    // Callers turn a null result into the "unknown command" message, so it has to be tested before
    // use.
    return nullptr;
}

// Makes a view usable in a chain of + with std::string, which has no such operator for string_view
// in C++20.
std::string Str(std::string_view text)
{
    return std::string(text);
}

// What a setting's number means.
std::string_view SettingUnit(SettingKind kind)
{
    switch (kind) {
    case SettingKind::FuelPeriod: return "fuel pump pulse period, 10 ms steps (70: 0.7 s, 1.43 Hz)";
    case SettingKind::TurbineLevel: return "turbine level";
    case SettingKind::RunTime: return "minutes; above 90 the heater runs constantly";
    }
    // Reached for a kind without a case above; the help line then simply ends after the range.
    // Leaving out a default lets a compiler warn when a new kind has no text.
    return {};
}

// Builds its lines from SettingTable, so the ranges shown are the table's own. It serves both the
// full usage and the help of set.
std::string SettingsHelp()
{
    std::string text = "Settings (set SETTING VALUE):\n";
    // Columns are made by padding: the name fills 20 characters and the range 8. A range "1..10"
    // has 5 characters and gets 3 spaces; one of 8 or more still gets one, so it never touches the
    // unit. A name may have at most 20 characters, because the subtraction is unsigned and a
    // longer one would ask for an enormous string.
    for (const auto& s : SettingTable) {
        const std::string range = std::to_string(s.min) + ".." + std::to_string(s.max);
        text += "  " + Str(s.name) + std::string(20 - s.name.size(), ' ') + range
            + std::string(range.size() < 8 ? 8 - range.size() : 1, ' ') + Str(SettingUnit(s.kind)) + "\n";
    }
    // The cabin fan stands outside SettingTable because it takes one of two words, not a number.
    // The 22 spaces of the lines below are the indent of 2 plus the name column of 20, which puts
    // the explanations under the values.
    text += "  " + Str(CabinFanSetting.name) + std::string(20 - CabinFanSetting.name.size(), ' ')
        + Str(CabinFanSetting.constantlyName) + " or " + Str(CabinFanSetting.above50Name) + "\n"
        + std::string(22, ' ') + Str(CabinFanSetting.constantlyName) + ": the cabin fan runs all the time;\n"
        + std::string(22, ' ') + Str(CabinFanSetting.above50Name)
        + ": it runs once the heater is above 50 \u00b0C\n";
    return text;
}

// Appended by CtlUsage and, for a single command, by ParseCtlArguments after CommandHelp. It
// starts with an empty line to stand apart from whatever text precedes it.
const char* const CommonTail =
    "\n"
    "Options:\n"
    "  --port PORT   the serial port; without it $KALVENOR_PORT, else the port the\n"
    "                panel remembers\n"
    "  --json        print JSON instead of text\n"
    "  --socket PATH kalvenord's socket; without it $KALVENOR_SOCKET, else the\n"
    "                user's service and then the system's. A command goes through\n"
    "                the service when it serves the port (or no port is given)\n"
    "  --direct      use the port itself, never through kalvenord\n"
    "  --help        this help; after a command, that command's help\n"
    "  --version     the version\n"
    "\n"
    "Exit status: 0 done, 1 the heater did not answer a command (after three\n"
    "attempts) or the output could not be written, 2 usage, 3 the port cannot\n"
    "be used (or the service, with --socket), 4 the service refused the command\n"
    "(the heater's mode locks it). With --json a failure also prints\n"
    "{\"error\": \"...\", \"exit\": N} on standard output.\n";

// Leaves out the common options: the caller adds CommonTail. Only set gets the table of settings,
// since its synopsis names SETTING and VALUE without saying which exist.
std::string CommandHelp(const CommandEntry& entry)
{
    std::string text = "Usage: kalvenorctl [--port PORT] [--json] " + Str(entry.synopsis) + "\n\n" + Str(entry.help);
    if (entry.command == CtlCommand::Set)
        text += "\n" + SettingsHelp();
    return text;
}

// Starts from a fresh CtlParse, so nothing of a half-read request travels with an error. Parsers
// therefore return its result directly instead of changing the one they were given.
CtlParse Usage(std::string message)
{
    CtlParse parse;
    parse.outcome = CtlParse::Outcome::UsageError;
    parse.text = std::move(message);
    return parse;
}

// The text goes in unchanged, without escaping. An empty word shows as '', which keeps it visible
// in a message.
std::string Quoted(std::string_view text)
{
    return "'" + Str(text) + "'";
}

// A word of the command line, quoted, as the words of a bad request show it.
QString Shown(std::string_view text)
{
    return QString::fromStdString(Quoted(text));
}

// The words of a bad request (heater/HeaterCommands.h) as a usage message.
std::string Words(const QString& text)
{
    return text.toStdString();
}

// Expects request.heater.kind to be set already; this adds the setting and its value. Exactly two
// words are accepted, so "set run-time" and "set run-time 60 5" both end in the same message.
CtlParse ParseSet(CtlParse parse, const std::vector<std::string>& args)
{
    const std::string seeHelp = " (see kalvenorctl set --help)";
    if (args.size() != 2)
        return Usage(Words(SetTakesText()) + seeHelp);
    const std::string& name = args[0];
    const std::string& value = args[1];
    // A reference into parse, so what ParseSetValue writes there is returned with parse.
    HeaterRequest& request = parse.request.heater;
    // A whole number as the number, any other word as the word.
    const std::optional<int> number = WholeNumber(value);
    // "60" is passed on as the JSON number 60, "abc" as the JSON string "abc". This keeps a cabin
    // fan word and a setting's number distinguishable for ParseSetValue, which judges both.
    const QJsonValue given = number ? QJsonValue(*number) : QJsonValue(QString::fromStdString(value));
    switch (ParseSetValue(QString::fromStdString(name), given, request)) {
    case SetValueProblem::None:
        return parse;
    case SetValueProblem::UnknownSetting:
        return Usage(Words(UnknownSettingText(Shown(name))) + seeHelp);
    case SetValueProblem::CabinFanWord:
        return Usage(Words(CabinFanValueText(Shown(value))));
    case SetValueProblem::NotWhole:
    case SetValueProblem::OutOfRange:
        // Both problems are answered with the setting's range, so they share the message after the
        // switch.
        break;
    }
    // The lookup is dereferenced without a test. That relies on ParseSetValue having reported
    // UnknownSetting for names SettingByName does not find, and CabinFanWord for a wrong cabin fan
    // value.
    return Usage(Words(SettingRangeText(*SettingByName(name), Shown(value))));
}

// The words are read by CLI11: the common options before the command, then
// after it, then watch's own among the command's words. (QCommandLineParser
// has no options of a command's own, and takes every word that begins with
// "-" for an option, the -1 of "set turbine-kindling -1" among them; CLI11
// leaves such words to the command. The Windows build gets its headers from
// cmake/CLI11.cmake.)
//
// The options that count wherever they stand, before the command and after
// it; watch adds its own after it.
struct CommonOptions {
    bool help = false;
    bool json = false;
    bool direct = false;
    // A list because the option may be repeated: the last value is used, but CommonProblem looks
    // at each one.
    std::vector<std::string> ports;
    std::vector<std::string> sockets;
    // --version stops reading, unless a word it does not know or an empty
    // --port came before it.
    bool version = false;
    // Means something only once version is true. It records how things stood when --version was
    // read, because later words must not change that judgement.
    bool problemBeforeVersion = false;
    // Set by AddCommonOptions and owned by the CLI::App, so it is valid only while that object
    // lives.
    CLI::Option* port = nullptr;
};

// Ties one CLI::App to one CommonOptions. CLI11 keeps references to the fields, so options must
// stay in place until line has finished parsing. Each of the two passes uses a pair of its own.
void AddCommonOptions(CLI::App& line, CommonOptions& options)
{
    // With CLI11's own help flag in place, --help would throw an exception derived from
    // ParseError, and Read would take it for a missing value.
    line.set_help_flag(); // --help is ours: the texts above
    line.add_flag("--help", options.help);
    line.add_flag("--json", options.json);
    line.add_flag("--direct", options.direct);
    // take_all collects repeated options instead of refusing them. allow_extra_args(false) limits
    // each occurrence to one value: otherwise the list would also swallow the command in "--port
    // /dev/ttyUSB0 status".
    options.port = line.add_option("--port", options.ports)->take_all()->allow_extra_args(false);
    line.add_option("--socket", options.sockets)->take_all()->allow_extra_args(false);
    line.add_flag_callback("--version", [&options, &line] {
            // Only the first --version decides; a second one must not overwrite what was found
            // then.
            if (options.version)
                return;
            options.version = true;
            // Asks the option for its raw results, because options.ports is still empty here:
            // CLI11 fills bound variables after it has gone through the words, while this callback
            // runs in the middle of them.
            const std::vector<std::string>& ports = options.port->results();
            // A word already left over at this point is one this pass does not know. An empty
            // --socket is not looked for here, only an empty --port.
            options.problemBeforeVersion
                = line.remaining_size() > 0 || std::find(ports.begin(), ports.end(), "") != ports.end();
        })
        ->trigger_on_parse();
}

// Stands in for a word CLI11 is not to read (below).
constexpr char StandIn = '\x1f';

// Reads args with line; the words it left, as they were given, or nullopt
// when CLI11 refused them (an option's value missing: the last word). Each
// option with a value, "--name VALUE" or "--name=VALUE", takes the word after
// it whatever it is; "--name=" is an empty value (CLI11 would take the next
// word for it). -h is --help, but only on its own: not the first letter of
// "-hx". A flag given a value ("--json=yes") is no option but a word: it
// passes CLI11 as a stand-in.
std::optional<std::vector<std::string>> Read(CLI::App& line, const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Without a "=" find returns npos and substr gives the whole word, so name == arg also
        // means "no value attached".
        const std::string name = arg.substr(0, arg.find('='));
        if (arg == "-h") {
            words.emplace_back("--help");
        } else if (arg == "--port=" || arg == "--socket=" || arg == "--interval=" || arg == "--count=") {
            // The empty second word lets the checks for an empty value see it. "watch --interval="
            // is split here in the pass before the command, and the pair then travels through the
            // next passes as two ordinary words until ParseWatch reads it.
            words.push_back(name);
            words.emplace_back();
        } else if ((name != arg && (name == "--help" || name == "--json" || name == "--direct" || name == "--version"))
                   || arg.starts_with(StandIn)) {
            words.push_back(StandIn + std::to_string(i));
        } else {
            words.push_back(arg);
        }
    }
    std::reverse(words.begin(), words.end()); // CLI11 takes its words last first
    try {
        line.parse(words);
    } catch (const CLI::ParseError&) {
        // The words left over so far are not returned, but they can still be asked from line, as
        // ParseWatch does.
        return std::nullopt;
    }
    // What CLI11 did not recognise, in the order given. Words are left over only if the caller
    // allowed it, with prefix_command or allow_extras.
    std::vector<std::string> left = line.remaining();
    // The number indexes args, not words: words has been reversed and may be longer, since
    // "--port=" became two entries.
    for (std::string& word : left)
        if (word.starts_with(StandIn))
            word = args[std::stoul(word.substr(1))];
    return left;
}

// An option's value missing: the last word.
std::string MissingValue(const std::vector<std::string>& args)
{
    // Looking at the last word is enough: an option with a value takes whatever follows it, so it
    // can lack one only at the end.
    const std::string last = args.empty() ? std::string() : args.back();
    if (last == "--port")
        return "--port needs a port";
    if (last == "--socket")
        return "--socket needs a path";
    if (last == "--interval")
        return "--interval needs a number of seconds";
    // The remaining case: of the options with a value that pass through Read, only --count is
    // left. An option added there later needs its own test above.
    return "--count needs a number of lines";
}

// watch's own options among the command's words, each checked where it
// stands: the first word that is wrong decides.
CtlParse ParseWatch(CtlParse parse, const std::vector<std::string>& words)
{
    // The common options were taken out by the earlier pass, so this parser knows only --interval
    // and --count.
    CLI::App line;
    line.set_help_flag();
    // Unknown words are collected instead of raising an error, so that the code below can tell
    // whether one stood before a bad value.
    line.allow_extras();
    // Holds the message of the first wrong word; once it is set, later callbacks do nothing.
    std::optional<std::string> problem;
    const auto other = [&line](const std::vector<std::string>& given) {
        std::string word = line.remaining().front();
        if (word.starts_with(StandIn))
            word = given[std::stoul(word.substr(1))];
        return "watch does not take " + Quoted(word) + " (see kalvenorctl watch --help)";
    };
    // Wraps an option's own check so that an earlier unknown word wins. In "watch foo --interval
    // x" one word is already left over when --interval is read, so the message is about foo and x
    // is not looked at. This works only with trigger_on_parse, which runs the callback where the
    // option stands. take is captured by copy because it is a parameter and would be gone when the
    // callback runs.
    const auto check = [&](std::function<std::optional<std::string>(const std::string&)> take) {
        return [&, take](const std::string& value) {
            if (problem)
                return;
            if (line.remaining_size() > 0)
                problem = other(words);
            else
                problem = take(value);
        };
    };
    line.add_option_function<std::string>("--interval", check([&](const std::string& text) -> std::optional<std::string> {
            double seconds = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            // Comparing end with the end of the text refuses trailing characters: "2s" stops at
            // the s. from_chars also accepts "inf" and "nan", and nan would pass both range
            // comparisons, as each is false for it, so isfinite is needed.
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)
                || seconds <= 0 || seconds > 86400)
                return "--interval takes seconds above 0 and up to 86400, not " + Quoted(text);
            // Seconds become whole milliseconds: 0.25 gives 250. 0.0001 rounds to 0 and is raised
            // to 1, so the period is never zero. The upper limit of 86400 gives 86,400,000, which
            // fits an int.
            parse.request.intervalMs = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
            return std::nullopt;
        }))
        ->allow_extra_args(false)
        ->trigger_on_parse();
    line.add_option_function<std::string>("--count", check([&](const std::string& text) -> std::optional<std::string> {
            const std::optional<int> n = WholeNumber(text);
            // 0 is refused rather than read as "no limit"; leaving --count out is how watching
            // without end is asked for.
            if (!n || *n < 1)
                return "--count takes a whole number of lines from 1, not " + Quoted(text);
            parse.request.count = *n;
            return std::nullopt;
        }))
        ->allow_extra_args(false)
        ->trigger_on_parse();
    // Only whether the reading succeeded matters here: the callbacks have stored the values, and
    // leftover words are asked from line.
    const bool read = Read(line, words).has_value();
    // The order of these three tests keeps the first wrong word decisive: what a callback found,
    // then an unknown word, and last a missing value, which can only be at the end. "watch foo
    // --count" is thus answered about foo.
    if (problem)
        return Usage(*problem);
    if (line.remaining_size() > 0)
        return Usage(other(words));
    if (!read)
        return Usage(MissingValue(words));
    return parse;
}

// thermostat [on|off|target DEGREES]
CtlParse ParseThermostat(CtlParse parse, const std::vector<std::string>& words)
{
    const std::string seeHelp = " (see kalvenorctl thermostat --help)";
    // A reference into parse; each branch below that does not fail writes the complete request
    // line.
    std::string& line = parse.request.serviceRequest;
    if (words.empty()) {
        // Without a mode or a target the request asks for the state and changes nothing. Taking
        // the empty case first also makes words[0] valid in the branches that follow.
        line = R"({"request":"thermostat"})";
    } else if (words.size() == 1 && (words[0] == "on" || words[0] == "heat")) {
        // "heat" is accepted as another word for "on"; the request says heat for both.
        line = R"({"request":"thermostat","mode":"heat"})";
    } else if (words.size() == 1 && words[0] == "off") {
        line = R"({"request":"thermostat","mode":"off"})";
    } else if (words[0] == "target") {
        if (words.size() != 2)
            return Usage("thermostat target takes one temperature in degrees" + seeHelp);
        const std::string& text = words[1];
        const std::optional<double> degrees = PlainNumber(text);
        if (!degrees)
            return Usage("thermostat target takes degrees, not " + Quoted(text));
        // QString::number writes a decimal point whatever the locale, as JSON requires. With 'g'
        // and 10 digits, 21.50 becomes 21.5.
        line = R"({"request":"thermostat","target":)" + QString::number(*degrees, 'g', 10).toStdString() + "}";
    } else {
        return Usage("thermostat takes on, off or target DEGREES, not " + Quoted(words[0]) + seeHelp);
    }
    return parse;
}

// timer add's options, each with a value.
constexpr const char* TimerAddOptions[] = {"--days", "--date", "--at", "--for", "--ready-by", "--keep", "--target"};

// Joins the option names for CtlBashCompletion: with " | " they form a shell case pattern, "--days
// | --date | ...", and with a space a list of words to offer. Nothing is put before the first
// name.
std::string TimerAddOptionWords(std::string_view between)
{
    std::string words;
    for (const char* name : TimerAddOptions)
        words += (words.empty() ? "" : Str(between)) + name;
    return words;
}

// timer [add OPTIONS | remove ID | on ID | off ID]: the request's JSON;
// the service checks the values (days, times, durations) and words what is
// wrong.
CtlParse ParseTimer(CtlParse parse, const std::vector<std::string>& words)
{
    const std::string seeHelp = " (see kalvenorctl timer --help)";
    std::string& line = parse.request.serviceRequest;
    if (words.empty()) {
        // A request without an action asks for the list of timers.
        line = R"({"request":"timer"})";
        return parse;
    }
    const std::string& action = words[0];
    // These three share one form, an action and one id, and differ only in the word sent.
    if (action == "remove" || action == "on" || action == "off") {
        if (words.size() != 2)
            return Usage("timer " + action + " takes one timer's id" + seeHelp);
        const std::optional<int> id = WholeNumber(words[1]);
        if (!id || *id < 1)
            return Usage("timer " + action + " takes a timer's id, not " + Quoted(words[1]));
        // Plain joining is enough here: action is one of three fixed words and the id a number, so
        // nothing needs escaping.
        line = R"({"request":"timer","action":")" + action + R"(","id":)" + std::to_string(*id) + "}";
        return parse;
    }
    if (action != "add")
        return Usage("timer takes add, remove, on or off, not " + Quoted(action) + seeHelp);
    CLI::App options;
    options.set_help_flag();
    // Leftover words are collected, so the message below can name the first one.
    options.allow_extras();
    std::map<std::string, std::string> given;
    // The callbacks keep the values as text, keyed by the option's name with its dashes. name is
    // captured by value and points at a literal, while given is captured by reference and must
    // outlive the parse.
    for (const char* name : TimerAddOptions)
        options.add_option_function<std::string>(name, [&given, name](const std::string& value) { given[name] = value; })
            ->allow_extra_args(false);
    // Leaves out the word add and, as in Read, turns the order round for CLI11.
    std::vector<std::string> reversed(words.begin() + 1, words.end());
    std::reverse(reversed.begin(), reversed.end());
    try {
        options.parse(reversed);
    } catch (const CLI::ParseError&) {
        return Usage("timer add: " + Str(words.back()) + " needs a value" + seeHelp);
    }
    if (options.remaining_size() > 0)
        return Usage("timer add does not take " + Quoted(options.remaining().front()) + seeHelp);
    const auto has = [&given](const char* name) { return given.count(name) > 0; };
    // Equal answers mean both or neither were given, so exactly one of the two passes. The next
    // test does the same for --at and --ready-by.
    if (has("--days") == has("--date"))
        return Usage("timer add takes --days DAYS or --date YYYY-MM-DD" + seeHelp);
    if (has("--at") == has("--ready-by"))
        return Usage("timer add takes --at HH:MM --for DURATION or --ready-by HH:MM" + seeHelp);
    // Together with the next two tests this ties each duration to its kind of timer: --at and
    // --for come as a pair, while --keep is optional and belongs to --ready-by. A --for without
    // --at gets a message of its own that points to --keep.
    if (has("--at") && !has("--for"))
        return Usage("timer add --at takes --for DURATION" + seeHelp);
    if (has("--for") && !has("--at"))
        return Usage("--for goes with --at; a ready-by timer takes --keep" + seeHelp);
    if (has("--keep") && !has("--ready-by"))
        return Usage("--keep goes with --ready-by" + seeHelp);
    // Built as an object rather than by joining text, because days, dates and times are the user's
    // own words and may contain characters that JSON has to escape.
    QJsonObject request{{QStringLiteral("request"), QStringLiteral("timer")}, {QStringLiteral("action"), QStringLiteral("add")}};
    for (const auto& [name, value] : given) {
        // The target is the one value sent as a number, so it is checked here as a number; the
        // others go as strings for the service to judge. Its range is not checked here.
        if (name == "--target") {
            double degrees = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), degrees);
            if (value.empty() || error != std::errc() || end != value.data() + value.size() || !std::isfinite(degrees))
                return Usage("--target takes degrees, not " + Quoted(value));
            request.insert(QStringLiteral("target"), degrees);
            continue;
        }
        // The option name becomes the JSON key: "--ready-by" loses its two dashes and turns into
        // "ready_by".
        QString key = QString::fromStdString(name.substr(2));
        key.replace(u'-', u'_');
        request.insert(key, QString::fromStdString(value));
    }
    // Compact writes no line breaks, so the request remains a single line like the fixed ones.
    line = QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
    return parse;
}

// frost [on|off] [--below DEGREES] [--rise DEGREES]
CtlParse ParseFrost(CtlParse parse, const std::vector<std::string>& words)
{
    const std::string seeHelp = " (see kalvenorctl frost --help)";
    CLI::App options;
    options.set_help_flag();
    options.allow_extras();
    std::map<std::string, std::string> given;
    for (const char* name : {"--below", "--rise"})
        options.add_option_function<std::string>(name, [&given, name](const std::string& value) { given[name] = value; })
            ->allow_extra_args(false);
    // CLI11 picks the options out wherever they stand, so "frost on --below 4" and "frost --below
    // 4 on" leave the same word and give the same request.
    std::vector<std::string> reversed(words);
    std::reverse(reversed.begin(), reversed.end());
    try {
        options.parse(reversed);
    } catch (const CLI::ParseError&) {
        return Usage("frost: " + (words.empty() ? std::string() : words.back()) + " needs degrees" + seeHelp);
    }
    QJsonObject request{{QStringLiteral("request"), QStringLiteral("frost")}};
    const std::vector<std::string> left = options.remaining();
    // Nothing or a single on or off may be left. Anything else, a second word or an unknown option
    // included, is refused with the last leftover word in the message.
    if (left.size() > 1 || (left.size() == 1 && left[0] != "on" && left[0] != "off"))
        return Usage("frost takes on or off, not " + Quoted(left.back()) + seeHelp);
    // Without on or off the key is left out, not sent as false, so "frost --below 4" does not say
    // that the protection should be switched off.
    if (left.size() == 1)
        request.insert(QStringLiteral("on"), left[0] == "on");
    // given is sorted by name, so --below is checked before --rise whatever the order on the
    // command line. Only the form of the number is checked, not its range.
    for (const auto& [name, value] : given) {
        double degrees = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), degrees);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() || !std::isfinite(degrees))
            return Usage(name + " takes degrees, not " + Quoted(value));
        request.insert(QString::fromStdString(name.substr(2)), degrees);
    }
    parse.request.serviceRequest = QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
    return parse;
}

// The common options' problem, if any: an empty --port or --socket.
std::optional<std::string> CommonProblem(const CommonOptions& options)
{
    // An empty value counts even when a later --port would replace it. Ports are checked before
    // sockets, so with both empty the message is about --port.
    for (const std::string& port : options.ports)
        if (port.empty())
            return "--port needs a port";
    for (const std::string& socket : options.sockets)
        if (socket.empty())
            return "--socket needs a path";
    return std::nullopt;
}

} // namespace

// The reverse of CommandByName. A command without a row in the table gives an empty view.
std::string_view CtlCommandName(CtlCommand command)
{
    for (const auto& c : Commands)
        if (c.command == command)
            return c.name;
    return {};
}

// Takes the command, actuator and setting names from the tables the parser uses. They go between
// single quotes without escaping and are split at spaces, so a name in those tables must contain
// neither quotes nor spaces.
std::string CtlBashCompletion()
{
    std::string commands;
    for (const auto& c : Commands)
        commands += (commands.empty() ? "" : " ") + Str(c.name);
    std::string actuators;
    for (const auto& a : ActuatorTable)
        actuators += (actuators.empty() ? "" : " ") + Str(a.name);
    std::string settings;
    // Each name is followed by a space, so the cabin fan's name can be added after the loop
    // without one.
    for (const auto& s : SettingTable)
        settings += Str(s.name) + " ";
    settings += Str(CabinFanSetting.name);
    const std::string fanValues = Str(CabinFanSetting.constantlyName) + " " + Str(CabinFanSetting.above50Name);

    // The script first completes the value of an option standing just before the cursor. Otherwise
    // it walks the earlier words to find the command and its arguments, skipping each option that
    // has a value together with that value, and offers words by command. The words after
    // thermostat, timer, frost and interlock are written out here and must follow their parsers.
    // The --port branch cuts up the text output of "kalvenorctl ports", so it depends on that
    // format: the path up to ": ", and " (cannot be used: " on ports to leave out.
    return "# bash completion for kalvenorctl, made from its own tables when it is built.\n"
           "# --port offers the usable ports `kalvenorctl ports` lists, --socket the files.\n"
           "_kalvenorctl()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local commands='" + commands + "'\n"
           "    local actuators='" + actuators + "'\n"
           "    local settings='" + settings + "'\n"
           "    local fan_values='" + fanValues + "'\n"
           "    local options='--port --json --socket --direct --help --version'\n"
           "    COMPREPLY=()\n"
           "    case $prev in\n"
           "        --port)\n"
           "            local ports\n"
           "            ports=$(\"${COMP_WORDS[0]}\" ports 2>/dev/null | grep -v ' (cannot be used: ' \\\n"
           "                | sed 's/ (served by [^ ]*)$//; s/: .*$//')\n"
           "            COMPREPLY=($(compgen -W \"$ports\" -- \"$cur\"))\n"
           "            return ;;\n"
           "        --socket)\n"
           "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "            return ;;\n"
           "        --interval | --count | --below | --rise | " + TimerAddOptionWords(" | ") + ")\n"
           "            return ;;\n"
           "    esac\n"
           "    local i word command= args=()\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        word=${COMP_WORDS[i]}\n"
           "        case $word in\n"
           "            --port | --socket | --interval | --count | --below | --rise | " + TimerAddOptionWords(" | ") + ") ((i++)) ;;\n"
           "            -*) ;;\n"
           "            *) if [ -z \"$command\" ]; then command=$word; else args+=(\"$word\"); fi ;;\n"
           "        esac\n"
           "    done\n"
           "    if [[ $cur == -* ]]; then\n"
           "        [ \"$command\" = watch ] && options+=' --interval --count'\n"           "        [ \"$command\" = timer ] && options+=' " + TimerAddOptionWords(" ") + "'\n"
           "        [ \"$command\" = frost ] && options+=' --below --rise'\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    case $command in\n"
           "        '') COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")) ;;\n"
           "        on | off) [ ${#args[@]} -eq 0 ] && COMPREPLY=($(compgen -W \"$actuators\" -- \"$cur\")) ;;\n"
           "        thermostat) [ ${#args[@]} -eq 0 ] && COMPREPLY=($(compgen -W 'on off target' -- \"$cur\")) ;;\n"
           "        timer) [ ${#args[@]} -eq 0 ] && COMPREPLY=($(compgen -W 'add remove on off' -- \"$cur\")) ;;\n"
           "        frost | interlock) [ ${#args[@]} -eq 0 ] && COMPREPLY=($(compgen -W 'on off' -- \"$cur\")) ;;\n"
           "        set)\n"
           "            if [ ${#args[@]} -eq 0 ]; then\n"
           "                COMPREPLY=($(compgen -W \"$settings\" -- \"$cur\"))\n"
           "            elif [ ${#args[@]} -eq 1 ] && [ \"${args[0]}\" = " + Str(CabinFanSetting.name) + " ]; then\n"
           "                COMPREPLY=($(compgen -W \"$fan_values\" -- \"$cur\"))\n"
           "            fi ;;\n"
           "    esac\n"
           "}\n"
           "complete -F _kalvenorctl kalvenorctl\n";
}

// True for the service's commands as well; ServiceOnly is what tells those apart.
bool NeedsPort(CtlCommand command)
{
    return command != CtlCommand::Ports;
}

// These are exactly the commands for which ParseCtlArguments fills serviceRequest. A new one has
// to be added both here and there.
bool ServiceOnly(CtlCommand command)
{
    return command == CtlCommand::Thermostat || command == CtlCommand::Refuelled || command == CtlCommand::Accounting
        || command == CtlCommand::Timer || command == CtlCommand::Frost || command == CtlCommand::Interlock
        || command == CtlCommand::Diagnostics;
}

std::string CtlUsage()
{
    // The summary is written by hand, not made from Commands, so a new command or a changed
    // synopsis has to be entered here too. The settings below it do come from their table.
    std::string text =
        "Usage: kalvenorctl [--port PORT] [--json] COMMAND [ARGS]\n"
        "Talks to the heater's controller over a serial port, as the panel does.\n"
        "\n"
        "  ports                       the serial ports, each with its description, or why it can't be used\n"
        "  status                      mode (number and text), supply voltage, temperature\n"
        "  settings                    the seven settings and the cabin fan mode\n"
        "  start | stop\n"
        "  on|off plug|fuel-pump|turbine|fan|water-pump     switch one actuator (a component test)\n"
        "  set SETTING VALUE           write one setting; prints the value the heater now holds\n"
        "  write-config | restore-factory\n"
        "  watch [--interval SECONDS] [--count N]           one line per reading until stopped\n"
        "  thermostat [on|off|target DEGREES]               kalvenord's thermostat\n"
        "  refuelled | accounting      the tank was filled; the run accounting (kalvenord)\n"
        "  timer [add ...|remove ID|on ID|off ID]           kalvenord's timers (see timer --help)\n"
        "  frost [on|off] [--below DEGREES] [--rise DEGREES] kalvenord's frost protection\n"
        "  interlock [on|off]          kalvenord's interlock: on stops the heater and refuses starts\n"
        "  diagnostics                 kalvenord's line to the heater: the last minute, the last error\n"
        "\n";
    text += SettingsHelp();
    text += CommonTail;
    return text;
}

// Expects the words without the program's name, since the first word that is no common option is
// taken as the command. The first problem found ends the parse, so the order of the checks decides
// which message is shown.
CtlParse ParseCtlArguments(const std::vector<std::string>& args)
{
    CtlParse parse;
    // Before the command: the common options; the first other word is the
    // command, and it and everything after it is left for the command.
    CommonOptions before;
    CLI::App line;
    AddCommonOptions(line, before);
    // Reading stops at the first word that is not a common option. From "--json status --port X"
    // this leaves "status --port X" for the pass after the command.
    line.prefix_command();
    const auto left = Read(line, args);
    if (!left)
        return Usage(MissingValue(args));
    std::vector<std::string> rest = *left;
    // A --version with nothing wrong before it wins at once: neither an empty option after it nor
    // an unknown command is looked at.
    if (before.version && !before.problemBeforeVersion) {
        parse.outcome = CtlParse::Outcome::Version;
        return parse;
    }
    if (const auto problem = CommonProblem(before))
        return Usage(*problem);
    if (!rest.empty() && !rest[0].empty() && rest[0][0] == '-')
        return Usage("unknown option " + Quoted(rest[0]) + " (see kalvenorctl --help)");
    if (before.version) {
        parse.outcome = CtlParse::Outcome::Version;
        return parse;
    }
    // Stays null when no command was given. That is refused only after the help has been dealt
    // with, so a bare --help still works.
    const CommandEntry* command = nullptr;
    if (!rest.empty()) {
        command = CommandByName(rest[0]);
        if (!command)
            return Usage("unknown command " + Quoted(rest[0]) + " (see kalvenorctl --help)");
        // From here on rest holds only what follows the command.
        rest.erase(rest.begin());
    }

    // After the command: the common options again; what they leave are the
    // command's words.
    CommonOptions after;
    CLI::App commandLine;
    AddCommonOptions(commandLine, after);
    // Unlike prefix_command, this keeps looking for common options among all the words: "run-time
    // 60 --json" sets json and leaves "run-time 60" for set.
    commandLine.allow_extras();
    const auto words = Read(commandLine, rest);
    if (!words)
        return Usage(MissingValue(rest));
    rest = *words;
    // An empty --port after --version is forgiven, because reading counts as stopped there; one
    // before it is reported.
    if (const auto problem = CommonProblem(after); problem && !(after.version && !after.problemBeforeVersion))
        return Usage(*problem);
    if (after.version) {
        parse.outcome = CtlParse::Outcome::Version;
        return parse;
    }
    parse.request.json = before.json || after.json;
    // A port after the command beats one before it, and among several in the same place the last
    // wins: "--port A status --port B" uses B. With none given the field is left as it was. The
    // sockets below follow the same rule.
    if (!after.ports.empty())
        parse.request.port = after.ports.back();
    else if (!before.ports.empty())
        parse.request.port = before.ports.back();
    parse.request.direct = before.direct || after.direct;
    if (!after.sockets.empty())
        parse.request.socket = after.sockets.back();
    else if (!before.sockets.empty())
        parse.request.socket = before.sockets.back();

    // Comes before the tests for a missing command, for conflicting options and for the command's
    // own words, so "set --help" shows help instead of complaining about missing arguments.
    if (before.help || after.help) {
        parse.outcome = CtlParse::Outcome::Help;
        parse.text = command ? CommandHelp(*command) + CommonTail : CtlUsage();
        return parse;
    }
    if (!command)
        return Usage("no command given (see kalvenorctl --help)");
    // Can be tested only after merging, since one of the two options may stand before the command
    // and the other after it.
    if (parse.request.direct && parse.request.socket)
        return Usage("--direct and --socket exclude each other (see kalvenorctl --help)");
    parse.request.command = command->command;
    // Has to happen before the switch: ParseSet and the on and off cases below work on a request
    // whose kind is already set.
    if (command->heater)
        parse.request.heater.kind = *command->heater;

    switch (command->command) {
    case CtlCommand::Watch:
        return ParseWatch(parse, rest);
    case CtlCommand::Set:
        return ParseSet(parse, rest);
    case CtlCommand::Thermostat:
        return ParseThermostat(parse, rest);
    case CtlCommand::Timer:
        return ParseTimer(parse, rest);
    case CtlCommand::Frost:
        return ParseFrost(parse, rest);
    case CtlCommand::Interlock:
        // The size is tested before rest[0] is read, so no argument at all passes as a question
        // for the state.
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "on" && rest[0] != "off"))
            return Usage("interlock takes on or off, not " + Quoted(rest.back()) + " (see kalvenorctl interlock --help)");
        // The "active" key is sent only with on or off: "interlock on" gives
        // {"request":"interlock","active":true}, and a bare "interlock" just the request name.
        parse.request.serviceRequest = rest.empty() ? std::string(R"({"request":"interlock"})")
                                                    : std::string(R"({"request":"interlock","active":)")
                + (rest[0] == "on" ? "true" : "false") + "}";
        return parse;
    case CtlCommand::Refuelled:
    case CtlCommand::Accounting:
    case CtlCommand::Diagnostics:
        if (!rest.empty())
            return Usage(Str(command->name) + " takes no arguments, not " + Quoted(rest[0]));
        // The command's name in the table doubles as the name of the request, so renaming one of
        // these commands would also change what is sent.
        parse.request.serviceRequest = "{\"request\":\"" + Str(command->name) + "\"}";
        return parse;
    case CtlCommand::On:
    case CtlCommand::Off:
        if (rest.size() != 1)
            return Usage(Words(TakesOneActuatorText(parse.request.heater.kind)));
        // An unknown name gives an empty result, which is tested on the next line before the
        // request is returned.
        parse.request.heater.actuator = ActuatorByName(rest[0]);
        if (!parse.request.heater.actuator)
            return Usage(Words(UnknownActuatorText(Shown(rest[0]))));
        return parse;
    // Covers the commands that take no words, such as ports, status, start and write-config. Their
    // request is complete by now, so an extra word is the only thing left to refuse.
    default:
        if (!rest.empty())
            return Usage(Str(command->name) + " takes no arguments, not " + Quoted(rest[0]));
        return parse;
    }
}
