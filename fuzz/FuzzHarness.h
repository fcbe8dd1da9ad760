#pragma once

#include "plugin/PluginProcessor.h"
#include "text/Utf8Text.h"

#include <juce_events/juce_events.h>

#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>

namespace vexora::fuzz
{

/** One processor for the whole run, on ephemeral ports and without a
    recording library, created on first use with JUCE's message manager. Both
    live until the process ends: destroying them from static destructors would
    race JUCE's own statics at exit. */
inline TempolisAudioProcessor& processor()
{
    static auto* juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceRuntime);
    static auto* instance = new TempolisAudioProcessor ([]
                                                        {
        ProcessorOptions o;
        o.httpPort = 0;
        o.relayPort = 0;
        o.libraryRoots = {};
        o.bonjourLogFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("vexora_fuzz_bonjour.log");
        return o; }());
    return *instance;
}

/** Whether the setlist has songs and its active song is one of them, as
    nothing that comes in may leave it otherwise. */
inline bool setlistIsSound (TempolisAudioProcessor& p)
{
    return p.getSession().readShow ([] (const auto& songs, int active, const auto&)
                                    { return ! songs.empty() && active >= 0 && (size_t) active < songs.size(); });
}

/** Runs what has been posted to the message thread so far (the caller is the
    message thread). */
inline void drainMessageThread()
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([done]
                                     { *done = true; });

    while (! *done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
}

/** The fuzz input as text, as the program takes bytes from outside. */
inline juce::String textOf (const uint8_t* data, size_t size)
{
    return textFromUtf8 (data, std::min (size, (size_t) 1 << 20));
}

/** Whether a text holds only well-formed UTF-8 (as every text the program builds must). */
inline bool isWellFormed (const juce::String& text)
{
    return isWellFormedUtf8 (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

//==============================================================================
/** A TCP connection over loopback whose peer has already sent the fuzz input
    and closed its sending side, so that the end under test reads exactly those
    bytes and then the end of the stream. Both ends are reset when closed, so
    that a long run leaves no connections waiting to expire. */
class LoopbackConnection
{
public:
    enum class EndUnderTest
    {
        accepting,  ///< a server reading what a client sent
        connecting, ///< a client reading what a server sent
    };

    /** At most this much is sent: it all fits into the socket buffers, so
        sending never waits for the end under test to read. */
    static constexpr size_t maxBytes = 32768;

    LoopbackConnection (EndUnderTest end, const void* bytes, size_t size)
    {
        static auto* listener = []
        {
            auto* l = new juce::StreamingSocket();
            if (! l->createListener (0, "127.0.0.1"))
                __builtin_trap(); // run the fuzzer with loopback up (scripts/netns.sh)
            return l;
        }();

        connecting = std::make_unique<juce::StreamingSocket>();
        if (! connecting->connect ("127.0.0.1", listener->getBoundPort(), 1000))
            __builtin_trap();

        accepting.reset (listener->waitForNextConnection());
        if (accepting == nullptr)
            __builtin_trap();

        auto& peer = end == EndUnderTest::accepting ? *connecting : *accepting;
        tested = end == EndUnderTest::accepting ? accepting.get() : connecting.get();

        size = std::min (size, maxBytes);
        if (size > 0 && peer.write (bytes, (int) size) != (int) size)
            __builtin_trap();

        ::shutdown (peer.getRawSocketHandle(), SHUT_WR);
    }

    ~LoopbackConnection()
    {
        for (auto* s : { connecting.get(), accepting.get() })
        {
            if (s == nullptr || s->getRawSocketHandle() < 0)
                continue;

            const linger reset { 1, 0 };
            ::setsockopt (s->getRawSocketHandle(), SOL_SOCKET, SO_LINGER, &reset, sizeof (reset));
        }
    }

    /** The end whose reading is fuzzed. */
    juce::StreamingSocket& socket() { return *tested; }

private:
    std::unique_ptr<juce::StreamingSocket> connecting, accepting;
    juce::StreamingSocket* tested = nullptr;
};

} // namespace vexora::fuzz
