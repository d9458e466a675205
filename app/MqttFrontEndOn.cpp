// kalvenord built with MQTT (KALVENOR_WITH_MQTT=ON).
#include "app/FrontEnds.h"

#include "service/ServiceConfig.h"
#include "service/mqtt/MqttFrontEnd.h"

QString MqttFrontEndMissing(const ServiceOptions&)
{
    return {};
}

std::unique_ptr<RemoteFrontEnd> MakeMqttFrontEnd(const ServiceOptions& options, HeaterService& service)
{
    // Null here means no broker is configured, so whoever calls this must test the pointer before
    // Start or Stop.
    if (!options.MqttEnabled())
        return nullptr;
    return std::make_unique<RemoteFrontEndOf<MqttFrontEnd>>(options, service);
}
