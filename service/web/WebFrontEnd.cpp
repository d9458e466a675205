#include "service/web/WebFrontEnd.h"

#include "service/HeaterService.h"
#include "service/Log.h"

WebFrontEnd::WebFrontEnd(HeaterService& service, const WebOptions& options, const ::History* history, QObject* parent)
    : QObject(parent), options_(options), requests_(service),
      auth_(options.passwordHash.toUtf8(), options.Tls()), streams_(requests_),
      api_(service, requests_, auth_, streams_, history),
      server_([this](const WebRequest& request) { return api_.Answer(request); })
{
    connect(&service, &HeaterService::StateChanged, &streams_, &WebStreams::OnStateChanged);
    connect(&service, &HeaterService::Problem, &streams_, &WebStreams::OnProblem);
}

WebFrontEnd::~WebFrontEnd()
{
    Stop();
}

bool WebFrontEnd::Start(QString& why)
{
    api_.LoadPage();
    if (!server_.Start(options_, why))
        return false;
    LogLine(QStringLiteral("web page on %1://%2/%3")
                .arg(options_.Tls() ? QStringLiteral("https") : QStringLiteral("http"), options_.listen,
                     auth_.PasswordRequired() ? QString() : QStringLiteral(" (no password: this machine only)")));
    return true;
}

void WebFrontEnd::Stop()
{
    api_.Stop();
    streams_.Stop();
    server_.Stop();
}
