/*
 * Checks the show-link helpers one by one: the fifty-row preset table and the defaults it gives a
 * target, parsing of typed ports and addresses, OSC address templates and the messages built from
 * them, the auto-advance schedule, MIDI program changes, firing log entries and datagrams, and the
 * app probe's packets and address lists. Most tests keep a table of inputs and expected results
 * and walk it under SCOPED_TRACE, so a failing row names itself. The checks call free functions or
 * static members and need no setup, except ShowLinkMidi, whose sink stays set between calls.
 */
#include "showcontrol/AppProbe.h"
#include "showcontrol/AutoAdvance.h"
#include "showcontrol/OscTargetSender.h"
#include "showcontrol/ShowLinkFiring.h"
#include "showcontrol/ShowLinkPresets.h"

#include <gtest/gtest.h>

#include <set>

using namespace vexora;

namespace
{
// Reads the bytes as UTF-8, so a test can build a section name with bytes above 127 without going
// through the plain const char* constructor.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}
} // namespace

//==============================================================================
TEST (ShowLinkPresets, FiftyRowsInPresetBoxOrder)
{
    // Expected names in the order the preset box lists them; names[i] is compared with row i.
    const char* names[] = { "Resolume", "ProVideoPlayer", "Millumin", "TouchDesigner", "MadMapper", "VDMX", "Depence", "Disguise (d3)", "Notch", "ProPresenter", "EasyWorship", "MediaShout", "OpenLP", "Proclaim", "Lightkey", "QLC+", "Chamsys MagicQ", "Chamsys QuickQ", "ETC Eos", "ETC ColorSource", "grandMA2", "grandMA3", "Vista (Chroma-Q)", "Onyx", "ShowXpress", "ADJ myDMX", "DMXIS", "LightShark", "Behringer X32", "Behringer XR18", "Behringer Wing", "Midas M32", "Midas MR18", "Allen & Heath dLive", "Allen & Heath SQ", "Allen & Heath CQ", "Allen & Heath Avantis", "Yamaha TF", "Yamaha CL/QL", "Yamaha DM7", "PreSonus StudioLive", "Roland M-5000", "Soundcraft Ui", "Companion", "QLab", "OBS Studio", "vMix", "PlaybackPro", "Ableton Live", "Custom" };

    ASSERT_EQ (kShowLinkPresets.size(), 50u);

    for (size_t i = 0; i < kShowLinkPresets.size(); ++i)
    {
        const auto& p = kShowLinkPresets[i];
        SCOPED_TRACE (p.name);
        EXPECT_STREQ (p.name, names[i]);
        // The type is compared as a plain int: 1 only at index 9, 0 for every other row.
        EXPECT_EQ (p.type, i == 9 ? 1 : 0) << "only ProPresenter is a network link";
        EXPECT_GE (p.port, 1);
        EXPECT_LE (p.port, 65535);

        // Every template gives a valid OSC address for any plain cue or section.
        EXPECT_TRUE (OscTargetSender::addressFor (p.addressTemplate, 12, "Big Chorus").has_value());

        // The preset box's item IDs are the indexes plus one.
        EXPECT_EQ (presetForItemId ((int) i + 1), &p);
    }

    // Item IDs run from 1 to 50, so 0 and 51 both fall outside and give nullptr.
    EXPECT_EQ (presetForItemId (0), nullptr) << "no selection";
    EXPECT_EQ (presetForItemId (51), nullptr);
    // customPresetIndex must point at the row named "Custom", the last of the fifty.
    EXPECT_STREQ (kShowLinkPresets[customPresetIndex].name, "Custom");
}

