/*
 * Builds the service's options from the command line and the ini file, or the message that says
 * why it cannot. ParseServiceArguments first has CLI11 read the words into local optionals, then
 * lets ReadConfig fill the options from the file, and last lays the given command line values over
 * them. Checks that depend on both sources, such as the id and the web page's password, come after
 * that merge. ReadConfig reads its own groups through a ConfigReader, which keeps the first
 * problem, and then hands the same QSettings to ReadAutomationConfig. Problems travel as text,
 * where an empty string means success.
 */
#include "service/ServiceConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <functional>
#include <set>
#include <utility>

#include <CLI/CLI.hpp>

#include "service/AutomationSettings.h"
#include "service/PasswordHash.h"
#include "automation/Durations.h"
#include "heater/SettingText.h"
#include "kalvenor/Version.h"

namespace {

// Fixed text, not made from the options registered in ParseServiceArguments: an option added or
// changed there has to be changed here too.
const char* const Usage =
    "Usage: kalvenord [--config FILE] [--port PORT] [--broker HOST[:PORT]] [--id NAME]\n"
    "                 [--socket PATH] [--state-dir DIR] [--web HOST:PORT] [--verbose]\n"
    "       kalvenord --hash-password\n"
    "Owns the heater's serial port and polls it as the panel does; serves it to\n"
    "kalvenorctl on a local socket, to a browser with a web page configured, and,\n"
    "with a broker configured, to MQTT with Home Assistant discovery.\n"
    "\n"
    "  --config FILE        the configuration (default /etc/kalvenor/kalvenord.conf, if it\n"
    "                       exists); the options below win over it\n"
    "  --port PORT          the heater's serial port\n"
    "  --broker HOST[:PORT] the MQTT broker (port 1883 by default, 8883 with a CA\n"
    "                       file); without one, and without [mqtt] host, no MQTT\n"
    "  --id NAME            the heater's name in topics and Home Assistant (letters,\n"
    "                       digits, _ and -; default heater)\n"
    "  --socket PATH        the local socket (default $KALVENOR_SOCKET, else\n"
    "                       $RUNTIME_DIRECTORY/kalvenord.sock under systemd, else\n"
    "                       $XDG_RUNTIME_DIR/kalvenor/kalvenord.sock)\n"
    "  --state-dir DIR      where the service keeps its state (default\n"
    "                       $STATE_DIRECTORY under systemd, else\n"
    "                       $XDG_STATE_HOME/kalvenor)\n"
    "  --web HOST:PORT      serve the web page there (127.0.0.1:8470, [::1]:8470,\n"
    "                       0.0.0.0:8470); an address other than this machine's\n"
    "                       own needs [web] password_hash\n"
    "  --hash-password      read a password from standard input (asked twice on a\n"
    "                       terminal) and print its hash for [web] password_hash\n"
    "  --verbose            log every command and every state published\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "Topics: <prefix>/availability, <prefix>/state, <prefix>/set/<name>, with the\n"
    "prefix kalvenor/<id> unless the configuration sets topic_prefix. SIGINT and\n"
    "SIGTERM publish offline, close the port and end with status 0. A usage or\n"
    "configuration error ends it with status 2.\n";

// A topic level and a discovery node id: letters, digits, _ and -.
bool ValidId(const QString& id)
{
    if (id.isEmpty() || id.size() > 64)
        return false;
    // isLetterOrNumber accepts letters of every script, so the limit of 128 is what keeps the id
    // to ASCII: "küche" is refused, "kitchen_2" passes.
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-')
            return false;
    return true;
}

// "host", "host:1883", "[::1]:1883", and an IPv6 address without brackets
// (no port then); port 0 when none is given; false if the port is not
// 1..65535.
bool SplitBroker(const QString& text, QString& host, int& port)
{
    port = 0;
    // Two or more colons without a bracket can only be a bare IPv6 address, so the whole text is
    // the host: "fe80::1:1883" is not split, and a port needs the form "[fe80::1]:1883".
    if (!text.startsWith(u'[') && text.count(u':') > 1) {
        host = text;
        return true;
    }
    QString portText;
    if (!SplitHostPort(text, host, portText))
        return false;
    // Port 0 tells the caller that none was given, which is why a written 0 is refused below.
    if (portText.isEmpty())
        return true;
    bool ok = false;
    port = portText.toInt(&ok);
    return ok && port >= 1 && port <= 65535;
}

std::string Str(const QString& text)
{
    return text.toStdString();
}

// "" for a topic a prefix may be, else what is wrong with it: a wildcard,
// a $ (the broker's own topics), an empty level.
std::string TopicProblem(const QString& topic)
{
    if (topic.isEmpty())
        return "is empty";
    if (topic.contains(u'+') || topic.contains(u'#') || topic.contains(u'$'))
        return "has $, + or #: a prefix is a plain topic";
    if (topic.startsWith(u'/') || topic.endsWith(u'/'))
        return "starts or ends with /";
    if (topic.contains(QStringLiteral("//")))
        return "has an empty level (//)";
    // MQTT does not allow a NUL in a topic, and in a C string it would end the topic early.
    if (topic.contains(QChar(0)))
        return "has a NUL character";
    return {};
}

// Every key of the configuration file is read through here, as text: a
// value QSettings reads as a list (an unquoted comma: user=a,b) or as
// bytes is an error naming the key, not a quiet "" (an anonymous login).
// The first problem is kept.
class ConfigReader {
public:
    // Keeps a reference to ini, which has to outlive the reader, and changes its current group.
    ConfigReader(const QString& path, QSettings& ini) : path_(path), ini_(ini) {}

