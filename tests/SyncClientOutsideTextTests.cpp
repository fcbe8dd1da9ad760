/*
 * Checks that the sync client refuses incoming messages it must not apply, such as JSON nested
 * past a depth limit or non-text values where texts belong, without losing the connection or the
 * frames that follow. FakeMaster runs a loopback server on its own thread. It accepts one slave,
 * answers its upgrade request, then writes each queued text as an encoded frame. SongLog records
 * the song of every state the client hands to onState. The first test drives a real client over
 * the socket. The second calls dispatchMessage directly and also reads a setlist through
 * readMasterSetlist.
 */
#include "TestHelpers.h"
#include "sync/CueSyncClient.h"
#include "sync/MasterSetlist.h"
#include "sync/WebSocket.h"
#include "text/JsonText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** A master on loopback: takes one slave, answers its handshake, then sends
    each text it is given as one frame. */
class FakeMaster
{
public:
    // Binds the listener before starting the thread, so `port` is already set when the test reads
    // it and serve() never sees an unbound listener.
    FakeMaster()
    {
        // Port 0 lets the operating system pick a free port, which getBoundPort then reports.
        EXPECT_TRUE (listener.createListener (0, "127.0.0.1"));
        port = listener.getBoundPort();
        thread = std::thread ([this]
                              { serve(); });
    }

    // Sets the flag that serve() checks on each pass, then joins. A pass blocks for at most 10 ms
    // while listening or 5 ms while idle. A handshake in progress can hold the join for up to the
    // 2 s upgrade deadline.
    ~FakeMaster()
    {
        stop = true;
        thread.join();
    }

    // Can be called from the test thread at any time, even before a slave connects. Frames queue
    // up and are written in the order they were sent.
    void send (const juce::String& text)
    {
        const juce::ScopedLock sl (lock);
        frames.push_back (websocket::encodeTextFrame (text));
    }

    int port = 0;

private:
    // Until a slave is connected, polls the listener with a 10 ms timeout so `stop` is still
    // noticed. After that it serves only this one slave and never listens again. If the upgrade
    // fails, the socket is dropped and listening resumes. Each later pass takes at most one queued
    // frame.
    void serve()
    {
        std::unique_ptr<juce::StreamingSocket> slave;

        while (! stop)
        {
            if (slave == nullptr)
            {
                if (listener.waitUntilReady (true, 10) == 1)
                {
                    // waitForNextConnection hands over a new socket, which the unique_ptr owns
                    // from here on.
                    slave.reset (listener.waitForNextConnection());
                    if (slave != nullptr && ! upgrade (*slave))
                        slave.reset();
                }
                continue;
            }

            // Moves the frame out under the lock and writes it after the lock is released, so a
            // slow write never blocks send() on the test thread.
            juce::MemoryBlock frame;
            {
                const juce::ScopedLock sl (lock);
                if (! frames.empty())
                {
                    frame = std::move (frames.front());
                    frames.pop_front();
                }
            }

            // An empty block means the queue was empty, so the thread sleeps briefly instead of
            // spinning.
            if (frame.isEmpty())
                juce::WaitableEvent().wait (5);
            else
                slave->write (frame.getData(), (int) frame.getSize());
        }
    }

    // Reads the request one byte at a time until the blank line that ends the headers, or until 2
    // s pass. It does not inspect the request and sends the same reply either way. Returns true
    // only if the whole reply was written.
    static bool upgrade (juce::StreamingSocket& slave)
    {
        std::string request;
        char byte = 0;
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;

        while (request.find ("\r\n\r\n") == std::string::npos && juce::Time::getMillisecondCounter() < deadline)
            if (slave.waitUntilReady (true, 20) == 1 && slave.read (&byte, 1, false) == 1)
                request += byte;

        // The reply carries only the status line and the Upgrade and Connection headers.
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        return slave.write (answer.data(), (int) answer.size()) == (int) answer.size();
    }

