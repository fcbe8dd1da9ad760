/*
 * Loads libjack at run time with dlopen and keeps the few functions it needs in one process-wide
 * JackLibrary. JackTransportClient opens its JACK client on the message thread in connect and
 * closes it in disconnect. It registers onServerShutdown, so a server that goes away only clears
 * serverAlive, and the stale client waits for the next disconnect. The audio thread reads the
 * transport in query, which only try-locks clientLock, so a connect or disconnect in progress
 * makes it return nothing rather than wait. Start, stop and locate check both the client pointer
 * and serverAlive before calling libjack.
 */
#include "JackTransport.h"

#include <jack/jack.h>
#include <jack/transport.h>

#include <cmath>
#include <dlfcn.h>

namespace vexora
{

namespace
{
/** The few libjack functions the transport needs, looked up once. */
struct JackLibrary
{
    using ClientOpen = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    using ClientClose = int (*) (jack_client_t*);
    using Activate = int (*) (jack_client_t*);
    using OnShutdown = void (*) (jack_client_t*, JackShutdownCallback, void*);
    using TransportQuery = jack_transport_state_t (*) (const jack_client_t*, jack_position_t*);
    using SetMessageFunction = void (*) (void (*) (const char*));
    using TransportStart = void (*) (jack_client_t*);
    using TransportLocate = int (*) (jack_client_t*, jack_nframes_t);
    using SampleRate = jack_nframes_t (*) (jack_client_t*);

    JackLibrary()
    {
        // The versioned name is tried first, then the plain one; the first that loads wins, and if
        // neither loads, handle stays null.
        for (auto* name : { "libjack.so.0", "libjack.so" })
            if (handle == nullptr)
                handle = dlopen (name, RTLD_LAZY);

        // Without the library every function pointer stays null, so usable() is false and every
        // caller backs off.
        if (handle == nullptr)
            return;

        clientOpen = lookUp<ClientOpen> ("jack_client_open");
        clientClose = lookUp<ClientClose> ("jack_client_close");
        activate = lookUp<Activate> ("jack_activate");
        onShutdown = lookUp<OnShutdown> ("jack_on_shutdown");
        transportQuery = lookUp<TransportQuery> ("jack_transport_query");
        setErrorFunction = lookUp<SetMessageFunction> ("jack_set_error_function");
        setInfoFunction = lookUp<SetMessageFunction> ("jack_set_info_function");
        transportStart = lookUp<TransportStart> ("jack_transport_start");
        transportStop = lookUp<TransportStart> ("jack_transport_stop");
        transportLocate = lookUp<TransportLocate> ("jack_transport_locate");
        sampleRate = lookUp<SampleRate> ("jack_get_sample_rate");
    }

    bool usable() const noexcept
    {
        // Only the five functions that connect and query cannot do without are required; the
        // message setters, start, stop, locate and sample rate may be missing, and each caller
        // checks its own pointer.
        return clientOpen != nullptr && clientClose != nullptr && activate != nullptr && onShutdown != nullptr
               && transportQuery != nullptr;
    }

    static JackLibrary& get()
    {
        // A function-local static, so the library is loaded once, on first use, and C++ makes that
        // first construction thread-safe.
        static JackLibrary library;
        return library;
    }

    template <typename Function>
    Function lookUp (const char* symbol) const
    {
        // dlsym gives null for a symbol the library lacks, and that stays a null function pointer
        // after the cast.
        return reinterpret_cast<Function> (dlsym (handle, symbol));
    }

