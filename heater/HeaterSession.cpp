/*
 * Ties the heater control's global hooks (reply timer, reader callback, view) to the lifetime of
 * one object, and picks the port for programs without a window. The constructor sets the hooks but
 * opens nothing; Open comes afterwards. The pointer to the serving session decides whether a
 * destructor may undo them.
 */
#include "heater/HeaterSession.h"

#include <cstdlib>

#include "heater/EventLoop.h"
#include "heater/PanelView.h"
#include "heater/RememberedPort.h"
#include "heater/Transaction.h"
#include "link/PortUnit.h"

namespace {
// The session serving now.
HeaterSession* serving = nullptr;
} // namespace

HeaterSession::HeaterSession(PanelView& view, QObject* owner, const QString& replyTimerName)
    : replyTimer_(std::make_unique<TTimer>(replyTimerName, ReplyTimeoutMs, owner))
{
    QObject::connect(replyTimer_.get(), &TTimer::timeout, replyTimer_.get(), [] { ReplyTimerTick(); });
    // The control keeps a plain pointer to the timer, so the destructor must take it back before
    // replyTimer_ is destroyed.
    SetReplyTimer(replyTimer_.get());
    // The reader takes its copy when the port opens.
    SetReaderCallback(WakeUiThread);
    SetPanelView(&view);
    serving = this;
}

HeaterSession::~HeaterSession()
{
    replyTimer_->SetEnabled(false);
    // A session that was replaced stops only its own timer, since the hooks now belong to its
    // successor.
    if (serving != this)
        return;
    serving = nullptr;
    Close();
    SetReplyTimer(nullptr);
    SetReaderCallback(nullptr);
    SetPanelView(nullptr);
}

bool HeaterSession::Open(const std::string& port, std::string* why)
{
    return OpenPort(port, why);
}

void HeaterSession::Close()
{
    ClosePort();
}

PortChoice ChoosePort(const std::optional<std::string>& option)
{
    PortChoice choice;
    if (option) {
        choice.port = *option;
        choice.from = QStringLiteral("--port");
        return choice;
    }
    // A variable that is set but empty counts as unset, and the search goes on to the remembered
    // port.
    if (const char* env = std::getenv("KALVENOR_PORT"); env && *env) {
        choice.port = env;
        choice.from = PortVariableShown();
        return choice;
    }
    const StoredPort stored = ReadStoredPort();
    if (!stored.port.isEmpty()) {
        choice.port = stored.port.toStdString();
        choice.from = QStringLiteral("remembered in %1").arg(PortStorePath());
        return choice;
    }
    choice.why = stored.wrongType
        ? QStringLiteral("no port given, and the port remembered in %1 is not a name").arg(PortStorePath())
        : QStringLiteral("no port given and none remembered");
    return choice;
}
