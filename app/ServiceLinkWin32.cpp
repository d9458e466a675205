// Windows: Qt for Windows is built without Qt Network and kalvenord is a
// Linux service, so there is never a service to find.
#include "app/ServiceLink.h"

struct ServiceLink::Private {
    ServiceInfo info;
};

ServiceLink::ServiceLink() : d_(std::make_unique<Private>()) {}

ServiceLink::~ServiceLink() = default;

bool ServiceLink::Find(const QStringList& sockets, QString& why)
{
    why = QStringLiteral("no kalvenord on Windows (%1)").arg(sockets.join(QStringLiteral(", ")));
    return false;
}

const ServiceInfo& ServiceLink::Info() const
{
    return d_->info;
}

bool ServiceLink::Refused() const
{
    return false;
}

std::optional<QByteArray> ServiceLink::Ask(const QByteArray&, int, QString& why)
{
    why = QStringLiteral("no kalvenord on Windows");
    return std::nullopt;
}

std::optional<QByteArray> ServiceLink::ReadLine(int, QString& why)
{
    why = QStringLiteral("no kalvenord on Windows");
    return std::nullopt;
}

void ServiceLink::Listen(std::function<void(const QByteArray&)>, std::function<void(const QString&)> onGone)
{
    onGone(QStringLiteral("no kalvenord on Windows"));
}