    void* handle = nullptr; // kept loaded for the life of the process, as JUCE keeps its own
    ClientOpen clientOpen = nullptr;
    ClientClose clientClose = nullptr;
    Activate activate = nullptr;
    OnShutdown onShutdown = nullptr;
    TransportQuery transportQuery = nullptr;
    SetMessageFunction setErrorFunction = nullptr;
    SetMessageFunction setInfoFunction = nullptr;
    TransportStart transportStart = nullptr;
    TransportStart transportStop = nullptr;
    TransportLocate transportLocate = nullptr;
    SampleRate sampleRate = nullptr;
};

// C linkage to match the plain function pointer that libjack's message setters take; the text is
// dropped.
extern "C" void ignoreJackMessage (const char*) {}

TransportReading::State toState (jack_transport_state_t state) noexcept
{
    // Looping counts as rolling, the two starting states report as starting (not yet playing), and
    // any state not listed reads as stopped.
    switch (state)
    {
        case JackTransportRolling:
        case JackTransportLooping:
            return TransportReading::State::rolling;
        case JackTransportStarting:
        case JackTransportNetStarting:
            return TransportReading::State::starting;
        case JackTransportStopped:
        default:
            return TransportReading::State::stopped;
    }
}
} // namespace

//==============================================================================
JackTransportClient::JackTransportClient (juce::String clientNameToUse)
    : clientName (std::move (clientNameToUse))
{
}

JackTransportClient::~JackTransportClient()
{
    disconnect();
}

bool JackTransportClient::libraryAvailable()
{
    return JackLibrary::get().usable();
}

void JackTransportClient::silenceLibraryMessages()
{
    auto& jack = JackLibrary::get();

    if (jack.setErrorFunction != nullptr)
        jack.setErrorFunction (ignoreJackMessage);

    if (jack.setInfoFunction != nullptr)
        jack.setInfoFunction (ignoreJackMessage);
}

bool JackTransportClient::connect()
{
    if (isConnected())
        return true;

    // Closes a client left over from a server that shut down, so a stale handle is never reused.
    disconnect();

    auto& jack = JackLibrary::get();
    if (! jack.usable())
        return false;

    jack_status_t status {};
    // JackNoStartServer makes the open fail when no server is running, instead of launching one.
    auto* opened = jack.clientOpen (clientName.toRawUTF8(), JackNoStartServer, &status);
    if (opened == nullptr)
        return false;

    // Registered before activation, so a server that goes away at any point after the client runs
    // clears serverAlive.
    jack.onShutdown (opened, onServerShutdown, this);

    if (jack.activate (opened) != 0)
    {
        // A client that opened but could not be activated is closed here, so client stays null and
        // connect reports failure.
        jack.clientClose (opened);
        return false;
    }

    {
        const juce::SpinLock::ScopedLockType lock (clientLock);
        // Published under the lock, so query on the audio thread sees either null or a client that
        // is already active.
        client = opened;
    }

    // Set only after client is stored; isConnected, query and the transport calls all require it.
    serverAlive = true;
    return true;
}

void JackTransportClient::disconnect()
{
    void* closing = nullptr;

    {
        const juce::SpinLock::ScopedLockType lock (clientLock);
        // The pointer is swapped out under the lock and closed outside it, so the audio thread's
        // try-lock can only miss during the swap, never during the close.
        std::swap (closing, client);
    }

    // Cleared even when there was no client, so isConnected is false afterwards.
    serverAlive = false;

    if (closing != nullptr)
        JackLibrary::get().clientClose (static_cast<jack_client_t*> (closing));
}

void JackTransportClient::onServerShutdown (void* self)
{
    // On libjack's thread; the client is closed later, on the message thread.
    static_cast<JackTransportClient*> (self)->serverAlive = false;
}

bool JackTransportClient::startTransport()
{
    // The message thread is the only one that opens or closes the client.
    auto& jack = JackLibrary::get();
    // serverAlive is checked as well, because after a shutdown client still holds its pointer
    // until the next disconnect.
    if (client == nullptr || ! serverAlive.load() || jack.transportStart == nullptr)
        return false;

    jack.transportStart (static_cast<jack_client_t*> (client));
    return true;
}

bool JackTransportClient::stopTransport()
{
    auto& jack = JackLibrary::get();
    if (client == nullptr || ! serverAlive.load() || jack.transportStop == nullptr)
        return false;

    jack.transportStop (static_cast<jack_client_t*> (client));
    return true;
}

bool JackTransportClient::locateTransport (double seconds)
{
    auto& jack = JackLibrary::get();
    // Negative, NaN or infinite seconds are refused before they are turned into an unsigned frame
    // number.
    if (client == nullptr || ! serverAlive.load() || jack.transportLocate == nullptr || jack.sampleRate == nullptr
        || ! std::isfinite (seconds) || seconds < 0.0)
        return false;

    auto* c = static_cast<jack_client_t*> (client);
    // Seconds become frames at the server's sample rate, rounded to the nearest: 2.5 s at 48000 Hz
    // gives frame 120000.
    const auto frame = (jack_nframes_t) std::llround (seconds * (double) jack.sampleRate (c));
    return jack.transportLocate (c, frame) == 0;
}

std::optional<TransportReading> JackTransportClient::query() noexcept
{
    // Try-lock only: when the message thread holds the lock for a swap, this cycle gets nothing
    // instead of blocking the audio thread.
    const juce::SpinLock::ScopedTryLockType lock (clientLock);

    if (! lock.isLocked() || client == nullptr || ! serverAlive.load())
        return std::nullopt;

    // Zero-initialised, so fields libjack does not fill, the valid bits among them, read as empty.
    jack_position_t position {};
    const auto state = JackLibrary::get().transportQuery (static_cast<const jack_client_t*> (client), &position);

    TransportReading reading;
    reading.state = toState (state);
    reading.frame = (std::int64_t) position.frame;
    reading.frameRate = position.frame_rate;

    // Bar, beat and tempo are copied only when a timebase master has set the BBT bit; otherwise
    // barBeat stays empty.
    if ((position.valid & JackPositionBBT) != 0)
    {
        TransportReading::BarBeat bb;
        bb.bar = position.bar;
        bb.beat = position.beat;
        bb.tick = position.tick;
        bb.ticksPerBeat = position.ticks_per_beat;
        bb.beatsPerBar = position.beats_per_bar;
        bb.beatType = position.beat_type;
        bb.beatsPerMinute = position.beats_per_minute;
        reading.barBeat = bb;
    }

    return reading;
}

} // namespace vexora
