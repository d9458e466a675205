// kalvenord built with the web page (KALVENOR_WITH_WEB=ON).
#include "app/FrontEnds.h"

#include "service/ServiceConfig.h"
#include "service/web/WebFrontEnd.h"

QString WebFrontEndMissing(const ServiceOptions&)
{
    return {};
}

std::unique_ptr<RemoteFrontEnd> MakeWebFrontEnd(const ServiceOptions& options, HeaterService& service,
                                                 const History* history)
{
    if (!options.web.Enabled())
        return nullptr;
    // The arguments follow the order of the front end's own constructor, service first, unlike the
    // MQTT one; history is handed on as it came, null included.
    return std::make_unique<RemoteFrontEndOf<WebFrontEnd>>(service, options.web, history);
}