    void Group(const char* name)
    {
        // QSettings nests groups: without leaving the last one first, "heater" after "mqtt" would
        // look for its keys under mqtt/heater.
        if (!group_.isEmpty())
            ini_.endGroup();
        group_ = QLatin1String(name);
        ini_.beginGroup(group_);
    }

    // The key's text, trimmed; nullopt when it is missing or is not text.
    std::optional<QString> Text(const char* key)
    {
        // Looks in the group set last, so Group has to be called before the first key is read.
        const SettingText value = ReadSettingText(ini_, QLatin1String(key));
        if (!value.present)
            return std::nullopt;
        if (!value.isText) {
            Problem(value.isList ? Key(key) + " is a list (a comma outside double quotes), not one value: write "
                                       + key + "=\"...\" for a value with a comma"
                                 : Key(key) + " is not text");
            return std::nullopt;
        }
        // A key with nothing after the = gives "" here, not nullopt; callers tell the two apart.
        return value.text.trimmed();
    }

    // into, from the key's text when it is there.
    void Text(const char* key, QString& into)
    {
        // A missing key leaves the default in into, but an empty one overwrites it with "". So
        // "discovery_prefix=" does not bring the default back: it ends in the "is empty" problem.
        if (const std::optional<QString> text = Text(key))
            into = *text;
    }

    // "<file>: [group] key" for a problem.
    std::string Key(const char* key) const { return Str(path_) + ": [" + Str(group_) + "] " + key; }

    // Reading goes on after a problem, so later checks may run on bad values. What they report is
    // dropped, and the user sees the earliest cause.
    void Problem(const std::string& problem)
    {
        if (problem_.empty())
            problem_ = problem;
    }

