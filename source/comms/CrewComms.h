#pragma once

#include "BonjourPublisher.h"
#include "CommsModel.h"
#include "CueHttpServer.h"
#include "model/Defaults.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace vexora
{

//==============================================================================
/** Whether an instance follows a master, and where that master's crew chat is. */
struct FollowedMaster
{
    bool follows = false;
    /** The master's crew address (http://HOST:PORT), "" when unknown (a show followed through the cloud). */
    juce::String chatUrl;
};

//==============================================================================
/**
    The crew's side of an instance: the chat and presence model, the HTTP
    server the phones talk to, and the vexora.local name it is published under.
    Reads the live state only through the source it is given.
*/
class CrewComms
{
public:
    CrewComms (CueHttpServer::LiveStateSource liveState,
               int httpPort = defaults::httpPort,
               juce::File bonjourLogFile = juce::File (defaults::bonjourLogPath));

    /** Stops the server (waiting up to CueHttpServer::stopTimeoutMs), which withdraws the name. */
    ~CrewComms();

    /** Starts the server thread; it publishes the name once it listens. */
    void start();
    void stop();

    /** The address crew phones use: http://vexora.local:8765 while the name is
        published, otherwise the LAN address (or 127.0.0.1); on an instance that
        follows a master on the local network, the master's. Any thread. */
    juce::String getMobileURL() const;

    /** Set once before start(): whether this instance follows a master. One
        that does publishes no name and sends its crew to the master's chat.
        Called on the server thread and by getMobileURL. */
    std::function<FollowedMaster()> followedMaster;

    /** The crew address of a master at that host and crew port. */
    static juce::String chatUrlAt (const juce::String& host, int port);

    /** What could not start, for the status the editor shows: a taken crew
        port, the name not published (no Avahi daemon, ...), an unwritable
        name log. Empty while all runs. Any thread. */
    juce::StringArray getStartFailures() const;

    CommsModel& getModel() noexcept { return model; }
    CueHttpServer& getServer() noexcept { return server; }

private:
    CommsModel model; ///< chat and presence, behind its own lock
    BonjourPublisher publisher;
    CueHttpServer server;

    FollowedMaster following() const { return followedMaster ? followedMaster() : FollowedMaster {}; }

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CrewComms)
};

} // namespace vexora
