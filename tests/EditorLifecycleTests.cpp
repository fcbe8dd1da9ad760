#include "MulticastListener.h"
#include "OscDump.h"
#include "ProcessorFixture.h"
#include "RelayReader.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace vexora;
using namespace vexora::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;

/** What left one instance while the transport played across three sections. */
struct Outside
{
    juce::StringArray oscMessages;    ///< as oscdump prints them, in order
    juce::StringArray relayCues;      ///< sections of the "cue" messages to slaves
    juce::StringArray relayTypes;     ///< kinds of relay message seen (sorted, once each)
    juce::StringArray firedSections;  ///< sectionIdx of the "FIRE" datagrams
    juce::StringArray datagramTypes;  ///< kinds of datagram seen (sorted, once each)
    juce::StringArray loggedSections; ///< the show-link log, oldest first
    std::vector<CueMarker> markersAfter;
};

enum class Window
{
    never,
    openThroughout,
    openedAndClosed50Times
};

/** A test host: one instance, an OSC receiver on target 0, a slave on the
    relay and a listener on the multicast feed; the host's audio thread plays
    1.2 s across sections at 0.3, 0.6 and 0.9 s while the message thread runs,
    with the window as asked. */
Outside playWithWindow (Window window)
{
    Outside seen;

    MulticastListener multicast;
    OscDump dump;
    EXPECT_TRUE (multicast.isJoined());
    EXPECT_TRUE (dump.waitUntilListening());

    auto processor = std::make_unique<TempolisAudioProcessor> (isolatedOptions (multicast.getPort()));
    FakePlayHead playHead;
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (rate, block);

    OscTarget target;
    target.enabled = true;
    target.ip = "127.0.0.1";
    target.port = dump.getPort();
    target.address = "/cue/%d/go";
    processor->getShowLinks().setTarget (0, target);

    std::vector<CueMarker> markers;
    int cue = 1;
    for (const auto* name : { "Intro", "Verse", "Chorus" })
    {
        auto m = readyMarker (name, 0.3 * cue, 480);
        m.showLink.osc[0] = cue++;
        markers.push_back (m);
    }
    setMarkers (*processor, markers);

    auto& relay = processor->getSync().getRelay();
    EXPECT_TRUE (pumpUntil ([&]
                            { return relay.getListeningPort() > 0; }));
    RelayReader slave (relay.getListeningPort());
    EXPECT_TRUE (slave.open);
    EXPECT_TRUE (pumpUntil ([&]
                            { return relay.getClientCount() == 1; }));

    std::unique_ptr<TempolisAudioProcessorEditor> editor;
    if (window == Window::openThroughout)
        editor = std::make_unique<TempolisAudioProcessorEditor> (*processor);

    constexpr int windowsToOpen = 50;
    std::atomic<bool> played { false };
    std::atomic<int> windowsOpened { 0 };
    std::thread audio ([&]
                       {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        const int blocks = ((int) (1.2 * rate) + block - 1) / block;
        for (int b = 0; b < blocks; ++b)
        {
            // The openings are spread over the whole song whatever a window
            // costs to build (a sanitized build builds one several times slower).
            // (A window that never opens shows in the count of openings below.)
            if (window == Window::openedAndClosed50Times)
                waitUntil ([&]
                           { return windowsOpened.load() >= b * windowsToOpen / blocks; },
                           30000);

            playHead.set (b * block / rate, true);
            processor->processBlock (buffer, midi);
            // Four times faster than real time: sections stay about 75 ms apart.
            std::this_thread::sleep_for (std::chrono::microseconds (2500));
        }
        played = true; });

    int openings = 0;
    while (! played || (window == Window::openedAndClosed50Times && openings < windowsToOpen))
    {
        if (window == Window::openedAndClosed50Times && openings < windowsToOpen)
        {
            auto shortLived = std::make_unique<TempolisAudioProcessorEditor> (*processor);
            if (openings % 2 == 1)
                shortLived->toggleShowLinkView();
            shortLived->timerCallback();
            windowsOpened = ++openings;
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    audio.join();
    EXPECT_TRUE (window != Window::openedAndClosed50Times || openings == windowsToOpen) << openings;

    // Let the last firing and the relay's queue go out.
    EXPECT_TRUE (pumpUntil ([&]
                            { return processor->getShowLinks().getLog().size() >= 3; }));

    std::set<juce::String> relayTypes;
    for (const auto& text : slave.readFor (400))
    {
        const auto message = juce::JSON::parse (text);
        relayTypes.insert (message["type"].toString());
        if (message["type"].toString() == "cue")
            seen.relayCues.add (message["meta"]["section"].toString());
    }
    for (const auto& t : relayTypes)
        seen.relayTypes.add (t);

    std::set<juce::String> datagramTypes;
    while (auto datagram = multicast.receive (100))
    {
        const auto message = juce::JSON::parse (*datagram);
        datagramTypes.insert (message["type"].toString());
        if (message["type"].toString() == "FIRE")
            seen.firedSections.add (message["sectionIdx"].toString());
    }
    for (const auto& t : datagramTypes)
        seen.datagramTypes.add (t);

    while (auto line = dump.next (300))
        seen.oscMessages.add (*line);

    const auto log = processor->getShowLinks().getLog();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        seen.loggedSections.add (it->section);

    editor.reset();
    seen.markersAfter = processor->getSession().getMarkers();
    processor->setPlayHead (nullptr);
    return seen;
}
} // namespace

//==============================================================================
TEST (EditorLifecycle, OpeningAndClosingTheWindowChangesNothingOutside)
{
    const auto without = playWithWindow (Window::never);

    // The run itself shows what is compared.
    EXPECT_EQ (without.loggedSections.joinIntoString ("|"), "Intro|Verse|Chorus");
    EXPECT_EQ (without.relayCues.joinIntoString ("|"), "Intro|Verse|Chorus");
    EXPECT_EQ (without.firedSections.joinIntoString ("|"), "0|1|2");
    juce::StringArray cueGoes;
    for (const auto& line : without.oscMessages)
        if (line.startsWith ("/cue/"))
            cueGoes.add (line.upToFirstOccurrenceOf (" ", false, false));
    EXPECT_EQ (cueGoes.joinIntoString ("|"), "/cue/1/go|/cue/2/go|/cue/3/go") << without.oscMessages.joinIntoString ("\n");
    EXPECT_TRUE (without.datagramTypes.contains ("LIVE_STATE"));
    EXPECT_TRUE (without.relayTypes.contains ("state"));
    for (const auto& type : without.relayTypes)
        EXPECT_TRUE (type == "cue" || type == "state" || type == "setlist") << type;
    for (const auto& type : without.datagramTypes)
        EXPECT_TRUE (type == "HELLO" || type == "LIVE_STATE" || type == "SETLIST_SNAPSHOT" || type == "FIRE") << type;

    for (auto window : { Window::openThroughout, Window::openedAndClosed50Times })
    {
        SCOPED_TRACE (window == Window::openThroughout ? "window open" : "window opened and closed 50 times");
        const auto with = playWithWindow (window);

        EXPECT_EQ (with.oscMessages, without.oscMessages);
        EXPECT_EQ (with.relayCues, without.relayCues);
        // Kinds of message sent on a schedule ("state", "setlist", the
        // multicast repeats) depend on how long a run takes; none may be new.
        for (const auto& type : with.relayTypes)
            EXPECT_TRUE (type == "cue" || type == "state" || type == "setlist") << type;
        EXPECT_EQ (with.firedSections, without.firedSections);
        for (const auto& type : with.datagramTypes)
            EXPECT_TRUE (type == "HELLO" || type == "LIVE_STATE" || type == "SETLIST_SNAPSHOT" || type == "FIRE") << type;
        EXPECT_EQ (with.loggedSections, without.loggedSections);

        ASSERT_EQ (with.markersAfter.size(), without.markersAfter.size());
        for (size_t i = 0; i < with.markersAfter.size(); ++i)
        {
            EXPECT_EQ (with.markersAfter[i].name, without.markersAfter[i].name);
            EXPECT_EQ (with.markersAfter[i].cueFired, without.markersAfter[i].cueFired);
            EXPECT_EQ (with.markersAfter[i].sectionPassed, without.markersAfter[i].sectionPassed);
            EXPECT_EQ (with.markersAfter[i].showLink, without.markersAfter[i].showLink);
        }
    }
}
