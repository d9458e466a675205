// One program's hold on the heater: what every program that talks to it
// (the panel, kalvenorctl, kalvenord, the tests) sets up around the
// heater control. A session owns the reply timer that SendCommand switches
// (300 ms, its tick going to ReplyTimerTick), the reader's wake-up of the UI
// thread, the view the control reports to, and the link: the port is opened
// and closed through it, and when the session ends the port is closed, the
// reply timer stopped and taken back, and the view removed.
//
// The control keeps its state in one place, so one session serves at a
// time, made and ended on the UI thread: a session made while another lives
// takes over, and the end of the earlier one leaves the port and the wiring
// of the later one alone. The panel's own flags (PanelState.h) are not the
// session's: each program sets them as it starts.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class PanelView;
class TTimer;

// How long SendCommand waits for each answer.
constexpr int ReplyTimeoutMs = 300;

class HeaterSession {
public:
    // view receives what the control shows until the session ends. The
    // reply timer is made with the name given, as a child of owner if one is
    // given (the window looks its timers up by name); the session must end
    // before its owner.
    explicit HeaterSession(PanelView& view, QObject* owner = nullptr,
                           const QString& replyTimerName = QStringLiteral("ReplyTimer"));
    ~HeaterSession();

    HeaterSession(const HeaterSession&) = delete;
    HeaterSession& operator=(const HeaterSession&) = delete;

    TTimer* ReplyTimer() const { return replyTimer_.get(); }

    // Opens the port (OpenPort, link/PortUnit.h); on failure why says why,
    // in the words WhyCannotOpen uses. why may be null.
    bool Open(const std::string& port, std::string* why = nullptr);
    // Closes the port, if one is open (ClosePort).
    void Close();

private:
    std::unique_ptr<TTimer> replyTimer_;
};

// The port a program without a window talks to: the one given as an option
// (--port), else $KALVENOR_PORT, else the panel's remembered port.
struct PortChoice {
    std::string port; // empty: none
    // Where the port came from: "--port", "$KALVENOR_PORT" (as the
    // platform's shell writes it), "remembered in <the store>".
    QString from;
    // With no port, why: "no port given and none remembered", or "no port
    // given, and the port remembered in <the store> is not a name".
    QString why;
};

PortChoice ChoosePort(const std::optional<std::string>& option);
