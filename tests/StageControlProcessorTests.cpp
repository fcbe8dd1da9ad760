/*
 * End-to-end tests of a processor's OSC stage control, checking that each command changes the show
 * and reaches a relay slave, the multicast feed and the HTTP /state view. ControlledMaster loads
 * three songs, enables OSC on a free port, then waits until the relay and comms server have bound
 * and one slave has connected, so every test starts with all listeners in place. Further tests
 * cover a slave instance refusing show changes and the stage-control settings, passcode included,
 * surviving a save and restore.
 */
#include "HttpTestClient.h"
#include "MulticastListener.h"
#include "OscControlClient.h"
#include "ProcessorFixture.h"
#include "RelayReader.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** A master with three songs of three sections, its OSC control port open,
    a slave on its relay and a listener on its multicast feed. */
struct ControlledMaster
{
    // The processor is given the feed's port so its multicast datagrams reach this listener; feed
    // is declared before processor, so it exists when its port is read.
    ControlledMaster()
        : processor (std::make_unique<TempolisAudioProcessor> (isolatedOptions (feed.getPort())))
    {
        std::vector<Song> songs;
        for (const auto* name : { "Opener", "Ballad", "Closer" })
        {
            Song song;
            song.name = name;
            int n = 0;
            for (const auto* section : { "Verse", "Chorus", "Bridge" })
            {
                CueMarker m;
                m.name = section;
                // Sections sit at positions 0, 4 and 8 with bars 0, 2 and 4; n is incremented only
                // after bars is computed.
                m.position = 4.0 * n;
                m.bars = 2.0 * n++;
                song.markers.push_back (m);
            }
            songs.push_back (song);
        }
        processor->getSession().replaceSetlist (songs, 0);

        StageControlSettings settings;
        settings.oscEnabled = true;
        // Port 0 asks for any free port; oscPort() reads the one actually bound.
        settings.oscPort = 0;
        processor->setStageControl (settings);

        auto& relay = processor->getSync().getRelay();
        // The slave can only connect once the relay has a listening port, and the second wait
        // makes sure the relay counts that client before any command is broadcast, so no message
        // is missed.
        pumpUntil ([&]
                   { return relay.getListeningPort() > 0 && processor->getComms().getServer().getBoundPort() > 0; });
        slave = std::make_unique<RelayReader> (relay.getListeningPort());
        pumpUntil ([&]
                   { return relay.getClientCount() == 1; });
    }

    int oscPort() const { return processor->getOscControl().getBoundPort(); }

    juce::String state() const
    {
        // Sends a raw HTTP/1.0 request to the comms server and keeps only the body after the blank
        // line that ends the headers.
        const auto answer = sendRequest (processor->getComms().getServer().getBoundPort(), "GET /state HTTP/1.0\r\n\r\n");
        return juce::String::fromUTF8 (answer.c_str()).fromFirstOccurrenceOf ("\r\n\r\n", false, false);
    }

    MulticastListener feed;
    std::unique_ptr<TempolisAudioProcessor> processor;
    std::unique_ptr<RelayReader> slave;
};

bool hasType (const juce::String& json, const juce::String& type)
{
    return juce::JSON::parse (json)["type"].toString() == type;
}
} // namespace

