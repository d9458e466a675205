#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "control/Panel.h"
#include "link/PortDiscovery.h"
#include "link/PortUnit.h"
#include "ui/Toolkit.h"
#include "ui/MainWindow.h"
#include "ui/PortDialog.h"

IsolatedFolders::IsolatedFolders()
{
    if (!dir_.isValid())
        return;
    QDir().mkpath(ConfigHome());
    QDir().mkpath(RuntimeDir());
    QFile::setPermissions(RuntimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", ConfigHome().toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", RuntimeDir().toLocal8Bit());
}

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
    SetReaderCallback(WakeUiThread);
    form_ = std::make_unique<TForm1>();
    CreateDialogs(); // as the entry does
    for (const auto& s : SettingTable)
        LastAccepted[s.slot] = s.initial;
    if (!OpenPort(sim_.SlavePath()))
        qFatal("the panel could not open the simulator's port");
}

void PanelFixture::Connect()
{
    form_->Timer1Timer();
    if (!Connected)
        qFatal("the panel did not connect to the simulator");
    sim_.ClearLog();
}

void PanelFixture::Stop()
{
    ModalHook = nullptr;
    MessageHook = nullptr;
    ClosePort();
    form_.reset();
    sim_.Close();
    ResetPanelState();
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void Serve(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

double MsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string Local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

PortHolder::PortHolder(const QString& path)
{
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortHolder::~PortHolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

PortScene::PortScene()
{
    QDir().mkpath(DevDir());
}

PortScene::~PortScene()
{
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
    sims_.push_back(std::move(sim));
    return path;
}

void PortScene::Create()
{
    ResetPanelState();
    PortOpen = false;
    PortFolders = {Local(DevDir()), Local(ByIdDir()), Local(VirtualDir())};
    SetReaderCallback(WakeUiThread);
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

const QStringList CommandControlNames = [] {
    QStringList names;
    for (const std::string_view name : CommandControls)
        names << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return names;
}();

QWidget* MainForm()
{
    return Form1;
}

QStringList EnabledControls()
{
    QStringList enabled;
    for (const QString& name : CommandControlNames)
        if (Find(name)->isEnabled())
            enabled << name;
    return enabled;
}

void MixControls()
{
    for (int i = 0; i < CommandControlNames.size(); ++i)
        Find(CommandControlNames[i])->setEnabled(i % 2 == 0);
}

void BringToFront(QWidget* control)
{
    for (QWidget* w = control; w; w = w->parentWidget())
        if (Form1->PageControl1->indexOf(w) >= 0)
            Form1->PageControl1->setCurrentWidget(w);
}

const QStringList ReadBackCommands = {"96:0", "80:0", "81:0", "82:0", "83:0", "84:0", "85:0", "87:0", "88:0"};

QStringList SentCommands(const HeaterSim& sim)
{
    QStringList sent;
    for (const auto& command : sim.Received())
        sent << QStringLiteral("%1:%2").arg(command.code).arg(command.parameter);
    return sent;
}

QStringList Repeat(const QString& item, int times)
{
    QStringList list;
    for (int i = 0; i < times; ++i)
        list << item;
    return list;
}

WhileWaiting::WhileWaiting(const HeaterSim& sim, std::size_t count, std::function<void()> probe)
{
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this, &sim, count, probe] {
        if (sim.Received().size() < count)
            return;
        timer_.stop();
        ran = true;
        probe();
    });
    timer_.start();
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
    previousHandler = qInstallMessageHandler(DropOffscreenNoise);
}
