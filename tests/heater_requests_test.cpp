// The heater's requests in their socket form (heater/HeaterCommands.h):
// every request there is written and read back unchanged, the forms a
// client sends, the requests that are refused and why, and the text made
// from an answer's object. Running the requests on a heater is
// app_kalvenorctl_test's part.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <optional>
#include <string_view>

#include "heater/HeaterCommands.h"
#include "heater/JsonObject.h"
#include "heater/Readings.h"
#include "support/Requests.h"

namespace {

// Compares field by field. A field added to HeaterRequest has to be added here too, or a request
// that loses it on the way through JSON would still pass as the same.
bool Same(const HeaterRequest& a, const HeaterRequest& b)
{
    return a.kind == b.kind && a.actuator == b.actuator && a.setting == b.setting && a.value == b.value;
}

// JSON written with single quotes, for the tables.
QByteArray J(const char* text)
{
    // Replaces every single quote, so {'request':'on'} becomes {"request":"on"}. A table string
    // can therefore hold no apostrophe of its own.
    return QByteArray(text).replace('\'', '"');
}

QJsonObject Object(const QByteArray& json)
{
    // Text that does not parse gives an empty object, not an error. A typo in a table would then
    // look like a request with no keys, which is why refused() parses its text itself and checks
    // it first.
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class HeaterRequestsTest : public QObject {
    Q_OBJECT

private slots:
    // Every request there is, each setting at both ends of its range and
    // both cabin fan modes: written, read back, the same request.
    void roundTrip()
    {
        QList<HeaterRequest> all;
        // The kinds that carry no argument. A new kind of this sort has to be added by hand, while
        // the actuators and settings below are taken from their tables and grow with them.
        for (Kind kind : {Kind::Status, Kind::Settings, Kind::Start, Kind::Stop, Kind::WriteConfig, Kind::RestoreFactory})
            all << Plain(kind);
        for (const auto& a : ActuatorTable)
            all << Switch(Kind::On, a.name) << Switch(Kind::Off, a.name);
        // Both limits must be accepted, so the ranges are inclusive. The test reads them from the
        // table, so it holds for whatever range is set there; the fixed numbers are checked in
        // refused_data().
        for (const auto& s : SettingTable)
            all << Set(s.name, s.min) << Set(s.name, s.max);
        // The cabin fan is added apart from SettingTable because it has two named modes instead of
        // a range from min to max.
        all << Set(CabinFanSetting.name, CabinFanConstantly) << Set(CabinFanSetting.name, CabinFanAbove50);
        for (const HeaterRequest& request : all) {
            const QByteArray json = RequestJson(request);
            QString why;
            const std::optional<HeaterRequest> back = ParseHeaterRequest(Object(json), why);
            // QVERIFY2 leaves the function when the request was refused, so the optional is only
            // dereferenced below once it holds a value. The message shows the JSON together with
            // the reason given.
            QVERIFY2(back, qPrintable(QString::fromUtf8(json) + QStringLiteral(": ") + why));
            QVERIFY2(Same(*back, request), json.constData());
            // Writing the parsed request again has to give identical bytes, so the written form is
            // stable and not merely equal in meaning.
            QCOMPARE(RequestJson(*back), json);
            QCOMPARE(Object(json).value(QStringLiteral("request")).toString(), HeaterRequestName(request.kind));
        }
    }

    void forms_data()
    {
        // These rows fix the exact bytes that go over the socket: key order, no spaces, and only
        // the keys the kind uses. The round trip alone would not notice a key renamed in both the
        // writer and the parser.
        QTest::addColumn<HeaterRequest>("request");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("status") << Plain(Kind::Status) << J("{'request':'status'}");
        QTest::newRow("settings") << Plain(Kind::Settings) << J("{'request':'settings'}");
        QTest::newRow("start") << Plain(Kind::Start) << J("{'request':'start'}");
        QTest::newRow("stop") << Plain(Kind::Stop) << J("{'request':'stop'}");
        QTest::newRow("on") << Switch(Kind::On, "plug") << J("{'request':'on','actuator':'plug'}");
        QTest::newRow("off") << Switch(Kind::Off, "water-pump")
                             << J("{'request':'off','actuator':'water-pump'}");
        // A ranged setting is written as a bare JSON number, while the cabin fan in the next rows
        // is written as a word, although the request holds a value constant for it.
        QTest::newRow("set") << Set("fuel-kindling", 70)
                             << J("{'request':'set','setting':'fuel-kindling','value':70}");
        QTest::newRow("cabin fan above 50") << Set(CabinFanSetting.name, CabinFanAbove50)
                                            << J("{'request':'set','setting':'cabin-fan','value':'above-50'}");
        QTest::newRow("cabin fan constantly")
            << Set(CabinFanSetting.name, CabinFanConstantly)
            << J("{'request':'set','setting':'cabin-fan','value':'constantly'}");
        QTest::newRow("write-config") << Plain(Kind::WriteConfig) << J("{'request':'write-config'}");
        QTest::newRow("restore-factory") << Plain(Kind::RestoreFactory)
                                         << J("{'request':'restore-factory'}");
    }

    void forms()
    {
        QFETCH(HeaterRequest, request);
        QFETCH(QByteArray, json);
        QCOMPARE(RequestJson(request), json);
    }

    // What a client may write that still asks for the same: keys in another
    // order, keys a request does not use, a whole number written with a
    // fraction.
    void accepted_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<HeaterRequest>("request");
        // Keys are looked up by name, so their order carries no meaning when reading; only
        // RequestJson() keeps a fixed one.
        QTest::newRow("keys in another order") << J("{'value': 55, 'setting': 'run-time', 'request': 'set'}")
                                               << Set("run-time", 55);
        // The actuator named here does not exist, yet the request passes: keys that status has no
        // use for are not checked at all.
        QTest::newRow("keys not used") << J("{'request': 'status', 'actuator': 'nothing', 'id': 7}")
                                       << Plain(Kind::Status);
        QTest::newRow("a value to a request without one")
            << J("{'request': 'stop', 'value': 'now'}") << Plain(Kind::Stop);
        // JSON has one number type, so 42.0 and 42 are the same value after parsing. What counts
        // is that the value is whole, not how it was written.
        QTest::newRow("a whole number with a fraction") << J("{'request': 'set', 'setting': 'fuel-burning1', 'value': 42.0}")
                                                        << Set("fuel-burning1", 42);
        QTest::newRow("lowest") << J("{'request': 'set', 'setting': 'turbine-kindling', 'value': 0}")
                                << Set("turbine-kindling", 0);
        QTest::newRow("highest") << J("{'request': 'set', 'setting': 'fuel-burning2', 'value': 100}")
                                 << Set("fuel-burning2", 100);
    }

    void accepted()
    {
        QFETCH(QByteArray, json);
        QFETCH(HeaterRequest, request);
        QString why;
        const std::optional<HeaterRequest> parsed = ParseHeaterRequest(Object(json), why);
        QVERIFY2(parsed, qPrintable(why));
        // An accepted request must leave the reason untouched, so a caller never finds an error
        // text beside a valid result.
        QVERIFY(why.isEmpty());
        QVERIFY(Same(*parsed, request));
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("why");
        // The list ends every message about a missing or unknown request. The messages are
        // compared whole, so adding, renaming or reordering a request changes this text too.
        const QString requests = QStringLiteral(
            "; the requests are status, settings, start, stop, on, off, set, write-config, restore-factory");
        const QString actuators = QStringLiteral("plug, water-pump, fuel-pump, turbine, fan");
        // A missing key and a null one are told apart: {} gives "no request given", while
        // {'request': null} further down gives "unknown request null".
        QTest::newRow("empty object") << QByteArray("{}") << QStringLiteral("no request given") + requests;
        QTest::newRow("unknown request") << J("{'request': 'reboot'}")
                                         << QStringLiteral("unknown request 'reboot'") + requests;
        QTest::newRow("a command line command, not a request")
            << J("{'request': 'watch'}") << QStringLiteral("unknown request 'watch'") + requests;
        QTest::newRow("names are lower case") << J("{'request': 'STATUS'}")
                                              << QStringLiteral("unknown request 'STATUS'") + requests;
        // The refused value is quoted as JSON would show it: strings in single quotes, numbers and
        // null bare. A reader can thus tell 1 from '1'.
        QTest::newRow("request a number") << J("{'request': 1}")
                                          << QStringLiteral("unknown request 1") + requests;
        QTest::newRow("request null") << J("{'request': null}")
                                      << QStringLiteral("unknown request null") + requests;
        QTest::newRow("on without actuator") << J("{'request': 'on'}")
                                             << QStringLiteral("on takes one actuator: ") + actuators;
        // An actuator of the wrong type is answered like a missing one. Only a string that is not
        // in the list gets the "unknown actuator" message below.
        QTest::newRow("off, actuator a number") << J("{'request': 'off', 'actuator': 3}")
                                                << QStringLiteral("off takes one actuator: ") + actuators;
        QTest::newRow("unknown actuator")
            << J("{'request': 'on', 'actuator': 'glow-plug'}")
            << QStringLiteral("unknown actuator 'glow-plug'; the actuators are ") + actuators;
        QTest::newRow("set without setting") << J("{'request': 'set', 'value': 70}")
                                             << QStringLiteral("set takes a setting and a value");
        QTest::newRow("set without value") << J("{'request': 'set', 'setting': 'run-time'}")
                                           << QStringLiteral("set takes a setting and a value");
        // A setting that is not a string counts as not given, so the message is the general one
        // and the value 70 is never looked at.
        QTest::newRow("setting a number") << J("{'request': 'set', 'setting': 64, 'value': 70}")
                                          << QStringLiteral("set takes a setting and a value");
        QTest::newRow("unknown setting") << J("{'request': 'set', 'setting': 'fuel', 'value': 70}")
                                         << QStringLiteral("unknown setting 'fuel'");
        // One step past the limit on each side, 101 here and -1 in the next row, fixes where the
        // range ends. The message repeats the setting's own limits.
        QTest::newRow("above the range")
            << J("{'request': 'set', 'setting': 'fuel-kindling', 'value': 101}")
            << QStringLiteral("fuel-kindling takes a whole number from 10 to 100, not 101");
        QTest::newRow("below the range")
            << J("{'request': 'set', 'setting': 'turbine-burning2', 'value': -1}")
            << QStringLiteral("turbine-burning2 takes a whole number from 0 to 10, not -1");
        // The check has to be made on the floating-point value. Converting 1e300 to an int is
        // undefined in C++, so a range test after the conversion would come too late.
        QTest::newRow("far out of range")
            << J("{'request': 'set', 'setting': 'run-time', 'value': 1e300}")
            << QStringLiteral("run-time takes a whole number from 0 to 99, not 1e+300");
        // 60.5 lies inside 0 to 99, so only the whole-number check can refuse it; it is neither
        // rounded nor cut to 60.
        QTest::newRow("not a whole number")
            << J("{'request': 'set', 'setting': 'run-time', 'value': 60.5}")
            << QStringLiteral("run-time takes a whole number from 0 to 99, not 60.5");
        // No conversion between JSON types takes place: the string '60', true and [60] are all
        // refused, though each could be read as a number.
        QTest::newRow("a number as a string")
            << J("{'request': 'set', 'setting': 'run-time', 'value': '60'}")
            << QStringLiteral("run-time takes a whole number from 0 to 99, not '60'");
        QTest::newRow("a truth value")
            << J("{'request': 'set', 'setting': 'run-time', 'value': true}")
            << QStringLiteral("run-time takes a whole number from 0 to 99, not true");
        // Null counts as a value that was given, so it gets the range message, unlike a missing
        // key, which gets "set takes a setting and a value".
        QTest::newRow("null value") << J("{'request': 'set', 'setting': 'run-time', 'value': null}")
                                    << QStringLiteral("run-time takes a whole number from 0 to 99, not null");
        QTest::newRow("an array") << J("{'request': 'set', 'setting': 'run-time', 'value': [60]}")
                                  << QStringLiteral("run-time takes a whole number from 0 to 99, not [60]");
        QTest::newRow("cabin fan, unknown word")
            << J("{'request': 'set', 'setting': 'cabin-fan', 'value': 'always'}")
            << QStringLiteral("cabin-fan is constantly or above-50, not 'always'");
        // Only the two words are taken for the cabin fan; a number is refused even though other
        // settings need one.
        QTest::newRow("cabin fan, the number sent")
            << J("{'request': 'set', 'setting': 'cabin-fan', 'value': 255}")
            << QStringLiteral("cabin-fan is constantly or above-50, not 255");
    }

    void refused()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, why);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        // Makes sure the row is well-formed JSON holding an object, so a refusal below comes from
        // the request's content and not from a mistake in the table.
        QVERIFY2(document.isObject(), qPrintable(error.errorString()));
        QString given;
        QVERIFY(!ParseHeaterRequest(document.object(), given));
        QCOMPARE(given, why);
    }

    // The text kalvenorctl prints without --json, from the answer's object.
    void text_data()
    {
        // The kind is stored as an int and cast back in text(). It has to be given along with the
        // answer, because it selects how AnswerText() reads the object.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("status") << int(Kind::Status)
                                << J("{'mode': 2, 'mode_text': 'BURNING 1', 'voltage': 13.18, 'temperature': 25}")
                                << QStringList{"mode: 2 BURNING 1", "voltage: 13.18 V", "temperature: 25 \u00b0C"};
        // With an empty mode_text the line ends right after the number, without a trailing space.
        QTest::newRow("status, a mode without text")
            << int(Kind::Status) << J("{'mode': 9, 'mode_text': '', 'voltage': 2.6, 'temperature': 30}")
            << QStringList{"mode: 9", "voltage: 2.6 V", "temperature: 30 \u00b0C"};
        QTest::newRow("set, held") << int(Kind::Set)
                                   << J("{'setting': 'run-time', 'asked': 60, 'value': 60}")
                                   << QStringList{"run-time: 60"};
        // The remark appears only when asked and value differ: 60 against 45 here, while the row
        // above, with 60 twice, prints the value alone. The line starts with what the heater
        // holds, not with what was asked.
        QTest::newRow("set, another value held")
            << int(Kind::Set) << J("{'setting': 'run-time', 'asked': 60, 'value': 45}")
            << QStringList{"run-time: 45 (asked 60, the heater holds 45)"};
        QTest::newRow("cabin fan") << int(Kind::Set)
                                   << J("{'setting': 'cabin-fan', 'asked': 'above-50', 'value': 'constantly'}")
                                   << QStringList{"cabin-fan: constantly (asked above-50, the heater holds constantly)"};
        QTest::newRow("start") << int(Kind::Start) << J("{'command': 'start', 'done': true}")
                               << QStringList{"start: done"};
        QTest::newRow("off") << int(Kind::Off) << J("{'actuator': 'fan', 'state': 'off'}")
                             << QStringList{"fan: off"};
        // QJsonObject does not keep the order in which keys were written, so the order of the
        // lines has to come from AnswerText(). The kind is RestoreFactory, which shows that its
        // answer is printed as a list of settings.
        QTest::newRow("settings, keys in any order")
            << int(Kind::RestoreFactory)
            << J("{'cabin-fan': 'above-50', 'run-time': 30, 'turbine-burning2': 6, 'turbine-burning1': 4, "
                 "'turbine-kindling': 3, 'fuel-burning2': 40, 'fuel-burning1': 45, 'fuel-kindling': 50}")
            << QStringList{"fuel-kindling: 50",    "fuel-burning1: 45",    "fuel-burning2: 40", "turbine-kindling: 3",
                           "turbine-burning1: 4", "turbine-burning2: 6", "run-time: 30",      "cabin-fan: above-50"};
    }

    void text()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, lines);
        QCOMPARE(AnswerText(static_cast<Kind>(kind), Object(answer)), lines);
    }

    // Every voltage the heater can report comes back from the answer's
    // number as the text the direct reading writes.
    void voltageThroughJson()
    {
        // The counter is an int on purpose: a std::uint8_t would wrap from 255 to 0 and the loop
        // would never end.
        for (int raw = 0; raw <= 255; ++raw) {
            // VoltageNumber() makes the text, AddNumber() puts it in as a JSON number, and parsing
            // turns it into a double. Most two-decimal values, such as 13.18, have no exact
            // double, so AnswerText() has to format it back to the same digits, for every possible
            // raw byte.
            const QByteArray answer = JsonObject()
                                          .Add("mode", 0)
                                          .Add("mode_text", QString())
                                          .AddNumber("voltage", VoltageNumber(static_cast<std::uint8_t>(raw)))
                                          .Add("temperature", 0)
                                          .Text()
                                          .toUtf8();
            // Index 1 is the voltage line, after the mode. value() returns an empty string when
            // the line is missing, so the comparison fails cleanly instead of reading past the
            // end.
            QCOMPARE(AnswerText(Kind::Status, Object(answer)).value(1),
                     QStringLiteral("voltage: ") + VoltageNumber(static_cast<std::uint8_t>(raw)) + QStringLiteral(" V"));
        }
    }

    void failure()
    {
        // The quotes inside the message must be escaped, or the object would end early for a
        // client. ExitRefused appears as the bare number 4, and this form has a space after each
        // colon and comma, unlike the requests.
        QCOMPARE(FailureJson(QStringLiteral("refused: \"x\""), ExitRefused),
                 QByteArray("{\"error\": \"refused: \\\"x\\\"\", \"exit\": 4}"));
    }
};

// Needs only a QCoreApplication, as no widget is used, so this test runs without a display.
QTEST_GUILESS_MAIN(HeaterRequestsTest)
#include "heater_requests_test.moc"