    const std::string& FirstProblem() const { return problem_; }

private:
    QString path_;
    QSettings& ini_;
    QString group_;
    std::string problem_;
};

// Reads the file into options; "" or the problem.
std::string ReadConfig(const QString& path, ServiceOptions& o)
{
    // QSettings takes a missing file for an empty one, so the file is opened once here to turn a
    // wrong path into an error with its reason.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return "cannot read " + Str(path) + ": " + Str(probe.errorString());
    probe.close();
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return Str(path) + " is not an ini file";
    ConfigReader config(path, ini);
    config.Group("mqtt");
    config.Text("host", o.host);
    // The broker's port: broker_port, or port as the key was called before
    // (one port= key in the file, the heater's).
    const std::optional<QString> brokerPort = config.Text("broker_port");
    // Both keys are read even when the first one wins, so a list in either is reported.
    const std::optional<QString> oldPort = config.Text("port");
    // An empty broker_port counts as not given and falls back to port. With broker_port=1884 and
    // port=1885 the result is 1884, and the message for a bad value names the key it came from.
    const bool isNew = brokerPort && !brokerPort->isEmpty();
    if (const std::optional<QString> port = isNew ? brokerPort : oldPort; port && !port->isEmpty()) {
        const char* key = isNew ? "broker_port" : "port";
        bool ok = false;
        // Stored before the range check; a bad number does no harm to the defaults that matter,
        // since the problem makes ReadConfig fail.
        o.brokerPort = port->toInt(&ok);
        if (!ok || o.brokerPort < 1 || o.brokerPort > 65535)
            config.Problem(config.Key(key) + " must be 1..65535, not '" + Str(*port) + "'");
    }
    config.Text("user", o.user);
    config.Text("password_file", o.passwordFile);
    if (!o.passwordFile.isEmpty() && o.user.isEmpty())
        config.Problem(config.Key("password_file") + " is set but [mqtt] user is not: a password needs a user name");
    config.Text("ca_file", o.caFile);
    config.Text("cert_file", o.certFile);
    config.Text("key_file", o.keyFile);
    config.Text("tls_version", o.tlsVersion);
    // True when exactly one of the two is set. With cert_file alone the message reads "cert_file
    // is set but key_file is not"; with key_file alone the names change places.
    if (o.certFile.isEmpty() != o.keyFile.isEmpty())
        config.Problem(config.Key(o.certFile.isEmpty() ? "key_file" : "cert_file")
                       + " is set but " + (o.certFile.isEmpty() ? "cert_file" : "key_file")
                       + " is not: a client certificate needs both");
    if (!o.tlsVersion.isEmpty() && o.tlsVersion != u"tlsv1.2" && o.tlsVersion != u"tlsv1.3")
        config.Problem(config.Key("tls_version") + " must be tlsv1.2 or tlsv1.3, not '" + Str(o.tlsVersion) + "'");
    using Key = std::pair<const char*, const QString*>;
    // The three keys mean something only with TLS, which ca_file turns on. They are tested in this
    // order, so with several of them set the message names the first.
    for (const auto& [key, value] : {Key{"cert_file", &o.certFile}, Key{"key_file", &o.keyFile},
                                     Key{"tls_version", &o.tlsVersion}})
        if (o.caFile.isEmpty() && !value->isEmpty())
            config.Problem(config.Key(key) + " is set but ca_file is not: TLS needs the CA file");
    // Read by this process, as the service's user: a file it cannot read is
    // told now, not at the first connect.
    for (const auto& [key, value] : {Key{"ca_file", &o.caFile}, Key{"cert_file", &o.certFile},
                                     Key{"key_file", &o.keyFile}})
        if (!value->isEmpty()) {
            // Opened only to see whether it can be; the destructor closes it at the end of the
            // block, and the options keep just the path.
            QFile file(*value);
            if (!file.open(QIODevice::ReadOnly))
                config.Problem(config.Key(key) + ": cannot read " + Str(*value) + ": " + Str(file.errorString()));
        }
    config.Text("client_id", o.clientId);
    config.Text("id", o.id);
    config.Text("topic_prefix", o.topicPrefix);
    // An empty topic_prefix is allowed and skips the check, as the prefix then comes from the id.
    // discovery_prefix below has no such exception and must not be empty.
    if (const std::string problem = TopicProblem(o.topicPrefix); !o.topicPrefix.isEmpty() && !problem.empty())
        config.Problem(config.Key("topic_prefix") + " '" + Str(o.topicPrefix) + "' " + problem);
    config.Text("discovery_prefix", o.discoveryPrefix);
    if (const std::string problem = TopicProblem(o.discoveryPrefix); !problem.empty())
        config.Problem(config.Key("discovery_prefix") + " '" + Str(o.discoveryPrefix) + "' " + problem);
    config.Group("heater");
    config.Text("port", o.port);
    // Without the key the default stays. Case does not matter ("Yes" is true), and an empty value
    // means false; a word outside the two lists is an error rather than a silent false.
    if (const std::optional<QString> text = config.Text("expose_actuator_tests")) {
        const QString word = text->toLower();
        if (word == u"true" || word == u"yes" || word == u"on" || word == u"1")
            o.exposeActuatorTests = true;
        else if (word == u"false" || word == u"no" || word == u"off" || word == u"0" || word.isEmpty())
            o.exposeActuatorTests = false;
        else
            config.Problem(config.Key("expose_actuator_tests") + " must be true or false, not '" + Str(word) + "'");
    }
    // The value goes into the options only when it parses and is above zero, in milliseconds. A
    // zero or a negative time is refused here with its own message.
    if (const std::optional<QString> text = config.Text("actuator_test_timeout")) {
        QString why;
        const std::optional<std::int64_t> ms = ParseDuration(*text, &why);
        if (!ms)
            config.Problem(config.Key("actuator_test_timeout") + ": " + Str(why));
        else if (*ms <= 0)
            config.Problem(config.Key("actuator_test_timeout") + " must be longer than 0s");
        else
            o.actuatorTestTimeoutMs = *ms;
    }
    config.Group("web");
    config.Text("listen", o.web.listen);
    QString webHost;
    int webPort = 0;
    // Split only to check it: the host and port found are thrown away and listen stays text, which
    // ParseServiceArguments splits again once --web has had its say.
    if (!o.web.listen.isEmpty() && !SplitListen(o.web.listen, webHost, webPort))
        config.Problem(config.Key("listen") + " must be HOST:PORT (port 1..65535; [::1]:8470 for IPv6), not '"
                       + Str(o.web.listen) + "'");
    // An argon2id hash has commas (m=...,t=...,p=...): written without
    // quotes, QSettings reads it as a list, which is joined back.
    if (const QVariant hash = ini.value(QStringLiteral("password_hash")); hash.typeId() == QMetaType::QStringList)
        o.web.passwordHash = hash.toStringList().join(u',').trimmed();
    else
        config.Text("password_hash", o.web.passwordHash);
    // No hash at all is accepted at this point. Whether one is needed depends on the address, and
    // --web may still change that.
    if (!o.web.passwordHash.isEmpty() && !IsPasswordHash(o.web.passwordHash))
        config.Problem(config.Key("password_hash")
                       + " is not an argon2id hash ($argon2id$v=19$...): make one with kalvenord --hash-password");
    config.Text("cert_file", o.web.certFile);
    config.Text("key_file", o.web.keyFile);
    // The same rule of both or neither as for the broker's client certificate, but for the page's
    // own pair, which needs no ca_file.
    if (o.web.certFile.isEmpty() != o.web.keyFile.isEmpty())
        config.Problem(config.Key(o.web.certFile.isEmpty() ? "key_file" : "cert_file") + " is set but "
                       + (o.web.certFile.isEmpty() ? "cert_file" : "key_file") + " is not: TLS needs both");
    for (const auto& [key, value] : {Key{"cert_file", &o.web.certFile}, Key{"key_file", &o.web.keyFile}})
        if (!value->isEmpty()) {
            QFile file(*value);
            if (!file.open(QIODevice::ReadOnly))
                config.Problem(config.Key(key) + ": cannot read " + Str(*value) + ": " + Str(file.errorString()));
        }
    // The automation settings are read only when the groups above had no problem, so an error
    // there never hides an earlier one.
    if (!config.FirstProblem().empty())
        return config.FirstProblem();
    // ReadAutomationConfig gets ini back at its top level. The reader does not learn of this and
    // still holds "web" as its group, so config.Group must not be called after this line: it would
    // end a group that is no longer open.
    ini.endGroup(); // [web]
    if (const QString problem = ReadAutomationConfig(ini, o.automation); !problem.isEmpty())
        return Str(path) + ": " + Str(problem);
    // Reached only on success, so configFile names a file that was read in full, and it stays at
    // its default when no file was read.
    o.configFile = path;
    return {};
}

} // namespace

