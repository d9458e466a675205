/*
 * Puts the real main window over simulated heaters, takes it down again and reaches its controls
 * by name. PanelFixture and PortScene both work on the panel's globals (the port, the hooks,
 * Form1), so only one may live at a time; each resets that state before the form is made and again
 * once it is gone. In PanelFixture, Start has to come before Connect.
 */
#include "support/TestSupport.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTabWidget>

#include "panel/Panel.h"
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"

PanelFixture::PanelFixture()
{
    sim_.SetModeTimings(60000, 60000, 60000);
}

PanelFixture::~PanelFixture()
{
    Stop();
}

void PanelFixture::Start()
{
    ResetPanelState();
    if (!sim_.Open())
        qFatal("the simulator could not open a pseudo-terminal");
    form_ = std::make_unique<TForm1>(); // with its heater session
    CreateDialogs(); // as the entry does
    for (const auto& s : SettingTable)
        LastAccepted[s.slot] = s.initial;
    if (!form_->Session().Open(sim_.SlavePath()))
        qFatal("the panel could not open the simulator's port");
}

void PanelFixture::Connect()
{
    form_->Timer1Timer();
    if (!Connected)
        qFatal("the panel did not connect to the simulator");
    sim_.ClearLog();
}

// The destructor calls this again after an explicit Stop, so each step must bear being repeated.
void PanelFixture::Stop()
{
    ModalHook = nullptr;
    MessageHook = nullptr;
    ClosePort();
    form_.reset();
    sim_.Close();
    ResetPanelState();
}

PortScene::PortScene()
{
    // AddPort's symlinks need this folder to exist already.
    QDir().mkpath(DevDir());
}

PortScene::~PortScene()
{
    // The hooks capture this scene, so they go before its members do.
    ModalHook = nullptr;
    MessageHook = nullptr;
    ClosePort();
    form_.reset();
    sims_.clear();
    PortFolders = ProbeFolders{};
    ResetPanelState();
}

QString PortScene::AddPort(const QString& name)
{
    auto sim = std::make_unique<HeaterSim>();
    sim->SetModeTimings(60000, 60000, 60000);
    if (!sim->Open())
        qFatal("the simulator could not open a pseudo-terminal");
    const QString path = DevDir() + u'/' + name;
    QFile::link(QString::fromStdString(sim->SlavePath()), path);
    // The order of the AddPort calls is the index that Sim takes: the first port is Sim(0).
    sims_.push_back(std::move(sim));
    return path;
}

void PortScene::Create()
{
    ResetPanelState();
    PortOpen = false;
    PortFolders = {Local(DevDir()), Local(ByIdDir()), Local(VirtualDir())};
    // onModal is looked up at each dialog, so a test may set or change it after Create.
    ModalHook = [this](QDialog* dialog) {
        modals.append(dialog->objectName());
        if (onModal)
            onModal(dialog);
        return int(QDialog::Accepted);
    };
    MessageHook = [this](const QString& caption, const QString& text) {
        messages.append(caption + QStringLiteral(": ") + text);
    };
    form_ = std::make_unique<TForm1>();
    CreateDialogs();
}

QWidget* MainForm()
{
    return Form1;
}

QStringList EnabledControls()
{
    QStringList enabled;
    // isEnabled is also false when a parent of the control is disabled.
    for (const QString& name : CommandControlNames)
        if (Find(name)->isEnabled())
            enabled << name;
    return enabled;
}

void MixControls()
{
    // Even positions on, odd ones off: of four names, the first and third are enabled.
    for (int i = 0; i < CommandControlNames.size(); ++i)
        Find(CommandControlNames[i])->setEnabled(i % 2 == 0);
}

void BringToFront(QWidget* control)
{
    // Climbs through the parents until one is a page of the tab control; a control outside the
    // tabs changes nothing.
    for (QWidget* w = control; w; w = w->parentWidget())
        if (Form1->PageControl1->indexOf(w) >= 0)
            Form1->PageControl1->setCurrentWidget(w);
}

namespace {

QtMessageHandler previousHandler = nullptr;

void DropOffscreenNoise(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!message.contains(QLatin1String("propagateSizeHints")))
        previousHandler(type, context, message);
}

} // namespace

void QuietOffscreenWarnings()
{
    // To be called once: a second call would make DropOffscreenNoise its own predecessor, and a
    // passed message would recurse without end.
    previousHandler = qInstallMessageHandler(DropOffscreenNoise);
}
