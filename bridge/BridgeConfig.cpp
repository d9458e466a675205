#include "bridge/BridgeConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

const char* const Usage =
    "Usage: kalvenor-mqtt [--config FILE] [--port PORT] [--broker HOST[:PORT]] [--id NAME] [--verbose]\n"
    "Owns the heater's serial port, polls it as the panel does and bridges it to an\n"
    "MQTT broker, with Home Assistant discovery.\n"
    "\n"
    "  --config FILE        the configuration (default /etc/kalvenor/mqtt.conf, if it\n"
    "                       exists); the options below win over it\n"
    "  --port PORT          the heater's serial port\n"
    "  --broker HOST[:PORT] the broker (default localhost:1883, 8883 with a CA file)\n"
    "  --id NAME            the heater's name in topics and Home Assistant (letters,\n"
    "                       digits, _ and -; default heater)\n"
    "  --verbose            log every command and every state published\n"
    "  --help               show this help\n"
    "\n"
    "Topics: <prefix>/availability, <prefix>/state, <prefix>/set/<name>, with the\n"
    "prefix kalvenor/<id> unless the configuration sets topic_prefix. SIGINT and\n"
    "SIGTERM publish offline, close the port and end with status 0.\n";

// A topic level and a discovery node id: letters, digits, _ and -.
bool ValidId(const QString& id)
{
    // The id becomes part of the default client id and topic prefix, so an empty one is refused as
    // well as one above 64 characters.
    if (id.isEmpty() || id.size() > 64)
        return false;
    // isLetterOrNumber accepts letters of every script, so the test against 128 is what keeps the
    // id to ASCII: "é" is a letter but is refused.
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-')
            return false;
    return true;
}

// "host", "host:1883", "[::1]:1883"; false if the port is not 1..65535.
bool SplitBroker(const QString& text, QString& host, int& port)
{
    // A port of 0 with a true result means that none was given, which lets the caller keep another
    // port. On false, host and port may already be written, so they are not to be used.
    QString rest = text;
    port = 0;
    // Brackets set an IPv6 address apart from its port: "[::1]:1883" gives host "::1" and leaves
    // ":1883", while "[::1]" leaves nothing and returns with port 0.
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            return false;
        host = rest.mid(1, close - 1);
        rest = rest.mid(close + 1);
        if (rest.isEmpty())
            return !host.isEmpty();
        if (!rest.startsWith(u':'))
            return false;
        // Exactly one colon separates a host from a port. "host:" is refused below, since an empty
        // port is not a number.
        rest = rest.mid(1);
    } else if (rest.count(u':') == 1) {
        host = rest.section(u':', 0, 0);
        rest = rest.section(u':', 1);
    } else {
        // No colon, or several without brackets: the whole text is the host, so a bare "::1" is an
        // address without a port.
        host = rest;
        return !host.isEmpty();
    }
    bool ok = false;
    port = rest.toInt(&ok);
    return ok && !host.isEmpty() && port >= 1 && port <= 65535;
}

// Problems are built as std::string, while options and paths are QString; this joins the two as
// UTF-8.
std::string Str(const QString& text)
{
    return text.toStdString();
}

