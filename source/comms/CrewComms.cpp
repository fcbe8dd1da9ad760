#include "CrewComms.h"

namespace vexora
{

CrewComms::CrewComms (CueHttpServer::LiveStateSource liveState, int httpPort, juce::File bonjourLogFile)
    : publisher (httpPort, std::move (bonjourLogFile))
    , server (model, std::move (liveState), httpPort)
{
    // The server's thread publishes the vexora.local name once it listens,
    // follows LAN address changes, and withdraws the name when it stops.
    server.onListening = [this] (int boundPort)
    {
        publisher.setNameWanted (! following().follows);
        publisher.onListening (boundPort);
    };
    server.onAddressCheck = [this]
    {
        publisher.setNameWanted (! following().follows);
        publisher.onAddressCheck();
    };
    server.onStopped = [this]
    { publisher.onStopped(); };
    server.crewAddress = [this]
    {
        // One chat per show: a follower hands out its master's.
        if (const auto master = following(); master.follows && master.chatUrl.isNotEmpty())
            return CrewAddress { master.chatUrl, master.chatUrl, master.chatUrl };

        return CrewAddress { publisher.getCrewURL(), publisher.getLanURL(), {} };
    };
}

juce::String CrewComms::getMobileURL() const
{
    if (const auto master = following(); master.follows && master.chatUrl.isNotEmpty())
        return master.chatUrl;

    return publisher.getMobileURL();
}

juce::String CrewComms::chatUrlAt (const juce::String& host, int port)
{
    // An IPv6 address is bracketed in a URL.
    const auto shownHost = host.containsChar (':') && ! host.startsWithChar ('[') ? "[" + host + "]" : host;
    return "http://" + shownHost + ":" + juce::String (port);
}

CrewComms::~CrewComms()
{
    stop();
}

void CrewComms::start()
{
    server.startThread (juce::Thread::Priority::low);
}

juce::StringArray CrewComms::getStartFailures() const
{
    juce::StringArray failures;
    failures.add (server.getStartFailure());
    failures.addArray (publisher.getStartFailures());
    failures.removeEmptyStrings();
    return failures;
}

void CrewComms::stop()
{
    server.stopThread (CueHttpServer::stopTimeoutMs);
}

} // namespace vexora