    juce::StreamingSocket listener;
    // Atomic because the destructor sets it on the test thread while serve() reads it on its own
    // thread.
    std::atomic<bool> stop { false };
    juce::CriticalSection lock;
    std::deque<juce::MemoryBlock> frames; // guarded by lock
    std::thread thread;
};

/** The songs of the states handed over, in order. */
struct SongLog
{
    // Replaces any earlier onState handler. The lock lets get() read from the test thread while
    // the handler appends.
    void attach (CueSyncClient& client)
    {
        client.onState = [this] (const LiveState& s)
        {
            const juce::ScopedLock sl (lock);
            songs.push_back (s.liveSong);
        };
    }

    // Returns a copy taken under the lock, so callers can compare it without holding the lock.
    std::vector<juce::String> get() const
    {
        const juce::ScopedLock sl (lock);
        return songs;
    }

    juce::CriticalSection lock;
    std::vector<juce::String> songs;
};

// Splices `extra` unquoted as the value of "extra", so it may be any text, including unbalanced
// brackets. For example, stateOfSong ("after 63") gives {"type": "state", "song": "after 63",
// "bpm": 120}.
juce::String stateOfSong (const juce::String& song, const juce::String& extra = {})
{
    return "{\"type\": \"state\", \"song\": \"" + song + "\", \"bpm\": 120" + (extra.isEmpty() ? juce::String() : ", \"extra\": " + extra) + "}";
}
} // namespace

//==============================================================================
TEST (SyncClientOutsideText, NestingBeyondTheLimitIsRefusedAndTheNextFrameIsFollowed)
{
    // Each deep state is followed by a plain one. The plain one must always arrive, which shows
    // that a refused frame leaves the reader in step.
    FakeMaster master;
    CueSyncClient client;
    SongLog log;
    log.attach (client);

    // Points the client at the fake master's loopback port. The path and label are passed as
    // given.
    client.setTarget ({ "127.0.0.1", master.port, "/relay", "fake master" });
    ASSERT_TRUE (waitUntil ([&]
                            { return client.connected.load(); }));

    struct Case
    {
        int depth;   ///< the state object is the first level
        bool closed; ///< an attacker need not close what it opens
        // Whether the deep state itself should reach onState.
        bool applied;
    };

    // 60,000 unclosed levels (60 KB, under the frame limit) ran the client's
    // thread out of stack inside JUCE's parser.
    const Case cases[] = { { 63, true, true }, { 64, true, true }, { 65, true, false }, { 60000, false, false } };

    std::vector<juce::String> expected;
    for (const auto& c : cases)
    {
        const auto name = juce::String (c.depth);
        // The enclosing state object counts as one level, so depth 65 gives 64 '[' and, when
        // closed, 64 ']'. In the unclosed case, 59,999 '[' are followed directly by the '}' that
        // stateOfSong appends.
        const auto arrays = c.depth - 1;
        master.send (stateOfSong ("depth " + name, juce::String::repeatedString ("[", arrays) + (c.closed ? juce::String::repeatedString ("]", arrays) : juce::String())));
        master.send (stateOfSong ("after " + name));

        // A refused frame adds nothing, while its "after" frame always adds one entry. The
        // expected list therefore alternates, except where a refusal leaves a gap.
        if (c.applied)
            expected.push_back ("depth " + name);
        expected.push_back ("after " + name);
    }

    // Waits only for the count and then compares the whole list. A wrongly applied deep state
    // would reach the count early and show up as an extra, misplaced entry.
    ASSERT_TRUE (waitUntil ([&]
                            { return log.get().size() >= expected.size(); }));
    EXPECT_EQ (log.get(), expected);
    EXPECT_TRUE (client.connected) << "a refused frame does not end the connection";
}