// Reads the file into options; "" or the problem.
std::string ReadConfig(const QString& path, BridgeOptions& o)
{
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return "cannot read " + Str(path) + ": " + Str(probe.errorString());
    probe.close();
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return Str(path) + " is not an ini file";
    const auto text = [&](const char* key, QString& into) {
        const QVariant v = ini.value(QLatin1String(key));
        if (v.isValid())
            into = v.toString().trimmed();
    };
    std::string problem;
    ini.beginGroup(QStringLiteral("mqtt"));
    text("host", o.host);
    if (const QVariant v = ini.value(QStringLiteral("port")); v.isValid() && !v.toString().trimmed().isEmpty()) {
        bool ok = false;
        o.brokerPort = v.toString().trimmed().toInt(&ok);
        if (!ok || o.brokerPort < 1 || o.brokerPort > 65535)
            problem = Str(path) + ": [mqtt] port must be 1..65535, not '" + Str(v.toString()) + "'";
    }
    text("user", o.user);
    text("password_file", o.passwordFile);
    text("ca_file", o.caFile);
    text("client_id", o.clientId);
    text("id", o.id);
    text("topic_prefix", o.topicPrefix);
    text("discovery_prefix", o.discoveryPrefix);
    ini.endGroup();
    ini.beginGroup(QStringLiteral("heater"));
    text("port", o.port);
    if (const QVariant v = ini.value(QStringLiteral("expose_actuator_tests")); v.isValid()) {
        const QString word = v.toString().trimmed().toLower();
        if (word == u"true" || word == u"yes" || word == u"on" || word == u"1")
            o.exposeActuatorTests = true;
        else if (word == u"false" || word == u"no" || word == u"off" || word == u"0" || word.isEmpty())
            o.exposeActuatorTests = false;
        else if (problem.empty())
            problem = Str(path) + ": [heater] expose_actuator_tests must be true or false, not '" + Str(word) + "'";
    }
    ini.endGroup();
    o.configFile = path;
    return problem;
}

} // namespace

std::string BridgeUsage()
{
    return Usage;
}

BridgeParse ParseBridgeArguments(const std::vector<std::string>& args)
{
    BridgeParse parse;
    const auto fail = [&](const std::string& problem) {
        parse.outcome = BridgeParse::Outcome::UsageError;
        parse.text = problem;
        return parse;
    };

    std::optional<QString> config, port, broker, id;
    bool verbose = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> attached;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            attached = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const auto value = [&]() -> std::optional<QString> {
            if (attached)
                return QString::fromStdString(*attached);
            if (i + 1 >= args.size())
                return std::nullopt;
            return QString::fromStdString(args[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            parse.outcome = BridgeParse::Outcome::Help;
            parse.text = Usage;
            return parse;
        }
        if (arg == "--verbose" && !attached) {
            verbose = true;
            continue;
        }
        std::optional<QString>* slot = arg == "--config" ? &config
            : arg == "--port"                            ? &port
            : arg == "--broker"                          ? &broker
            : arg == "--id"                              ? &id
                                                         : nullptr;
        if (!slot)
            return fail("unknown option '" + args[i] + "'");
        *slot = value();
        if (!*slot || (*slot)->isEmpty())
            return fail(arg + " needs a value");
    }

    BridgeOptions& o = parse.options;
    if (config) {
        if (const std::string problem = ReadConfig(*config, o); !problem.empty())
            return fail(problem);
    } else if (QFileInfo::exists(DefaultBridgeConfig)) {
        if (const std::string problem = ReadConfig(DefaultBridgeConfig, o); !problem.empty())
            return fail(problem);
    }
    if (port)
        o.port = *port;
    if (id)
        o.id = *id;
    if (broker) {
        QString host;
        int brokerPort = 0;
        if (!SplitBroker(*broker, host, brokerPort))
            return fail("--broker needs HOST or HOST:PORT (port 1..65535), not '" + Str(*broker) + "'");
        o.host = host;
        if (brokerPort > 0)
            o.brokerPort = brokerPort;
    }
    o.verbose = verbose;
    if (!ValidId(o.id))
        return fail("the id must be 1 to 64 letters, digits, _ or -, not '" + Str(o.id) + "'");
    if (o.host.isEmpty())
        return fail("no broker host");
    if (o.discoveryPrefix.isEmpty() || o.discoveryPrefix.contains(u'+') || o.discoveryPrefix.contains(u'#'))
        return fail("the discovery prefix must be a topic without wildcards");
    if (o.Prefix().contains(u'+') || o.Prefix().contains(u'#') || o.Prefix().endsWith(u'/'))
        return fail("the topic prefix must be a topic without wildcards or a trailing /");
    return parse;
}

std::optional<QString> ReadPasswordFile(const QString& path, QString& why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // At most 4096 bytes are read, so a longer line is cut there. An empty file gives an empty
    // password, not nullopt.
    QByteArray line = file.readLine(4096);
    // Takes off "\n" as well as "\r\n". Spaces are left alone, as they may belong to the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}