TEST (ShowLinkPresets, RowsCarryPortTemplateAndProbe)
{
    // One expected preset row: its index in kShowLinkPresets, port, address template, whether it
    // is probed over TCP, and the UDP probe address, "" for none.
    struct Row
    {
        int index;
        int port;
        const char* addressTemplate;
        bool tcpProbe;
        const char* probeAddress;
    };

    const Row rows[] = {
        { 0, 7001, "/composition/layers/1/clips/%d/connect", false, "/composition/name" },
        { 1, 53000, "/pvp/cue/%d", false, "" },
        { 2, 5000, "/millumin/action/launchColumn/%d", false, "" },
        { 3, 7000, "/vexora/cue", false, "" },
        { 9, 51442, "/vexora/cue", true, "" },
        { 14, 21600, "/live/Manual_Control/cue/%s/activate", false, "" },
        { 16, 6553, "/vexora/cue", false, "" },
        { 18, 3032, "/eos/cue/1/%d/fire", true, "" },
        { 22, 4777, "/vexora/cue", true, "" },
        { 28, 10023, "/-stat/scene/%d/select", false, "/info" },
        { 29, 10024, "/-stat/scene/%d/select", false, "/info" },
        { 30, 2223, "/vexora/cue", false, "/?" },
        { 33, 51325, "/vexora/cue", true, "" },
        { 34, 51326, "/vexora/cue", true, "" },
        { 37, 49280, "/vexora/cue", false, "" },
        { 43, 12321, "/vexora/cue", true, "" },
        { 44, 53535, "/cue/%d/go", true, "" },
        { 46, 8088, "/vexora/cue", true, "" },
        { 48, 11000, "/vexora/cue", false, "" },
        { 49, 8000, "/vexora/cue", false, "" },
    };

    for (const auto& row : rows)
    {
        const auto& p = kShowLinkPresets[(size_t) row.index];
        SCOPED_TRACE (p.name);
        EXPECT_EQ (p.port, row.port);
        EXPECT_STREQ (p.addressTemplate, row.addressTemplate);
        EXPECT_EQ (p.tcpProbe, row.tcpProbe);
        EXPECT_STREQ (p.probeAddress, row.probeAddress);
    }

    // The UDP question is asked only of the presets that name one.
    std::set<int> withProbe;
    for (size_t i = 0; i < kShowLinkPresets.size(); ++i)
        if (juce::String (kShowLinkPresets[i].probeAddress).isNotEmpty())
            withProbe.insert ((int) i);
    // Indexes 31 and 32 are not in the rows above, so for them only a non-empty probe address is
    // checked here.
    EXPECT_EQ (withProbe, (std::set<int> { 0, 28, 29, 30, 31, 32 }));
}

TEST (ShowLinkPresets, TargetDefaultsFillOnlyWhatIsMissing)
{
    struct Case
    {
        const char* what;
        int index;
        const char* label;
        int port;
        const char* address;
        TargetType type;
        const char* wantLabel;
        int wantPort;
        const char* wantAddress;
        TargetType wantType;
    };

    // Each case gives what goes in for a slot index and what applyTargetDefaults must leave. A
    // port of -5 is replaced like 0, so a non-positive port counts as missing, while 1 is kept. An
    // empty label and address take the slot's default, and slot 3's default address is
    // "/vexora/cue", not the scene template of its preset row. Only slot 1 whose label is, or is
    // filled in as, exactly "Lyrics" turns an osc target into the other type. Slot 4 has no
    // defaults and stays empty.
    const Case cases[] = {
        { "screens from nothing", 0, "", 0, "", TargetType::osc, "Screens", 7001, "/composition/layers/1/clips/%d/connect", TargetType::osc },
        { "lyrics from nothing become a link", 1, "", 0, "", TargetType::osc, "Lyrics", 51442, "/vexora/cue", TargetType::proPresenter },
        { "lights from nothing", 2, "", -5, "", TargetType::osc, "Lights", 21600, "/live/Manual_Control/cue/%s/activate", TargetType::osc },
        { "mixer from nothing", 3, "", 0, "", TargetType::osc, "Mixer", 10023, "/vexora/cue", TargetType::osc },
        { "own values stay", 2, "Rig", 9000, "/rig/%d", TargetType::osc, "Rig", 9000, "/rig/%d", TargetType::osc },
        { "labelled Lyrics: becomes a link", 1, "Lyrics", 8000, "/vexora/cue", TargetType::osc, "Lyrics", 8000, "/vexora/cue", TargetType::proPresenter },
        { "Lyrics must match exactly", 1, "lyrics", 8000, "/x", TargetType::osc, "lyrics", 8000, "/x", TargetType::osc },
        { "Lyrics with a blank is another label", 1, "Lyrics ", 8000, "/x", TargetType::osc, "Lyrics ", 8000, "/x", TargetType::osc },
        { "a link stays a link", 1, "Lyrics", 8000, "/x", TargetType::proPresenter, "Lyrics", 8000, "/x", TargetType::proPresenter },
        { "only target 1 turns into a link", 0, "Lyrics", 8000, "/x", TargetType::osc, "Lyrics", 8000, "/x", TargetType::osc },
        { "port 1 is kept", 3, "Mixer", 1, "/x", TargetType::osc, "Mixer", 1, "/x", TargetType::osc },
        { "no target 4", 4, "", 0, "", TargetType::osc, "", 0, "", TargetType::osc },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OscTarget t;
        t.label = c.label;
        t.port = c.port;
        t.address = c.address;
        t.type = c.type;

        applyTargetDefaults (t, c.index);

        EXPECT_EQ (t.label, c.wantLabel);
        EXPECT_EQ (t.port, c.wantPort);
        EXPECT_EQ (t.address, c.wantAddress);
        EXPECT_EQ (t.type, c.wantType);
    }
}

