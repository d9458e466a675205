#include "service/ServiceConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QCommandLineParser>
#include <QSettings>

#include <algorithm>

#include "service/AutomationSettings.h"
#include "service/PasswordHash.h"
#include "heater/SettingText.h"
#include "kalvenor/Version.h"

namespace {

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
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-')
            return false;
    return true;
}

// "host", "host:1883", "[::1]:1883"; false if the port is not 1..65535.
bool SplitBroker(const QString& text, QString& host, int& port)
{
    QString rest = text;
    port = 0;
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
        rest = rest.mid(1);
    } else if (rest.count(u':') == 1) {
        host = rest.section(u':', 0, 0);
        rest = rest.section(u':', 1);
    } else {
        host = rest;
        return !host.isEmpty();
    }
    bool ok = false;
    port = rest.toInt(&ok);
    return ok && !host.isEmpty() && port >= 1 && port <= 65535;
}

std::string Str(const QString& text)
{
    return text.toStdString();
}

// The option a word names: "--config=x" names config.
QString OptionName(const QString& word)
{
    if (word.startsWith(QStringLiteral("--")))
        return word.mid(2).section(u'=', 0, 0);
    return word.startsWith(u'-') ? word.mid(1).section(u'=', 0, 0) : QString();
}

// "-xyz": one dash and letters, read by QCommandLineParser as -x -y -z.
bool IsLetters(const QString& word)
{
    return word.size() > 1 && word.startsWith(u'-') && !word.startsWith(QStringLiteral("--"));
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
    ConfigReader(const QString& path, QSettings& ini) : path_(path), ini_(ini) {}

    void Group(const char* name)
    {
        if (!group_.isEmpty())
            ini_.endGroup();
        group_ = QLatin1String(name);
        ini_.beginGroup(group_);
    }

    // The key's text, trimmed; nullopt when it is missing or is not text.
    std::optional<QString> Text(const char* key)
    {
        const SettingText value = ReadSettingText(ini_, QLatin1String(key));
        if (!value.present)
            return std::nullopt;
        if (!value.isText) {
            Problem(value.isList ? Key(key) + " is a list (a comma outside double quotes), not one value: write "
                                       + key + "=\"...\" for a value with a comma"
                                 : Key(key) + " is not text");
            return std::nullopt;
        }
        return value.text.trimmed();
    }

    // into, from the key's text when it is there.
    void Text(const char* key, QString& into)
    {
        if (const std::optional<QString> text = Text(key))
            into = *text;
    }

    // "<file>: [group] key" for a problem.
    std::string Key(const char* key) const { return Str(path_) + ": [" + Str(group_) + "] " + key; }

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
    const std::optional<QString> oldPort = config.Text("port");
    const bool isNew = brokerPort && !brokerPort->isEmpty();
    if (const std::optional<QString> port = isNew ? brokerPort : oldPort; port && !port->isEmpty()) {
        const char* key = isNew ? "broker_port" : "port";
        bool ok = false;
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
    if (o.certFile.isEmpty() != o.keyFile.isEmpty())
        config.Problem(config.Key(o.certFile.isEmpty() ? "key_file" : "cert_file")
                       + " is set but " + (o.certFile.isEmpty() ? "cert_file" : "key_file")
                       + " is not: a client certificate needs both");
    if (!o.tlsVersion.isEmpty() && o.tlsVersion != u"tlsv1.2" && o.tlsVersion != u"tlsv1.3")
        config.Problem(config.Key("tls_version") + " must be tlsv1.2 or tlsv1.3, not '" + Str(o.tlsVersion) + "'");
    using Key = std::pair<const char*, const QString*>;
    for (const auto& [key, value] : {Key{"cert_file", &o.certFile}, Key{"key_file", &o.keyFile},
                                     Key{"tls_version", &o.tlsVersion}})
        if (o.caFile.isEmpty() && !value->isEmpty())
            config.Problem(config.Key(key) + " is set but ca_file is not: TLS needs the CA file");
    // Read by this process, as the service's user: a file it cannot read is
    // told now, not at the first connect.
    for (const auto& [key, value] : {Key{"ca_file", &o.caFile}, Key{"cert_file", &o.certFile},
                                     Key{"key_file", &o.keyFile}})
        if (!value->isEmpty()) {
            QFile file(*value);
            if (!file.open(QIODevice::ReadOnly))
                config.Problem(config.Key(key) + ": cannot read " + Str(*value) + ": " + Str(file.errorString()));
        }
    config.Text("client_id", o.clientId);
    config.Text("id", o.id);
    config.Text("topic_prefix", o.topicPrefix);
    if (const std::string problem = TopicProblem(o.topicPrefix); !o.topicPrefix.isEmpty() && !problem.empty())
        config.Problem(config.Key("topic_prefix") + " '" + Str(o.topicPrefix) + "' " + problem);
    config.Text("discovery_prefix", o.discoveryPrefix);
    if (const std::string problem = TopicProblem(o.discoveryPrefix); !problem.empty())
        config.Problem(config.Key("discovery_prefix") + " '" + Str(o.discoveryPrefix) + "' " + problem);
    config.Group("heater");
    config.Text("port", o.port);
    if (const std::optional<QString> text = config.Text("expose_actuator_tests")) {
        const QString word = text->toLower();
        if (word == u"true" || word == u"yes" || word == u"on" || word == u"1")
            o.exposeActuatorTests = true;
        else if (word == u"false" || word == u"no" || word == u"off" || word == u"0" || word.isEmpty())
            o.exposeActuatorTests = false;
        else
            config.Problem(config.Key("expose_actuator_tests") + " must be true or false, not '" + Str(word) + "'");
    }
    config.Group("web");
    config.Text("listen", o.web.listen);
    QString webHost;
    int webPort = 0;
    if (!o.web.listen.isEmpty() && !SplitListen(o.web.listen, webHost, webPort))
        config.Problem(config.Key("listen") + " must be HOST:PORT (port 1..65535; [::1]:8470 for IPv6), not '"
                       + Str(o.web.listen) + "'");
    // An argon2id hash has commas (m=...,t=...,p=...): written without
    // quotes, QSettings reads it as a list, which is joined back.
    if (const QVariant hash = ini.value(QStringLiteral("password_hash")); hash.typeId() == QMetaType::QStringList)
        o.web.passwordHash = hash.toStringList().join(u',').trimmed();
    else
        config.Text("password_hash", o.web.passwordHash);
    if (!o.web.passwordHash.isEmpty() && !IsPasswordHash(o.web.passwordHash))
        config.Problem(config.Key("password_hash")
                       + " is not an argon2id hash ($argon2id$v=19$...): make one with kalvenord --hash-password");
    config.Text("cert_file", o.web.certFile);
    config.Text("key_file", o.web.keyFile);
    if (o.web.certFile.isEmpty() != o.web.keyFile.isEmpty())
        config.Problem(config.Key(o.web.certFile.isEmpty() ? "key_file" : "cert_file") + " is set but "
                       + (o.web.certFile.isEmpty() ? "cert_file" : "key_file") + " is not: TLS needs both");
    for (const auto& [key, value] : {Key{"cert_file", &o.web.certFile}, Key{"key_file", &o.web.keyFile}})
        if (!value->isEmpty()) {
            QFile file(*value);
            if (!file.open(QIODevice::ReadOnly))
                config.Problem(config.Key(key) + ": cannot read " + Str(*value) + ": " + Str(file.errorString()));
        }
    if (!config.FirstProblem().empty())
        return config.FirstProblem();
    ini.endGroup(); // [web]
    if (const QString problem = ReadAutomationConfig(ini, o.automation); !problem.isEmpty())
        return Str(path) + ": " + Str(problem);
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
    const auto fail = [&](const std::string& problem) {
        parse.outcome = ServiceParse::Outcome::UsageError;
        parse.text = problem;
        return parse;
    };

    QCommandLineParser line;
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption verboseOption(QStringLiteral("verbose"));
    const QCommandLineOption versionOption(QStringLiteral("version"));
    const QCommandLineOption configOption(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption portOption(QStringLiteral("port"), QString(), QStringLiteral("PORT"));
    const QCommandLineOption brokerOption(QStringLiteral("broker"), QString(), QStringLiteral("HOST[:PORT]"));
    const QCommandLineOption idOption(QStringLiteral("id"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption socketOption(QStringLiteral("socket"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption webOption(QStringLiteral("web"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption hashOption(QStringLiteral("hash-password"));
    const QList<QCommandLineOption> valueOptions{configOption, portOption, brokerOption, idOption, socketOption,
                                                 stateOption, webOption};
    line.addOptions({helpOption, verboseOption, versionOption, hashOption});
    line.addOptions(valueOptions);
    QStringList words{QStringLiteral("kalvenord")};
    for (const std::string& arg : args)
        words << QString::fromStdString(arg);
    const bool read = line.parse(words);
    words.removeFirst();

    // What QCommandLineParser found wrong, as this command line says it,
    // with the word as it was given. The first word that is wrong, or
    // --help, or an empty value, decides.
    const auto hasValue = [&](const QString& word) {
        return word.startsWith(QStringLiteral("--"))
            && std::any_of(valueOptions.begin(), valueOptions.end(),
                           [&](const QCommandLineOption& option) { return option.names().contains(OptionName(word)); });
    };
    const auto takesNext = [&](qsizetype i) { return hasValue(words[i]) && !words[i].contains(u'='); };
    const auto isValue = [&](qsizetype i) { return i > 0 && takesNext(i - 1); };
    const auto firstWord = [&](const auto& test) {
        for (qsizetype i = 0; i < words.size(); ++i)
            if (!isValue(i) && test(words[i], i))
                return i;
        return words.size();
    };
    const qsizetype helpAt = firstWord([](const QString& word, qsizetype) {
        return word == u"-h" || (word.startsWith(u"--") && OptionName(word) == u"help");
    });
    const qsizetype versionAt = firstWord([](const QString& word, qsizetype) { return word == u"--version"; });
    // "--port=" or "--port ''".
    const qsizetype emptyAt = firstWord([&](const QString& word, qsizetype i) {
        return hasValue(word) && (takesNext(i) ? i + 1 < words.size() && words[i + 1].isEmpty() : word.endsWith(u'='));
    });
    const auto problemAt = [&](qsizetype at, const std::string& problem) {
        if (std::min(helpAt, versionAt) < std::min(at, emptyAt)) {
            parse.outcome = helpAt < versionAt ? ServiceParse::Outcome::Help : ServiceParse::Outcome::Version;
            parse.text = helpAt < versionAt ? Usage : "kalvenord " KALVENOR_VERSION "\n";
            return parse;
        }
        if (emptyAt < at)
            return fail("--" + Str(OptionName(words[emptyAt])) + " needs a value");
        return fail(problem);
    };
    const auto unknownAt = [&](qsizetype at) { return problemAt(at, "unknown option '" + Str(words[at]) + "'"); };
    if (!read) {
        // "--name", "--name=...", or "-xyz" for a letter of it.
        for (const QString& name : line.unknownOptionNames())
            if (const qsizetype at = firstWord([&](const QString& word, qsizetype) {
                    return OptionName(word) == name || (name.size() == 1 && IsLetters(word) && word.contains(name));
                });
                at < words.size())
                return unknownAt(at);
        // An option with a value lacks it only as the last word.
        if (takesNext(words.size() - 1))
            return problemAt(words.size() - 1, Str(words.last()) + " needs a value");
        // A flag given a value: --verbose=... is no option.
        if (const qsizetype at = firstWord([](const QString& word, qsizetype) {
                return word.startsWith(u"--")
                    && (OptionName(word) == u"verbose" || OptionName(word) == u"version"
                        || OptionName(word) == u"hash-password")
                    && word.contains(u'=');
            });
            at < words.size())
            return unknownAt(at);
        return problemAt(words.size(), Str(line.errorText()));
    }
    // Words that are no option: "--" (QCommandLineParser ends the options
    // there) and the rest.
    const qsizetype otherAt = firstWord([](const QString& word, qsizetype) {
        return word == u"--" || word == u"-" || !word.startsWith(u'-');
    });
    if (otherAt < words.size())
        return unknownAt(otherAt);
    if (helpAt < words.size() || versionAt < words.size() || emptyAt < words.size())
        return problemAt(words.size(), {});
    const auto given = [&](const QCommandLineOption& option) {
        return line.isSet(option) ? std::optional<QString>(line.value(option)) : std::nullopt;
    };
    const std::optional<QString> config = given(configOption), port = given(portOption),
                                 broker = given(brokerOption), id = given(idOption), socket = given(socketOption),
                                 stateDir = given(stateOption), web = given(webOption);
    const bool verbose = line.isSet(verboseOption);
    // Nothing is read or opened for it.
    if (line.isSet(hashOption)) {
        parse.outcome = ServiceParse::Outcome::HashPassword;
        return parse;
    }

    ServiceOptions& o = parse.options;
    if (config) {
        if (const std::string problem = ReadConfig(*config, o); !problem.empty())
            return fail(problem);
    } else if (QFileInfo::exists(DefaultServiceConfig)) {
        if (const std::string problem = ReadConfig(DefaultServiceConfig, o); !problem.empty())
            return fail(problem);
    }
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
        SplitListen(o.web.listen, host, webPort);
        if (!IsLoopbackHost(host))
            return fail("the web page on " + Str(o.web.listen)
                        + " is open to the network and [web] password_hash is not set: make one with kalvenord "
                          "--hash-password, or listen on 127.0.0.1");
    }
    o.verbose = verbose;
    if (!ValidId(o.id))
        return fail("the id must be 1 to 64 letters, digits, _ or -, not '" + Str(o.id) + "'");
    // The password as a systemd credential (LoadCredential=mqtt-password:...).
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (o.passwordFile.isEmpty() && !credentials.isEmpty() && o.MqttEnabled()) {
        const QString credential = credentials + u'/' + PasswordCredential;
        if (QFileInfo::exists(credential)) {
            if (o.user.isEmpty())
                return fail("the credential " + Str(PasswordCredential) + " (" + Str(credential)
                            + ") is a password, but [mqtt] user is not set: a password needs a user name");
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
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}
