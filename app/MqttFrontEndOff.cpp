// kalvenord built without MQTT (KALVENOR_WITH_MQTT=OFF): a broker in the
// configuration is an error.
#include "app/FrontEnds.h"

#include "service/ServiceConfig.h"

QString MqttFrontEndMissing(const ServiceOptions& options)
{
    if (!options.MqttEnabled())
        return {};
    return QStringLiteral("built without MQTT (KALVENOR_WITH_MQTT=OFF): remove [mqtt] host and --broker");
}

std::unique_ptr<RemoteFrontEnd> MakeMqttFrontEnd(const ServiceOptions&, HeaterService&)
{
    return nullptr;
}
