#pragma once

#include "model/Defaults.h"
#include "model/LiveState.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

namespace vexora
{

//==============================================================================
/**
    Announces this instance and its live state to anything listening on the
    local network: small one-line JSON datagrams to a multicast group. Says
    hello at construction, repeats the live state every tick, repeats hello and
    the last setlist snapshot every few seconds, and says goodbye when it goes.
    Nothing is ever received.
*/
class CuePatchesBroadcaster : private juce::Timer
{
public:
    static constexpr const char* defaultGroup = defaults::multicastGroup;
    static constexpr int defaultPort = defaults::multicastPort;
    static constexpr int tickMs = 250;
    /** Hello and the snapshot are repeated on every this many ticks (5 s). */
    static constexpr int defaultRepeatTicks = 20;

    CuePatchesBroadcaster (const juce::String& group = defaultGroup,
                           int port = defaultPort,
                           int repeatTicks = defaultRepeatTicks);
    ~CuePatchesBroadcaster() override;

    void sendHello();

    /** Stores a setlist snapshot, sends it now and repeats it with every hello. */
    void setSnapshot (const juce::var& snapshot);

    /** Sends one datagram: the object rendered on one line. Callable from any thread. */
    void sendObject (const juce::var& object);

    /** The live state repeated from now on: song and section index, playing,
        tempo, bars to the next cue and its name (left out when empty). */
    void setLiveState (const LiveState& state);

    const juce::String& getGroupAddress() const noexcept { return groupAddress; }
    int getGroupPort() const noexcept { return groupPort; }
    int getTickCount() const noexcept { return tickCount; }

    /** The live-state datagram as it would be sent now. */
    juce::var buildLiveState() const;

private:
    void timerCallback() override;

    juce::DatagramSocket socket;
    juce::CriticalSection socketLock; ///< writes come from the timer and from show-link firing
    const juce::String groupAddress;
    const int groupPort;
    const int repeatTicks;
    int tickCount = 0;

    /** What is sent before the first master tick: song 0, section 0, stopped, tempo 0. */
    static LiveState silentState();

    juce::CriticalSection liveLock;
    LiveState live = silentState(); ///< guarded by liveLock

    juce::CriticalSection snapshotLock;
    juce::var snapshot;
    bool hasSnapshot = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CuePatchesBroadcaster)
};

} // namespace vexora
