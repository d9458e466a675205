// kalvenord built without MQTT (KALVENOR_WITH_MQTT=OFF): a broker in the
// configuration is an error.
#include "app/FrontEnds.h"

#include "service/ServiceConfig.h"

QString MqttFrontEndMissing(const ServiceOptions& options)
{
    if (!options.MqttEnabled())
        return {};
    return QStringLiteral("kalvenord was built without MQTT: remove [mqtt] host and --broker, or use a build "
                          "with KALVENOR_WITH_MQTT");
}

std::unique_ptr<RemoteFrontEnd> MakeMqttFrontEnd(const ServiceOptions&, HeaterService&)
{
    return nullptr;
}