//==============================================================================
TEST (SyncClientOutsideText, ANonTextWhereATextBelongsIsRefused)
{
    // No socket is used here. Messages go straight into dispatchMessage, and each callback records
    // a line of pipe-joined texts, so one list captures both the order and the content.
    CueSyncClient client;
    std::vector<juce::String> handed;
    client.onState = [&] (const LiveState& s)
    { handed.push_back ("state|" + s.liveNextCue + "|" + s.liveSection + "|" + s.liveSong); };
    client.onCue = [&] (const juce::String& section, const juce::String& song, int)
    { handed.push_back ("cue|" + section + "|" + song); };
    client.onSetlist = [&] (const juce::String& document)
    { handed.push_back ("setlist|" + document); };

    struct Case
    {
        const char* name;
        const char* message;
        const char* handedOver; ///< nullptr: nothing
    };

    // A refused state text keeps the one taken before (as refused numbers do);
    // a cue or setlist with one is not handed over at all.
    const Case cases[] = {
        { "texts as a master sends them", R"({"type":"state","nextCue":"Chorus","currentSection":"Verse","song":"Opener"})", "state|Chorus|Verse|Opener" },
        { "an object as the song", R"({"type":"state","nextCue":"Bridge","currentSection":"Verse","song":{"a":1}})", "state|Bridge|Verse|Opener" },
        { "a number as the next cue", R"({"type":"state","nextCue":7,"currentSection":"Chorus","song":"Opener"})", "state|Bridge|Chorus|Opener" },
        { "an array, a bool", R"({"type":"state","nextCue":["x"],"currentSection":true,"song":"Closer"})", "state|Bridge|Chorus|Closer" },
        { "missing or null texts read as empty", R"({"type":"state","song":null})", "state|||" },
        { "a cue as a master sends it", R"({"type":"cue","meta":{"section":"Verse","song":"Opener","index":1}})", "cue|Verse|Opener" },
        { "an object as the section", R"({"type":"cue","meta":{"section":{"x":1},"song":"Opener"}})", nullptr },
        { "a number as the song", R"({"type":"cue","meta":{"section":"Verse","song":5}})", nullptr },
        { "an object as the setlist", R"({"type":"setlist","payload":{"activeSong":0}})", nullptr },
        { "a number as the setlist", R"({"type":"setlist","payload":12})", nullptr },
    };

    // Cases run in order on one client, so each state case builds on the one before. After "a
    // number as the next cue", nextCue stays "Bridge" and the section becomes "Chorus". The array
    // and bool case then keeps both and takes only "Closer". The null case clears all three texts.
    std::vector<juce::String> expected;
    for (const auto& c : cases)
    {
        client.dispatchMessage (c.message);
        if (c.handedOver != nullptr)
            expected.push_back (c.handedOver);
    }

    EXPECT_EQ (handed, expected);
    // Of the three cue messages, only the first is valid, so it is the only one counted.
    EXPECT_EQ (client.cuesReceived.load(), 1) << "a refused cue is not counted";

    // In a setlist, a name that is not a text reads as a missing one; the
    // marker's numbers still apply.
    const auto setlist = readMasterSetlist (parseJson (R"({"activeSong":0,"songs":[{"name":{"a":1},"markers":[{"name":[1],"bars":4,"bpm":0.5},{"name":"Verse","bars":8,"bpm":90}]}]})"), {});
    // Feeds a parsed document straight to readMasterSetlist, without going through the client.
    ASSERT_EQ (setlist.songs.size(), 1u);
    EXPECT_EQ (setlist.songs[0].name, "");
    ASSERT_EQ (setlist.songs[0].markers.size(), 2u);
    EXPECT_EQ (setlist.songs[0].markers[0].name, "");
    // The refused marker name does not stop its bars from being read.
    EXPECT_EQ (setlist.songs[0].markers[0].bars, 4.0);
    // A marker tempo of 0.5 is expected to come back raised to minimumMasterBpm.
    EXPECT_EQ (setlist.songs[0].markers[0].bpm, minimumMasterBpm);
    EXPECT_EQ (setlist.songs[0].markers[1].name, "Verse");
    EXPECT_EQ (setlist.songs[0].markers[1].bpm, 90.0);
}
