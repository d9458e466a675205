// kalvenord's remote front ends as this build has them. Each is made in a
// file of its own, one for each choice of the build (KALVENOR_WITH_MQTT,
// KALVENOR_WITH_WEB): MqttFrontEndOn.cpp or MqttFrontEndOff.cpp,
// WebFrontEndOn.cpp or WebFrontEndOff.cpp. A configuration that asks for a
// front end the build lacks is a configuration error, not a quiet nothing.
#pragma once

#include <QString>

#include <memory>
#include <utility>

class HeaterService;
class History;
struct ServiceOptions;

// A front end as kalvenord runs it: started after the port, stopped at
// SIGINT or SIGTERM.
class RemoteFrontEnd {
public:
    virtual ~RemoteFrontEnd() = default;
    // False with the reason when it cannot start at all.
    virtual bool Start(QString& why) = 0;
    virtual void Stop() = 0;
};

// Any front end with Start(QString&) and Stop(), as a RemoteFrontEnd.
template <class FrontEnd>
class RemoteFrontEndOf final : public RemoteFrontEnd {
public:
    template <class... Args>
    explicit RemoteFrontEndOf(Args&&... args) : frontEnd_(std::forward<Args>(args)...)
    {
    }
    bool Start(QString& why) override { return frontEnd_.Start(why); }
    void Stop() override { frontEnd_.Stop(); }

private:
    FrontEnd frontEnd_;
};

// "" when the build has every front end options ask for, else the
// configuration error ("built without the web page ...").
QString MqttFrontEndMissing(const ServiceOptions& options);
QString WebFrontEndMissing(const ServiceOptions& options);

// The front end options ask for; nullptr when they ask for none (or the
// build has none: the ...Missing check comes first).
std::unique_ptr<RemoteFrontEnd> MakeMqttFrontEnd(const ServiceOptions& options, HeaterService& service);
// history may be null: the page's history is then empty.
std::unique_ptr<RemoteFrontEnd> MakeWebFrontEnd(const ServiceOptions& options, HeaterService& service,
                                                 const History* history);
