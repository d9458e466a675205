// Start-up and shutdown of the main window, and the port dialog flow: the
// first showing finds the ports and opens the remembered one, closing stores
// it, and "Config" lets the operator move the link to another port.
#include <QComboBox>
#include <QFile>

#include <chrono>
#include <thread>

#include "control/Panel.h"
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

// The selected port's text; empty when no item is selected.
QString SelectedPort()
{
    QComboBox* list = Form2->ComboBox1;
    return list->currentIndex() < 0 ? QString() : list->currentText();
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

    // The port list is built once, here; nothing is dispatched meanwhile.
    QComboBox* list = Form2->ComboBox1;
    list->clear();
    for (const std::string& name : CandidatePorts(PortFolders))
        if (ProbePort(name))
            list->addItem(QFile::decodeName(QByteArray::fromStdString(name)));
    list->setCurrentIndex(-1);

    if (list->count() == 0) {
        ShowModal(Form3);
        return;
    }
    if (!LoadSavedPort())
        list->setCurrentIndex(0);

    if (!OpenPort(PortPath(SelectedPort()))) {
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
    ClosePort();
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
    ShowModal(Form2);

    // The link goes down even when the port stays the same, long enough for
    // the device to settle.
    ClosePort();
    for (int i = 0; i < ReopenPauses; ++i) {
        DispatchPendingEvents();
        std::this_thread::sleep_for(ReopenPause);
    }
    DispatchPendingEvents();
    if (MainFormClosed)
        return;

    // A "Config" served during the pauses above may have opened the port
    // already; OpenPort closes it before opening the chosen one.
    if (Form2->ComboBox1->count() > 0) {
        if (!OpenPort(PortPath(SelectedPort()))) {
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