TEST (ShowLinkPresets, RowTextsBecomePortAndAddress)
{
    // targetPortFromText reads the leading digits after blanks and ignores the rest, so "7000abc"
    // gives 7000. Any result outside 1..65535 falls back to 8000. So does empty or non-numeric
    // text, a negative value, or a number too long to hold.
    const std::pair<const char*, int> ports[] = {
        { "7000", 7000 },
        { "7000abc", 7000 },
        { "  53535", 53535 },
        { "1", 1 },
        { "65535", 65535 },
        { "0", 8000 },
        { "70000", 8000 },
        { "", 8000 },
        { "abc", 8000 },
        { "-5", 8000 },
        { "99999999999999999999", 8000 },
    };

    for (const auto& [text, port] : ports)
        EXPECT_EQ (targetPortFromText (text), port) << "\"" << text << "\"";

    // Blanks are trimmed and a missing leading "/" is added; text that is empty after trimming
    // stays empty rather than becoming "/".
    const std::pair<const char*, const char*> addresses[] = {
        { "vexora/go", "/vexora/go" },
        { "/vexora/go", "/vexora/go" },
        { "  /cue/%d/go  ", "/cue/%d/go" },
        { " x ", "/x" },
        { "", "" },
        { "   ", "" },
    };

    for (const auto& [text, address] : addresses)
        EXPECT_EQ (targetAddressFromText (text), address) << "\"" << text << "\"";
}

//==============================================================================
TEST (OscTargetAddress, TemplatesBecomeAddressesOrAreRefused)
{
    struct Case
    {
        juce::String addressTemplate;
        int cue;
        juce::String section;
        juce::String expected; ///< "" for refused
    };

    // If the template holds "%d", each "%d" becomes the cue number and "%s" stays as text.
    // Otherwise each "%s" becomes the section name, with each blank turned into one underscore ("A
    // B  C" gives "A_B__C"). Wildcard characters pass, and a trailing "/" is dropped, so "/cue/%s"
    // with an empty name gives "/cue". Refused: empty text, no leading "/", a blank or "#" in the
    // template, only slashes, or a name that still holds a tab, "#" or bytes above 127 after the
    // blanks are replaced.
    const Case cases[] = {
        { "/cue/%d/go", 3, "Verse", "/cue/3/go" },
        { "/a/%d/b/%d", 12, "", "/a/12/b/12" },
        { "/live/Manual_Control/cue/%s/activate", 1, "Big Chorus", "/live/Manual_Control/cue/Big_Chorus/activate" },
        { "/s/%s/%s", 1, "A B  C", "/s/A_B__C/A_B__C" },
        { "/x/%d/%s", 4, "Verse", "/x/4/%s" }, // "%d" decides; "%s" stays as text
        { "/vexora/cue", 9, "Verse", "/vexora/cue" },
        { "/layer/*/clip/{1,2}/[a-c]?/%d", 5, "", "/layer/*/clip/{1,2}/[a-c]?/5" },
        { "/cue/%d/", 7, "", "/cue/7" }, // trailing "/" dropped
        // Refused: nothing to send to.
        { "", 1, "Verse", "" },
        { "vexora/cue", 1, "Verse", "" },
        { "/a b", 1, "Verse", "" },
        { "/a#b", 1, "Verse", "" },
        { "/", 1, "Verse", "" },
        { "//", 1, "Verse", "" },
        { "/cue/%s", 1, utf8 ("Refr\xc3\xa3o"), "" },
        { "/cue/%s", 1, "Tab\there", "" },
        { "/cue/%s", 1, "Verse #2", "" },
        { "/cue/%s", 1, "", "/cue" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.addressTemplate + " / " + c.section);
        const auto address = OscTargetSender::addressFor (c.addressTemplate, c.cue, c.section);

        if (c.expected.isEmpty())
        {
            EXPECT_FALSE (address.has_value());
            // A refused address also yields an empty message list, so nothing is sent for it.
            EXPECT_TRUE (OscTargetSender::messagesFor (c.addressTemplate, c.cue, c.section, "Song", 120.0).isEmpty());
        }
        else
        {
            ASSERT_TRUE (address.has_value());
            EXPECT_EQ (address->toString(), c.expected);
        }
    }
}