//==============================================================================
TEST (StageControlOnAProcessor, EachOscsendCommandChangesTheShowTheCrewSlavesAndFeedSee)
{
    ControlledMaster m;
    ASSERT_TRUE (m.feed.isJoined());
    ASSERT_GT (m.oscPort(), 0);
    ASSERT_TRUE (m.slave->open);
    auto& p = *m.processor;

    struct Case
    {
        std::vector<std::string> message;
        const char* song;                                ///< the song /state shows afterwards
        const char* relayType;                           ///< a message slaves get, "" for none looked at
        std::function<bool (const juce::var&)> relayHas; ///< what that message carries
        const char* feedType;                            ///< a datagram of the multicast feed, "" for none looked at
        std::function<bool()> done;                      ///< the processor's own view of the change
    };
    // Cases run in order and build on each other: next moves from 0 to 1, select by name goes to
    // 2, previous returns to 1 and select by index goes to 0. The cue cases check the fired
    // section name on the relay, and the lead, volume and mute cases leave relayType and feedType
    // empty and look only at the processor's state.
    const Case cases[] = {
        { { "/vexora/song/next" }, "Ballad", "setlist", [] (const juce::var& v)
          { return (int) juce::JSON::parse (v["payload"].toString())["activeSong"] == 1; },
          "SETLIST_SNAPSHOT",
          [&]
          { return p.getSession().getActiveSongIndex() == 1; } },
        { { "/vexora/song/select", "s", "Closer" }, "Closer", "setlist", [] (const juce::var& v)
          { return (int) juce::JSON::parse (v["payload"].toString())["activeSong"] == 2; },
          "SETLIST_SNAPSHOT",
          [&]
          { return p.getSession().getActiveSongIndex() == 2; } },
        { { "/vexora/song/previous" }, "Ballad", "setlist", [] (const juce::var& v)
          { return (int) juce::JSON::parse (v["payload"].toString())["activeSong"] == 1; },
          "SETLIST_SNAPSHOT",
          [&]
          { return p.getSession().getActiveSongIndex() == 1; } },
        { { "/vexora/song/select", "i", "0" }, "Opener", "setlist", [] (const juce::var& v)
          { return (int) juce::JSON::parse (v["payload"].toString())["activeSong"] == 0; },
          "SETLIST_SNAPSHOT",
          [&]
          { return p.getSession().getActiveSongIndex() == 0; } },
        { { "/vexora/go", "i", "1" }, "Opener", "cue", [] (const juce::var& v)
          { return v["meta"]["section"].toString() == "Chorus"; },
          "FIRE",
          [&]
          { return true; } },
        { { "/vexora/go/next" }, "Opener", "cue", [] (const juce::var& v)
          { return v["meta"]["section"].toString() == "Verse"; },
          "FIRE",
          [&]
          { return true; } },
        { { "/vexora/lead", "i", "2" }, "Opener", "", {}, "", [&]
          { return p.getSession().getLeadBeats() == 2.0f; } },
        { { "/vexora/volume", "f", "0.3" }, "Opener", "", {}, "", [&]
          { return std::abs (p.getSession().getCueGain() - 0.3f) < 0.001f; } },
        { { "/vexora/mute", "i", "1" }, "Opener", "", {}, "", [&]
          { return p.getShowLinks().isMuted(); } },
        { { "/vexora/mute", "i", "0" }, "Opener", "", {}, "", [&]
          { return ! p.getShowLinks().isMuted(); } },
    };

    for (const auto& c : cases)
    {
        // Builds a label for failure output from the address plus the argument value when there is
        // one, e.g. "/vexora/song/select Closer".
        const auto what = c.message[0] + (c.message.size() > 2 ? " " + c.message[2] : std::string());
        ASSERT_TRUE (oscsend (m.oscPort(), c.message)) << what;

        // The processor's own state is checked first; /state is then polled until its songName
        // matches, since that view is read over HTTP.
        EXPECT_TRUE (pumpUntil (c.done)) << what;
        EXPECT_TRUE (pumpUntil ([&]
                                { return juce::JSON::parse (m.state())["songName"].toString() == c.song; }))
            << what << ": " << m.state();

        // An empty relayType skips the relay check; otherwise the slave's messages are scanned for
        // one whose type and content both match.
        if (*c.relayType != 0)
        {
            const auto sent = m.slave->nextMatching ([&] (const juce::String& text)
                                                     { return hasType (text, c.relayType) && c.relayHas (juce::JSON::parse (text)); });
            EXPECT_TRUE (sent.has_value()) << what;
        }

        if (*c.feedType != 0)
        {
            // Waits for a datagram of the given type with a 5000 timeout.
            EXPECT_TRUE (m.feed.receiveType (c.feedType, 5000).has_value()) << what;
        }
    }
}

TEST (StageControlOnAProcessor, ASlaveAnswersThatItsMasterDecidesAndKeepsItsSong)
{
    ControlledMaster m;
    auto& p = *m.processor;
    // Once the instance is a slave, song/next is answered with an error and the active song stays
    // at index 0.
    p.getSync().setSlave (true);
    OscControlClient client (m.oscPort());

    client.send ("/vexora/song/next");
    juce::String reply;
    // Polls for the reply to song/next until one arrives.
    ASSERT_TRUE (pumpUntil ([&]
                            { reply = client.replyTo ("song/next", 10); return reply.isNotEmpty(); }));
    EXPECT_EQ (reply, "error: this instance is a slave; change the show on its master");
    EXPECT_EQ (p.getSession().getActiveSongIndex(), 0);
}

TEST (StageControlOnAProcessor, TheSettingsOpenAndCloseThePortAndComeBackWithTheState)
{
    ControlledMaster m;
    auto& p = *m.processor;

    StageControlSettings settings;
    settings.oscEnabled = true;
    settings.oscPort = 0;
    settings.oscPasscode = "stage42";
    settings.mdPin = "2468";
    p.setStageControl (settings);

    juce::MemoryBlock saved;
    // The state is saved while OSC is enabled with a passcode and PIN, so disabling afterwards
    // closes the port (-1) without touching the saved block.
    p.getStateInformation (saved);

    settings.oscEnabled = false;
    p.setStageControl (settings);
    EXPECT_EQ (p.getOscControl().getBoundPort(), -1);

    // A fresh processor restoring that block reopens its OSC port by itself.
    TempolisAudioProcessor restored (isolatedOptions());
    restored.setStateInformation (saved.getData(), (int) saved.getSize());
    const auto back = restored.getStageControl();
    EXPECT_TRUE (back.oscEnabled);
    EXPECT_EQ (back.oscPasscode, "stage42");
    EXPECT_EQ (back.mdPin, "2468");
    EXPECT_GT (restored.getOscControl().getBoundPort(), 0);

    // The passcode came back too.
    OscControlClient client (restored.getOscControl().getBoundPort());
    // No /vexora/connect is sent first, so the restored passcode makes the processor refuse the
    // command.
    client.send ("/vexora/song/next");
    juce::String reply;
    ASSERT_TRUE (pumpUntil ([&]
                            { reply = client.replyTo ("song/next", 10); return reply.isNotEmpty(); }));
    EXPECT_EQ (reply, "error: send /vexora/connect with the passcode first");
}
