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
    { publisher.onListening (boundPort); };
    server.onAddressCheck = [this]
    { publisher.onAddressCheck(); };
    server.onStopped = [this]
    { publisher.onStopped(); };
    server.crewAddress = [this]
    { return CrewAddress { publisher.getCrewURL(), publisher.getLanURL() }; };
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