TEST (OscTargetAddress, MessagesByTemplateKind)
{
    {
        // A "%d" template gives two messages: the cue address with a float 1.0, then a fixed tempo
        // address carrying the tempo as a float.
        const auto m = OscTargetSender::messagesFor ("/cue/%d/go", 3, "Verse", "Song", 128.0);
        ASSERT_EQ (m.size(), 2);
        EXPECT_EQ (m.getReference (0).getAddressPattern().toString(), "/cue/3/go");
        ASSERT_EQ (m.getReference (0).size(), 1);
        EXPECT_TRUE (m.getReference (0)[0].isFloat32());
        EXPECT_EQ (m.getReference (0)[0].getFloat32(), 1.0f);
        EXPECT_EQ (m.getReference (1).getAddressPattern().toString(), "/composition/tempocontroller/tempo");
        ASSERT_EQ (m.getReference (1).size(), 1);
        EXPECT_EQ (m.getReference (1)[0].getFloat32(), 128.0f);
    }
    {
        // A "%s" template gives just the cue message, still carrying 1.0.
        const auto m = OscTargetSender::messagesFor ("/s/%s", 3, "Big Chorus", "Song", 128.0);
        ASSERT_EQ (m.size(), 1) << "no tempo after a section-name template";
        EXPECT_EQ (m.getReference (0).getAddressPattern().toString(), "/s/Big_Chorus");
        EXPECT_EQ (m.getReference (0)[0].getFloat32(), 1.0f);
    }
    {
        // A template with no placeholder sends one message with four arguments: the cue as int32,
        // the section and song names as strings, and the tempo as float32.
        const auto m = OscTargetSender::messagesFor ("/vexora/cue", 3, "Big Chorus", "Opener", 96.5);
        ASSERT_EQ (m.size(), 1);
        ASSERT_EQ (m.getReference (0).size(), 4);
        EXPECT_EQ (m.getReference (0)[0].getInt32(), 3);
        EXPECT_EQ (m.getReference (0)[1].getString(), "Big Chorus") << "the plain template sends the name as it is";
        EXPECT_EQ (m.getReference (0)[2].getString(), "Opener");
        EXPECT_EQ (m.getReference (0)[3].getFloat32(), 96.5f);
    }
}

//==============================================================================
TEST (AutoAdvanceSchedule, StepsByBarsFromTheSection)
{
    struct Case
    {
        const char* autoDur;
        float pickup;
        int beatsPerBar;
        double rel;
        int expected; ///< -1: no step due yet
    };

    // Each case gives comma-separated durations in bars, a pickup in beats, beats per bar, the
    // position relative to the section in bars, and the expected step. Boundaries start at 0 and
    // add up the durations, then move earlier by pickup / beatsPerBar bars. With a 2-beat pickup
    // in 3/4 that is 0.667, so "2,2" gives boundaries at -0.667 and 1.333: 1.34 is step 1 and 1.33
    // is step 0. Only the first boundary has slack: -0.005 counts as step 0, but -0.02 does not.
    const Case cases[] = {
        // 4, 4 and 8 bars: steps begin at 0, 4 and 8.
        { "4, 4, 8", 0.0f, 4, 0.0, 0 },
        { "4, 4, 8", 0.0f, 4, 3.99, 0 },
        { "4, 4, 8", 0.0f, 4, 4.0, 1 },
        { "4, 4, 8", 0.0f, 4, 7.99, 1 },
        { "4, 4, 8", 0.0f, 4, 8.0, 2 },
        { "4, 4, 8", 0.0f, 4, 400.0, 2 },  // the last step stays
        { "4, 4, 8", 0.0f, 4, -0.005, 0 }, // within the tolerance before the start
        { "4, 4, 8", 0.0f, 4, -0.02, -1 },
        // A 2-beat pickup in 4/4 moves every boundary half a bar earlier.
        { "4, 4, 8", 2.0f, 4, -0.5, 0 },
        { "4, 4, 8", 2.0f, 4, -0.52, -1 },
        { "4, 4, 8", 2.0f, 4, 3.49, 0 },
        { "4, 4, 8", 2.0f, 4, 3.5, 1 },
        { "4, 4, 8", 2.0f, 4, 7.5, 2 },
        // In 3/4 the same pickup is two thirds of a bar.
        { "2,2", 2.0f, 3, 1.34, 1 },
        { "2,2", 2.0f, 3, 1.33, 0 },
        // A metre below 1 counts as one beat per bar.
        { "2,2", 1.0f, 0, -1.0, 0 },
        { "2,2", 1.0f, 0, 1.0, 1 },
        // Tokens that are not positive numbers are skipped.
        { "abc, -2, 0, 2, , 4", 0.0f, 4, 1.99, 0 },
        { "abc, -2, 0, 2, , 4", 0.0f, 4, 2.0, 1 },
        { " 1.5 ,2.5", 0.0f, 4, 1.5, 1 },
        { "", 0.0f, 4, 5.0, -1 },
        { "0, x, -1", 0.0f, 4, 5.0, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.autoDur) + " pickup " + juce::String (c.pickup) + " rel " + juce::String (c.rel));
        // stepAt gives no value before the first boundary or for an empty schedule; value_or(-1)
        // turns that into -1.
        const auto step = autoadvance::stepAt (autoadvance::schedule (c.autoDur, c.pickup, c.beatsPerBar), c.rel);
        EXPECT_EQ (step.value_or (-1), c.expected);
    }
}

