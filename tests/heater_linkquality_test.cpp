// The line's count over the last minute: LinkQuality on a clock the test
// moves, and fed by real transactions with the simulator answering, spoiling
// or leaving out its replies.
#include <QTest>

#include <memory>
#include <vector>

#include "heater/LinkQuality.h"
#include "heater/PanelState.h"
#include "heater/Transaction.h"
#include "support/ControlFixture.h"

namespace {

struct Event {
    std::int64_t at;
    bool answered;
    int attempts;
    int damaged;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Event>)
Q_DECLARE_METATYPE(LinkCounts)

class HeaterLinkQualityTest : public QObject {
    Q_OBJECT

private slots:
    void lastMinute_data()
    {
        QTest::addColumn<std::vector<Event>>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<LinkCounts>("counts");

        const std::vector<Event> mixed{{0, true, 1, 0}, {1000, true, 2, 1}, {2000, false, 3, 0}, {30000, true, 1, 2}};
        QTest::newRow("nothing yet") << std::vector<Event>{} << qint64(0) << LinkCounts{};
        QTest::newRow("each outcome counted") << mixed << qint64(30000) << LinkCounts{3, 1, 3, 3};
        // An outcome counts for a minute to the millisecond.
        QTest::newRow("first still in at 60 s") << mixed << qint64(60000) << LinkCounts{3, 1, 3, 3};
        QTest::newRow("first gone after 60 s") << mixed << qint64(60001) << LinkCounts{2, 1, 3, 3};
        QTest::newRow("only the last left") << mixed << qint64(62001) << LinkCounts{1, 0, 0, 2};
        QTest::newRow("all gone") << mixed << qint64(90001) << LinkCounts{};
    }

    void lastMinute()
    {
        QFETCH(std::vector<Event>, events);
        QFETCH(qint64, now);
        QFETCH(LinkCounts, counts);
        std::int64_t clock = 0;
        LinkQuality quality([&clock] { return clock; });
        for (const Event& e : events) {
            clock = e.at;
            quality.Record(e.answered, e.attempts, static_cast<std::size_t>(e.damaged));
        }
        clock = now;
        const LinkCounts got = quality.LastMinute();
        QCOMPARE(got.answered, counts.answered);
        QCOMPARE(got.unanswered, counts.unanswered);
        QCOMPARE(got.retries, counts.retries);
        QCOMPARE(got.damaged, counts.damaged);
    }

    void recordingForgetsAsItGoes()
    {
        // A long run keeps only the last minute, also when nobody asks.
        std::int64_t clock = 0;
        LinkQuality quality([&clock] { return clock; });
        for (clock = 0; clock < 3600000; clock += 1000)
            quality.Record(true, 1, 0);
        // At one hour: the ones from 59 min 0 s on.
        QCOMPARE(quality.LastMinute().answered, 60);
    }

    void fedByTransactions_data()
    {
        QTest::addColumn<QString>("heater");
        QTest::addColumn<LinkCounts>("counts");
        QTest::newRow("answers") << "answers" << LinkCounts{1, 0, 0, 0};
        QTest::newRow("wrong code, then the right one") << "wrong code" << LinkCounts{1, 0, 1, 0};
        QTest::newRow("bad checksum, then a good reply") << "bad checksum" << LinkCounts{1, 0, 1, 1};
        QTest::newRow("silent") << "silent" << LinkCounts{0, 1, 2, 0};
    }

    void fedByTransactions()
    {
        QFETCH(QString, heater);
        QFETCH(LinkCounts, counts);
        ControlFixture fx;
        LinkQuality quality;
        std::vector<TransactionOutcome> told;
        SetTransactionObserver([&](const TransactionOutcome& o) {
            told.push_back(o);
            quality.Record(o.answered, o.attempts, o.line.Damaged());
        });
        HeaterSim& sim = fx.Sim();
        if (heater == u"wrong code")
            sim.PushScript({FrameAction::WrongCode, 0});
        else if (heater == u"bad checksum")
            sim.PushScript({FrameAction::BadChecksum, 0});
        else if (heater == u"silent")
            sim.SetSilent(true);
        Connected = true;
        SendCommand(ReadVoltage, 0);
        SetTransactionObserver({});

        QCOMPARE(told.size(), std::size_t{1});
        QCOMPARE(told[0].code, ReadVoltage);
        const LinkCounts got = quality.LastMinute();
        QCOMPARE(got.answered, counts.answered);
        QCOMPARE(got.unanswered, counts.unanswered);
        QCOMPARE(got.retries, counts.retries);
        QCOMPARE(got.damaged, counts.damaged);
    }

    void notToldWithoutATransaction()
    {
        ControlFixture fx;
        int told = 0;
        SetTransactionObserver([&](const TransactionOutcome&) { ++told; });
        Connected = true;
        Busy = true; // another under way: nothing is sent
        QVERIFY(!SendCommand(ReadMode, 0));
        Busy = false;
        SetTransactionObserver({});
        QCOMPARE(told, 0);
    }
};

QTEST_GUILESS_MAIN(HeaterLinkQualityTest)
#include "heater_linkquality_test.moc"
