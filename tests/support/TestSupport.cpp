#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include "control/PanelState.h"
#include "link/PortUnit.h"
#include "ui/Toolkit.h"
#include "ui/Unit1.h"

IsolatedFolders::IsolatedFolders()
{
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
    for (int i = 1; i <= 7; ++i)
        LastAccepted[i] = 0;
    LastAccepted[1] = LastAccepted[4] = LastAccepted[5] = 70;
    LastAccepted[7] = LastAccepted[3] = LastAccepted[6] = 5;
    LastAccepted[2] = 60;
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

void ResetPanelState()
{
    Connected = false;
    Busy = false;
    ReplyTimedOut = false;
    Running = false;
    PollPhase = 0;
    ReplyReady.store(false);
}