//==============================================================================
TEST (ShowLinkMidi, ProgramChangeBytes)
{
    struct Case
    {
        int channel, program;
        juce::uint8 status, data;
    };

    // The channel is clamped to 1..16, and one less than it is added to 0xC0, so channel 20
    // becomes 16 and gives 0xCF. The program keeps only its low seven bits: 130 gives 2, 128 gives
    // 0 and -1 gives 127.
    const Case cases[] = {
        { 1, 0, 0xC0, 0 },
        { 0, 5, 0xC0, 5 }, // below 1: channel 1
        { -3, 5, 0xC0, 5 },
        { 20, 130, 0xCF, 2 }, // above 16: channel 16; only the low 7 bits
        { 16, 127, 0xCF, 127 },
        { 10, 128, 0xC9, 0 },
        { 2, -1, 0xC1, 127 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channel) + "/" + juce::String (c.program));
        const auto m = ShowLinkMidi::programChange (c.channel, c.program);
        ASSERT_EQ (m.getRawDataSize(), 2);
        EXPECT_EQ (m.getRawData()[0], c.status);
        EXPECT_EQ (m.getRawData()[1], c.data);
    }
}

TEST (ShowLinkMidi, SendsOnlyThroughASink)
{
    ShowLinkMidi midi;
    EXPECT_FALSE (midi.hasSink());
    // Without a sink, sendProgramChange returns false.
    EXPECT_FALSE (midi.sendProgramChange (1, 1)) << "no MIDI output, nothing sent";

    std::vector<juce::MidiMessage> sent;
    midi.setSink ([&sent] (const juce::MidiMessage& m)
                  { sent.push_back (m); });
    EXPECT_TRUE (midi.sendProgramChange (3, 7));
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_TRUE (sent[0].isProgramChange());
    EXPECT_EQ (sent[0].getChannel(), 3);
    EXPECT_EQ (sent[0].getProgramChangeNumber(), 7);

    // An empty function removes the sink: later sends return false and the captured list stays at
    // one message.
    midi.setSink ({});
    EXPECT_FALSE (midi.sendProgramChange (1, 1));
    EXPECT_EQ (sent.size(), 1u);
}

TEST (ShowLinkFiringParts, LogEntryAndFireDatagram)
{
    FiringMarker m;
    m.name = "Bridge";
    m.showLink.midiChannel = 20;
    m.showLink.midiProgram = 130;
    m.showLink.osc = { 4, 5, 6, 7 };

    // The entry copies the marker's MIDI channel and program without clamping. It starts with all
    // four targets unfired, their cues at -1, and midiSent false.
    const auto entry = startLogEntry (m, "Opener", 1765400000123);
    EXPECT_EQ (entry.timeMs, 1765400000123);
    EXPECT_EQ (entry.section, "Bridge");
    EXPECT_EQ (entry.song, "Opener");
    EXPECT_EQ (entry.targetFired, (std::array<bool, 4> { false, false, false, false }));
    EXPECT_EQ (entry.targetCue, (std::array<int, 4> { -1, -1, -1, -1 }));
    EXPECT_FALSE (entry.midiSent);
    EXPECT_EQ (entry.midiChannel, 20) << "the log keeps the marker's own values";
    EXPECT_EQ (entry.midiProgram, 130);

    // fireDatagram gives a JSON object holding the type "FIRE" and the song and section indexes,
    // in that key order.
    EXPECT_EQ (juce::JSON::toString (fireDatagram (2, 5), true), "{\"type\": \"FIRE\", \"songIdx\": 2, \"sectionIdx\": 5}");
}