std::string ServiceUsage()
{
    return Usage;
}

ServiceParse ParseServiceArguments(const std::vector<std::string>& args)
{
    ServiceParse parse;
    // Returns a copy of parse with the outcome and text set. Its options may be half filled by
    // then, so they count only when the outcome is not an error.
    const auto fail = [&](const std::string& problem) {
        parse.outcome = ServiceParse::Outcome::UsageError;
        parse.text = problem;
        return parse;
    };

    // Every option is acted on where it stands, as CLI11 reads it: the
    // first word that is wrong, --help, --version or an empty value
    // decides, and ends the reading there.
    struct Decided {
        ServiceParse::Outcome outcome;
        std::string text;
    };
    CLI::App line;
    line.set_help_flag(); // --help is ours: Usage
    line.allow_extras();  // a word no option knows is told where it stands
    // Unknown words are collected by CLI11 without an error. Each option calls this before it
    // acts, so an unknown word standing earlier wins: "--foo --help" complains of --foo and shows
    // no help.
    const auto checkUnknown = [&line] {
        if (line.remaining_size() > 0)
            throw Decided{ServiceParse::Outcome::UsageError, "unknown option '" + line.remaining().front() + "'"};
    };
    const auto flag = [&](const std::string& name, std::function<void()> act) {
        // trigger_on_parse runs the callback where the flag stands instead of after the whole
        // line, which the order of decisions rests on. disable_flag_override makes "--verbose=yes"
        // a parse error, which is given its message further down.
        line.add_flag_callback(name, [checkUnknown, act] {
                checkUnknown();
                act();
            })
            ->disable_flag_override()
            ->trigger_on_parse();
    };
    std::set<std::string> valueOptions;
    const auto option = [&](const std::string& name, std::optional<QString>& into) {
        // The names are kept for the two walks over the words below, which have to know which word
        // is the value of the one before.
        valueOptions.insert(name);
        // The callback holds into by reference, so the optional has to live until the parse is
        // over. A repeated option is no error: the last value stands.
        line.add_option_function<std::string>(name, [checkUnknown, name, &into](const std::string& value) {
                checkUnknown();
                if (value.empty())
                    throw Decided{ServiceParse::Outcome::UsageError, name + " needs a value"};
                into = QString::fromStdString(value);
            })
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->allow_extra_args(false)
            ->trigger_on_parse();
    };
    bool verbose = false, hash = false;
    // Optionals, so that an option not given is told from one that was; they are held back here
    // because the file must be read before they are applied.
    std::optional<QString> config, port, broker, id, socket, stateDir, web;
    flag("--help", [] { throw Decided{ServiceParse::Outcome::Help, Usage}; });
    flag("--version", [] { throw Decided{ServiceParse::Outcome::Version, "kalvenord " KALVENOR_VERSION "\n"}; });
    flag("--verbose", [&] { verbose = true; });
    flag("--hash-password", [&] { hash = true; });
    option("--config", config);
    option("--port", port);
    option("--broker", broker);
    option("--id", id);
    option("--socket", socket);
    option("--state-dir", stateDir);
    option("--web", web);

    // The words as CLI11 is to read them, last first: -h is --help, but
    // only on its own (not the first letter of "-hx"), and so is --help=...;
    // "--name=" gives the option an empty value (CLI11 would take the next
    // word for it). An option's value is left as it is.
    std::vector<std::string> words;
    bool isValue = false;
    for (const std::string& arg : args) {
        // The new state is worked out from the old one before the exchange. For "--id --port x",
        // --id sets isValue, so --port is taken as a value and clears it again, and x is an
        // ordinary word.
        const bool value = std::exchange(isValue, !isValue && valueOptions.contains(arg));
        if (value) {
            words.push_back(arg);
        } else if (arg == "-h" || arg.starts_with("--help=")) {
            words.emplace_back("--help");
        } else if (arg.ends_with('=') && valueOptions.contains(arg.substr(0, arg.size() - 1))) {
            // "--port=" becomes "--port" and an empty word, which the option's callback answers
            // with "--port needs a value".
            words.push_back(arg.substr(0, arg.size() - 1));
            words.emplace_back();
        } else {
            words.push_back(arg);
        }
    }
    try {
        // The parse uses up the vector it is given, so it gets a reversed copy and words stays
        // whole for the search after an error.
        std::vector<std::string> unread(words.rbegin(), words.rend());
        // This try takes CLI11's own errors only. A Decided is not a ParseError, so it passes
        // through to the outer catch, also when checkUnknown throws it from the handler below.
        try {
            line.parse(unread);
        } catch (const CLI::ParseError&) {
            checkUnknown();
            // A flag given a value ("--verbose=yes") is no option; an
            // option with a value lacks it only as the last word.
            bool isValueWord = false;
            for (const std::string& word : words) {
                // The same walk as above, so that a value which looks like an option, such as the
                // second word of "--id --x=1", is not reported as unknown.
                const bool value = std::exchange(isValueWord, !isValueWord && valueOptions.contains(word));
                if (!value && word.starts_with("--") && word.find('=') != std::string::npos
                    && !valueOptions.contains(word.substr(0, word.find('='))))
                    return fail("unknown option '" + word + "'");
            }
            if (!words.empty() && valueOptions.contains(words.back()))
                return fail(words.back() + " needs a value");
            // For an error that neither of the two tests above explains.
            return fail("cannot read the options");
        }
        // A word after the last option: "heater", "-" or "--" (and what
        // follows it).
        checkUnknown();
    } catch (const Decided& decided) {
        parse.outcome = decided.outcome;
        parse.text = decided.text;
        return parse;
    }
    // Nothing is read or opened for it.
    if (hash) {
        // Comes after the whole line was read, so a wrong word or --help beside --hash-password
        // still decides first.
        parse.outcome = ServiceParse::Outcome::HashPassword;
        return parse;
    }

    // A reference into parse, so what is filled in here is what the last return hands out.
    ServiceOptions& o = parse.options;
    // A file named with --config has to be readable. The default one may be missing, and then the
    // built-in defaults hold, but if it exists its problems are errors as well.
    if (config) {
        if (const std::string problem = ReadConfig(*config, o); !problem.empty())
            return fail(problem);
    } else if (QFileInfo::exists(DefaultServiceConfig)) {
        if (const std::string problem = ReadConfig(DefaultServiceConfig, o); !problem.empty())
            return fail(problem);
    }
    // From here on the command line is laid over the file, so these lines have to stay after
    // ReadConfig. A given value is never empty, as the option's callback refuses that.
    if (port)
        o.port = *port;
    if (id)
        o.id = *id;
    if (socket)
        o.socketPath = *socket;
    if (stateDir)
        o.stateDir = *stateDir;
    if (broker) {
        QString host;
        int brokerPort = 0;
        if (!SplitBroker(*broker, host, brokerPort))
            return fail("--broker needs HOST or HOST:PORT (port 1..65535), not '" + Str(*broker) + "'");
        o.host = host;
        // Without a port in --broker the one from the file stays: broker_port=1884 with "--broker
        // box" gives box and 1884.
        if (brokerPort > 0)
            o.brokerPort = brokerPort;
    }
    if (web) {
        QString host;
        int webPort = 0;
        if (!SplitListen(*web, host, webPort))
            return fail("--web needs HOST:PORT (port 1..65535; [::1]:8470 for IPv6), not '" + Str(*web) + "'");
        o.web.listen = *web;
    }
    // Off this machine, the page needs a password.
    if (QString host; o.web.Enabled() && o.web.passwordHash.isEmpty()) {
        int webPort = 0;
        // The result needs no check: listen was split with success before, in ReadConfig or just
        // above.
        SplitListen(o.web.listen, host, webPort);
        if (!IsLoopbackHost(host))
            return fail("the web page on " + Str(o.web.listen)
                        + " is open to the network and [web] password_hash is not set: make one with kalvenord "
                          "--hash-password, or listen on 127.0.0.1");
    }
    o.verbose = verbose;
    // Checked on the final id, whether it came from the file, --id or the default, since it goes
    // into topics.
    if (!ValidId(o.id))
        return fail("the id must be 1 to 64 letters, digits, _ or -, not '" + Str(o.id) + "'");
    // The password as a systemd credential (LoadCredential=mqtt-password:...).
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    // A password_file in the configuration wins over the credential, and without a broker the
    // credential is not looked at, so a unit may carry it with MQTT turned off.
    if (o.passwordFile.isEmpty() && !credentials.isEmpty() && o.MqttEnabled()) {
        const QString credential = credentials + u'/' + PasswordCredential;
        if (QFileInfo::exists(credential)) {
            if (o.user.isEmpty())
                return fail("the credential " + Str(PasswordCredential) + " (" + Str(credential)
                            + ") is a password, but [mqtt] user is not set: a password needs a user name");
            // Only the path is taken over; the password itself is not read here.
            o.passwordFile = credential;
        }
    }
    return parse;
}

std::optional<QString> ReadPasswordFile(const QString& path, QString& why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Reads the first line only, and at most 4096 bytes of it; whatever follows in the file is
    // ignored.
    QByteArray line = file.readLine(4096);
    // Only line ends are cut, "\r\n" too, because spaces may belong to the password. An empty file
    // gives an empty password, not nullopt, which stands for a file that cannot be opened.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}
