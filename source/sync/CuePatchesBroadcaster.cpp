/*
 * Sends this instance's JSON datagrams to one multicast group. The constructor says hello and
 * starts a 250 ms timer; each tick sends the live state, and every repeatTicks-th tick also
 * resends hello and the stored snapshot. Separate locks for the socket, the live state and the
 * snapshot let setters run on other threads while the timer runs. The destructor says goodbye
 * before stopping the timer.
 */
#include "CuePatchesBroadcaster.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace vexora
{

CuePatchesBroadcaster::CuePatchesBroadcaster (const juce::String& group, int port, int repeatEvery)
    : socket (false)
    , groupAddress (group)
    , groupPort (port)
    , repeatTicks (juce::jmax (1, repeatEvery))
{
    // Port 0 takes any free local port; loopback is only enabled when that bind succeeded.
    if (socket.bindToPort (0))
    {
        // Other instances on this machine hear us too.
        const unsigned char loop = 1;
        ::setsockopt (socket.getRawSocketHandle(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof (loop));
    }

    startTimer (tickMs);
    sendHello();
}

CuePatchesBroadcaster::~CuePatchesBroadcaster()
{
    auto* bye = new juce::DynamicObject();
    bye->setProperty ("type", "GOODBYE");
    sendObject (juce::var (bye));

    stopTimer();
    socket.shutdown();
}

void CuePatchesBroadcaster::sendObject (const juce::var& object)
{
    // The second argument renders the object on one line, so each datagram holds one JSON line.
    const auto text = juce::JSON::toString (object, true);
    const juce::ScopedLock sl (socketLock);
    socket.write (groupAddress, groupPort, text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

void CuePatchesBroadcaster::sendHello()
{
    auto* hello = new juce::DynamicObject();
    hello->setProperty ("type", "HELLO");
    hello->setProperty ("host", juce::SystemStats::getComputerName());
    hello->setProperty ("version", "1.0");
    sendObject (juce::var (hello));
}

void CuePatchesBroadcaster::setSnapshot (const juce::var& newSnapshot)
{
    {
        const juce::ScopedLock sl (snapshotLock);
        snapshot = newSnapshot;
        hasSnapshot = true;
    }
    sendObject (newSnapshot);
}

LiveState CuePatchesBroadcaster::silentState()
{
    LiveState s;
    s.liveSongIndex = 0;
    s.liveSectionIndex = 0;
    s.livePlaying = false;
    s.liveBpm = 0.0;
    s.liveBarsToNext = 0;
    return s;
}

void CuePatchesBroadcaster::setLiveState (const LiveState& state)
{
    const juce::ScopedLock sl (liveLock);
    live = state;
}

juce::var CuePatchesBroadcaster::buildLiveState() const
{
    LiveState s;
    {
        const juce::ScopedLock sl (liveLock);
        // Copied under the lock and built outside it, so setLiveState waits only for the copy.
        s = live;
    }

    auto* object = new juce::DynamicObject();
    object->setProperty ("type", "LIVE_STATE");
    object->setProperty ("songIdx", s.liveSongIndex);
    object->setProperty ("sectionIdx", s.liveSectionIndex);
    object->setProperty ("playing", s.livePlaying);
    object->setProperty ("bpm", s.liveBpm);
    object->setProperty ("barsToNext", s.liveBarsToNext);

    if (s.liveNextCue.isNotEmpty())
        object->setProperty ("nextSection", s.liveNextCue);

    return juce::var (object);
}

void CuePatchesBroadcaster::timerCallback()
{
    ++tickCount;
    sendObject (buildLiveState());

    // With repeatTicks 20, ticks 20, 40 and so on resend hello and the snapshot, every 5 s.
    if (tickCount % repeatTicks == 0)
    {
        sendHello();

        juce::var again;
        {
            const juce::ScopedLock sl (snapshotLock);
            if (hasSnapshot)
                again = snapshot;
        }

        // The snapshot goes out after snapshotLock is released; a void snapshot is never sent.
        if (! again.isVoid())
            sendObject (again);
    }
}

} // namespace vexora
