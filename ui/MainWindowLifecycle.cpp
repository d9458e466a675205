// Start-up and shutdown of the main window, and the port dialog flow: the
// first showing finds the ports and opens the remembered one, closing stores
// it, and "Config" lets the operator move the link to another port.
#include <QComboBox>
#include <QFile>

#include <chrono>
#include <thread>

#include "heater/HeaterSession.h"
#include "panel/Panel.h"
#include "link/PortDiscovery.h"
#include "ui/PortStore.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"
#include "ui/NoPortDialog.h"
#include "ui/PortNotOpenDialog.h"

namespace {

// Set once the main window has been closed: a port dialog flow that was
// under way then must not open the port again.
bool MainFormClosed = false;

// How long "Config" keeps the link down, in pauses without dispatching.
constexpr int ReopenPauses = 5;
constexpr auto ReopenPause = std::chrono::milliseconds(100);

std::string PortPath(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

// Reads the ports again into the port list, keeping `keep` selected if it
// is still there; every refused port's reason goes to standard error once.
void RefreshPortList(const QString& keep)
{
    const std::vector<PortCandidate> ports = DiscoverPorts(PortFolders);
    ReportRefusalsOnce(ports);
    Form2->FillPortList(ports, keep);
}

} // namespace

void TForm1::FormCreate()
{
    MainFormClosed = false;
    Connected = false;
    PortOpen = false;
    PollPhase = 0;
}

void TForm1::FormShow()
{
    ShowSettingLabels();
    if (PortOpen)
        return;

    for (const auto& s : SettingTable)
        LastAccepted[s.slot] = View().SettingPosition(s);

    // The port list; nothing is dispatched meanwhile. Ports that cannot be
    // used are listed with their reason but not chosen.
    RefreshPortList(QString());
    if (Form2->UsableCount() == 0) {
        ShowModal(Form3);
        return;
    }
    if (!LoadSavedPort())
        Form2->SelectFirstUsable();

    if (!session_->Open(PortPath(Form2->SelectedPort()))) {
        ShowModal(Form4);
        EnterNoConnection();
    } else if (!Connected) {
        Timer1->SetEnabled(true);
    }
    EnterNoConnection();
}

void TForm1::FormClose()
{
    MainFormClosed = true;
    Timer1->SetEnabled(false);
    Timer2->SetEnabled(false);
    Timer3->SetEnabled(false);
    session_->Close();
    DispatchPendingEvents();
    DispatchPendingEvents();
    // A store that refuses the port is reported, and the window closes all
    // the same.
    try {
        SavePort();
    } catch (const EToolkitError& e) {
        ShowToolkitError(e.Message());
    }
    DispatchPendingEvents();
    DispatchPendingEvents();
}

void TForm1::Config1Click()
{
    Timer1->SetEnabled(false);
    // Read again, so an adapter plugged in since start-up can be chosen.
    RefreshPortList(Form2->SelectedPort());
    ShowModal(Form2);

    // The link goes down even when the port stays the same, long enough for
    // the device to settle.
    session_->Close();
    for (int i = 0; i < ReopenPauses; ++i) {
        DispatchPendingEvents();
        std::this_thread::sleep_for(ReopenPause);
    }
    DispatchPendingEvents();
    if (MainFormClosed)
        return;

    // A "Config" served during the pauses above may have opened the port
    // already; opening closes it before opening the chosen one.
    if (Form2->UsableCount() > 0) {
        if (!session_->Open(PortPath(Form2->SelectedPort()))) {
            ShowModal(Form4);
            EnterNoConnection();
        }
    }
    Timer1->SetEnabled(true);
}

void CreateDialogs()
{
    if (!Form2)
        new TForm2(Form1);
    if (!Form3)
        new TForm3(Form1);
    if (!Form4)
        new TForm4(Form1);
}
