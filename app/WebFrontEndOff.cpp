// kalvenord built without the web page (KALVENOR_WITH_WEB=OFF): a page in
// the configuration is an error.
#include "app/FrontEnds.h"

#include "service/ServiceConfig.h"

QString WebFrontEndMissing(const ServiceOptions& options)
{
    if (!options.web.Enabled())
        return {};
    return QStringLiteral("built without the web page (KALVENOR_WITH_WEB=OFF): remove [web] listen and --web");
}

std::unique_ptr<RemoteFrontEnd> MakeWebFrontEnd(const ServiceOptions&, HeaterService&, const History*)
{
    return nullptr;
}