//==============================================================================
TEST (AppProbeParts, ProbePacketBytes)
{
    struct Case
    {
        const char* address;
        std::vector<juce::uint8> bytes;
    };

    // The address is followed by zero bytes up to the next multiple of four, with at least one
    // zero, so "/abc" takes a full four. Then comes the type tag "," padded to four bytes, with no
    // arguments after it.
    const Case cases[] = {
        { "/info", { '/', 'i', 'n', 'f', 'o', 0, 0, 0, ',', 0, 0, 0 } },
        { "/?", { '/', '?', 0, 0, ',', 0, 0, 0 } },
        { "/abc", { '/', 'a', 'b', 'c', 0, 0, 0, 0, ',', 0, 0, 0 } }, // a whole word of zeros
        { "/composition/name", { '/', 'c', 'o', 'm', 'p', 'o', 's', 'i', 't', 'i', 'o', 'n', '/', 'n', 'a', 'm', 'e', 0, 0, 0, ',', 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        const auto packet = AppProbe::oscProbePacket (c.address);
        const auto* data = static_cast<const juce::uint8*> (packet.getData());
        EXPECT_EQ (std::vector<juce::uint8> (data, data + packet.getSize()), c.bytes);
    }
}

TEST (AppProbeParts, OwnAddressAndCandidates)
{
    using juce::IPAddress;

    EXPECT_EQ (AppProbe::ownAddress ({ IPAddress ("127.0.0.1"), IPAddress ("::1"), IPAddress ("192.168.50.1"), IPAddress ("10.0.0.2") }),
               "192.168.50.1");
    EXPECT_EQ (AppProbe::ownAddress ({ IPAddress ("127.0.0.1") }), "127.0.0.1");
    EXPECT_EQ (AppProbe::ownAddress ({}), "127.0.0.1");
    EXPECT_EQ (AppProbe::ownAddress ({ IPAddress ("fe80::1"), IPAddress ("127.0.0.1"), IPAddress ("10.1.2.3") }), "10.1.2.3");

    struct Case
    {
        const char* own;
        const char* second;
        const char* last;
        const char* absent;
    };

    const Case cases[] = {
        { "192.168.50.1", "192.168.50.2", "192.168.50.254", "192.168.50.1" },
        { "10.0.0.77", "10.0.0.1", "10.0.0.254", "10.0.0.77" },
        { "127.0.0.1", "127.0.0.2", "127.0.0.254", "127.0.0.255" }, // loopback only, 127.0.0.1 once
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.own);
        const auto list = AppProbe::candidates (c.own);
        EXPECT_EQ (list.size(), 254);
        EXPECT_EQ (list[0], "127.0.0.1");
        EXPECT_EQ (list[1], c.second);
        EXPECT_EQ (list[list.size() - 1], c.last);
        EXPECT_FALSE (list.contains (c.absent));
        EXPECT_FALSE (list.contains (juce::String (c.own).upToLastOccurrenceOf (".", true, false) + "0"));
        EXPECT_EQ (list.indexOf ("127.0.0.1"), 0);
        EXPECT_EQ (list.indexOf ("127.0.0.1", false, 1), -1);
    }
}

TEST (AppProbeParts, ButtonTexts)
{
    // buttonText gives "Found" whenever found, whatever the address, "Set" when not found but an
    // address is held, and "Not found" when the address is empty.
    EXPECT_EQ ((AppProbeResult { "192.168.1.20", true }).buttonText(), "Found");
    EXPECT_EQ ((AppProbeResult { "127.0.0.1", true }).buttonText(), "Found");
    EXPECT_EQ ((AppProbeResult { "127.0.0.1", false }).buttonText(), "Set");
    EXPECT_EQ ((AppProbeResult { "", false }).buttonText(), "Not found");
}
