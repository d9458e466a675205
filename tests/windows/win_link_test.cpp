// The Windows port link against heater-sims on COM ports: the line settings,
// replies whole, in pieces and damaged, the ports the system lists, a port
// another opener holds, closing during a silent wait, and an adapter pulled
// out and plugged back.
#include <QtTest>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "WinTestSupport.h"
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "protocol/Commands.h"

namespace {

void Send(std::uint8_t code)
{
    ReplyReady.store(false, std::memory_order_release);
    TxFrame = EncodeCommand(code, 0);
    SendFrame();
}

HANDLE OpenRaw(const std::string& name)
{
    const std::wstring path = L"\\\\.\\" + std::wstring(name.begin(), name.end());
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
}

} // namespace

class WinLinkTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { ClosePort(); }

    void lineSettingsAreTheHeaters()
    {
        const std::string port = Given("KALVENOR_TEST_PORT");
        QVERIFY(OpenPort(port));
        ClosePort();
        // The line keeps what the link set; read it back as any program would.
        HANDLE h = OpenRaw(port);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        QVERIFY(::GetCommState(h, &dcb));
        ::CloseHandle(h);
        QCOMPARE(dcb.BaudRate, DWORD(CBR_9600));
        QCOMPARE(int(dcb.ByteSize), 8);
        QCOMPARE(int(dcb.Parity), NOPARITY);
        QCOMPARE(int(dcb.StopBits), ONESTOPBIT);
        QVERIFY(dcb.fBinary);
        QVERIFY(!dcb.fParity);
        QVERIFY(!dcb.fOutxCtsFlow);
        QVERIFY(!dcb.fOutxDsrFlow);
        QVERIFY(!dcb.fOutX);
        QVERIFY(!dcb.fInX);
        // DTR and RTS are not read back: a pseudo-terminal has no modem
        // lines, and wine reports both as enabled whatever was set.
    }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("code");
        QTest::newRow("whole reply") << QByteArray("KALVENOR_TEST_PORT") << true << int(ReadMode);
        QTest::newRow("reply in three pieces") << QByteArray("KALVENOR_TEST_SPLIT_PORT") << true << int(ReadMode);
        QTest::newRow("another command's reply") << QByteArray("KALVENOR_TEST_WRONG_PORT") << true
                                                 << int(ReadMode + 1);
        QTest::newRow("bad checksum is dropped") << QByteArray("KALVENOR_TEST_BAD_PORT") << false << 0;
        QTest::newRow("silence") << QByteArray("KALVENOR_TEST_SILENT_PORT") << false << 0;
    }

    void replies()
    {
        QFETCH(QByteArray, variable);
        QFETCH(bool, answered);
        QFETCH(int, code);
        QVERIFY(OpenPort(Given(variable.constData())));
        QVERIFY(PortOpen);
        // Twice: the second round trip shows the first left nothing behind.
        for (int round = 0; round < 2; ++round) {
            Send(ReadMode);
            QCOMPARE(WaitForReply(answered ? 2000 : 600), answered);
            if (answered)
                QCOMPARE(int(ReplyCode.load()), code);
        }
    }

    void mappedPortsAreListedInNumberOrder()
    {
        const std::vector<PortCandidate> ports = DiscoverPorts(PortFolders);
        std::vector<std::string> names;
        for (const PortCandidate& p : ports)
            names.push_back(p.path);
        for (const char* variable : {"KALVENOR_TEST_PORT", "KALVENOR_TEST_SILENT_PORT", "KALVENOR_TEST_UNPLUG_PORT"})
            QVERIFY2(std::find(names.begin(), names.end(), Given(variable)) != names.end(), variable);
        QVERIFY(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a.substr(3)) < std::stoi(b.substr(3));
        }));
        // Listed but refused (wine maps it to a folder, which Windows will
        // not open as a device): greyed with the reason.
        const std::string refused = Given("KALVENOR_TEST_REFUSED_PORT");
        for (const PortCandidate& p : ports) {
            if (p.path == refused)
                QCOMPARE(p.refusal, std::string("in use by another program"));
            else
                QVERIFY2(p.Usable(), (p.path + ": " + p.refusal).c_str());
        }
    }

    void portAnotherOpenerHoldsIsRefused()
    {
        const std::string port = Given("KALVENOR_TEST_PORT");
        HANDLE other = OpenRaw(port);
        QVERIFY(other != INVALID_HANDLE_VALUE);
        HANDLE second = OpenRaw(port);
        if (second != INVALID_HANDLE_VALUE) {
            ::CloseHandle(second);
            ::CloseHandle(other);
            QSKIP("this system gives a COM port to a second opener (wine does; Windows refuses it with "
                  "ERROR_ACCESS_DENIED)");
        }
        QCOMPARE(WhyCannotOpen(port), std::string("in use by another program"));
        QVERIFY(!OpenPort(port));
        QVERIFY(!PortOpen);
        bool listedGreyed = false;
        for (const PortCandidate& p : DiscoverPorts(PortFolders))
            if (p.path == port)
                listedGreyed = p.refusal == "in use by another program";
        QVERIFY(listedGreyed);
        ::CloseHandle(other);
        QCOMPARE(WhyCannotOpen(port), std::string());
        QVERIFY(OpenPort(port));
        // The port this link holds counts as one that can be opened.
        QCOMPARE(WhyCannotOpen(port), std::string());
    }

    void namesAndMissingPorts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("device path form") << QStringLiteral("\\\\.\\") + QString::fromStdString(Given("KALVENOR_TEST_PORT"))
                                          << QString();
        QTest::newRow("lower case") << QString::fromStdString(Given("KALVENOR_TEST_PORT")).toLower() << QString();
        QTest::newRow("unmapped COM1") << QStringLiteral("COM1") << QStringLiteral("not found");
        QTest::newRow("not a COM name") << QStringLiteral("/dev/ttyUSB0")
                                        << QStringLiteral("not a COM port name (COM1 to COM255)");
        QTest::newRow("COM256") << QStringLiteral("COM256") << QStringLiteral("not a COM port name (COM1 to COM255)");
    }

    void namesAndMissingPorts()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QCOMPARE(QString::fromStdString(WhyCannotOpen(name.toStdString())), reason);
        QCOMPARE(OpenPort(name.toStdString()), reason.isEmpty());
        if (reason.isEmpty()) {
            Send(ReadMode);
            QVERIFY(WaitForReply(2000));
        }
    }

    void closeDuringSilentWaitReturnsAtOnce()
    {
        QVERIFY(OpenPort(Given("KALVENOR_TEST_SILENT_PORT")));
        Send(ReadMode);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reader is waiting
        const auto started = std::chrono::steady_clock::now();
        ClosePort();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        QVERIFY(!PortOpen);
        // "At once": far below the 300 ms a reply may take.
        QVERIFY2(took.count() < 250, qPrintable(QString::number(took.count()) + " ms"));
        SendFrame(); // closed: nothing happens
        ClosePort(); // closed: nothing happens
    }

    void unplugAndPlugBack()
    {
        // The driver pulls the simulator out when the request file appears
        // and plugs it back in a second later, under the same COM name.
        const std::string port = Given("KALVENOR_TEST_UNPLUG_PORT");
        const QString request = FromUnix(Given("KALVENOR_TEST_UNPLUG_REQUEST"));
        QVERIFY(OpenPort(port));
        Send(ReadMode);
        QVERIFY(WaitForReply(2000));
        {
            QFile file(request);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        bool lost = false;
        bool back = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until && !back) {
            Send(ReadMode);
            const bool answered = WaitForReply(300);
            QVERIFY(PortOpen); // the link keeps the port open throughout
            if (!answered)
                lost = true;
            else if (lost)
                back = ReplyCode.load() == ReadMode;
        }
        QVERIFY2(lost, "the simulator was never pulled out");
        QVERIFY2(back, "the port did not answer again after the simulator came back");
    }
};

QTEST_GUILESS_MAIN(WinLinkTest)
#include "win_link_test.moc"
