#pragma once

#include "TransportPlayHead.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace vexora
{

//==============================================================================
/**
    Reads the transport of a running JACK server through a client of its own.
    libjack is loaded at run time, as JUCE's JACK audio device loads it, so the
    app starts and runs without JACK installed; it then simply never connects.
    The client joins the default server (JACK_DEFAULT_SERVER when set) and
    never starts one.
*/
class JackTransportClient : public TransportQuery
{
public:
    explicit JackTransportClient (juce::String clientNameToUse = "Vexora Tempolis transport");
    ~JackTransportClient() override;

    /** True when libjack could be loaded. */
    static bool libraryAvailable();

    /** Keeps libjack's error and information messages off the console (it
        prints one for every attempt to reach a server that is not running).
        Call once before anything, JUCE's device scan included, opens a client. */
    static void silenceLibraryMessages();

    /** [message thread] Opens the client when a server is running. True when
        connected afterwards. */
    bool connect();

    /** [message thread] Closes the client, also one whose server went away. */
    void disconnect();

    /** True while connected to a server that has not shut down. */
    bool isConnected() const noexcept { return serverAlive.load(); }

    /** [message thread] Ask the server to roll or stop the transport, or
        to move it to seconds on the timeline (at the server's frame rate).
        False while not connected. */
    bool startTransport();
    bool stopTransport();
    bool locateTransport (double seconds);

    /** [audio thread] The transport now; nothing while not connected, or for
        the rare call that meets a connect or disconnect in progress. */
    std::optional<TransportReading> query() noexcept override;

private:
    static void onServerShutdown (void* self);

    const juce::String clientName;
    juce::SpinLock clientLock; ///< the audio thread only try-locks it
    void* client = nullptr;    ///< jack_client_t*, guarded by clientLock
    std::atomic<bool> serverAlive { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JackTransportClient)
};

} // namespace vexora
