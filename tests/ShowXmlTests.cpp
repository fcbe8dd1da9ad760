/*
 * Tests the persistence layer: reading and writing single attributes, building and reading the
 * plugin's state document, and exporting and importing setlist files. richSetlist fills every
 * persistent marker and show-link field with non-default, awkward values. expectSameSetlist
 * compares two setlists field by field with exact double equality. Both the state-document round
 * trip and the setlist-file round trip go through that same check. SetlistFileFixture gives each
 * file test a fresh folder that is deleted with its contents afterwards.
 */
#include "persistence/SetlistFile.h"
#include "persistence/ShowXml.h"
#include "persistence/StateDocument.h"

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
// Returns null for malformed text, and callers dereference the result directly, so every literal
// passed here must be well-formed XML.
std::unique_ptr<juce::XmlElement> xml (const char* text)
{
    return juce::parseXML (juce::String::fromUTF8 (text));
}

/** A setlist that uses every persistent field with non-default values. */
std::vector<Song> richSetlist()
{
    // Three songs, so a song that has no markers and an empty name is covered too; the second song
    // reuses marker b.
    std::vector<Song> songs (3);
    // Quotes, an ampersand, angle brackets and non-ASCII letters must survive attribute escaping
    // and UTF-8 encoding.
    songs[0].name = "Opener \"Ünïcode\" & <friends>";
    songs[1].name = "Ballad";
    // An empty name present as an attribute must read back empty, unlike a Song element with no
    // name attribute, which gets a default.
    songs[2].name = "";

    CueMarker a;
    a.name = "VERSE";
    a.bars = 16.25;
    // More significant digits than a short decimal format keeps, so the round trip proves the
    // writer emits enough digits to read back the same double.
    a.position = 31.123456789012345;
    a.bpm = 123.456789;
    a.timeSig = 3;
    a.countIn = false;
    // Mixes disabled (-1), zero and positive OSC slots; the MIDI channel and program sit at their
    // top values, 16 and 127.
    a.showLink.osc = { 3, -1, 12, 0 };
    a.showLink.midiEnabled = true;
    a.showLink.midiChannel = 16;
    a.showLink.midiProgram = 127;
    // Spacing is kept as written; the string is compared verbatim after the round trip.
    a.showLink.autoDur = "4, 4,8";
    // 0.1f has no exact binary form, so this checks that the float writer keeps enough digits.
    a.showLink.pickup = 0.1f;

    CueMarker b;
    b.name = "Big Chorus";
    // A tiny value that prints in exponent form and a large one with many fractional digits, both
    // of which must read back bit for bit.
    b.bars = 1.0e-7;
    b.position = 1234567.891234567;
    // One third has no finite decimal form, so only a shortest round-trip format gives it back
    // exactly.
    b.bpm = 1.0 / 3.0;

    songs[0].markers = { a, b };
    songs[1].markers = { b };
    return songs;
}

// Compares field by field so a failure names the field. The ASSERT on sizes stops the test before
// the loop could index past the shorter vector.
void expectSameSetlist (const std::vector<Song>& expected, const std::vector<Song>& actual)
{
    ASSERT_EQ (expected.size(), actual.size());
    for (size_t s = 0; s < expected.size(); ++s)
    {
        EXPECT_EQ (expected[s].name, actual[s].name);
        ASSERT_EQ (expected[s].markers.size(), actual[s].markers.size());
        for (size_t i = 0; i < expected[s].markers.size(); ++i)
        {
            const auto& e = expected[s].markers[i];
            const auto& a = actual[s].markers[i];
            EXPECT_EQ (e.name, a.name);
            // Exact equality rather than EXPECT_DOUBLE_EQ: the text format must not lose a single
            // bit.
            EXPECT_EQ (e.bars, a.bars) << "doubles read back exactly";
            EXPECT_EQ (e.position, a.position);
            EXPECT_EQ (e.bpm, a.bpm);
            EXPECT_EQ (e.timeSig, a.timeSig);
            EXPECT_EQ (e.countIn, a.countIn);
            EXPECT_EQ (e.showLink, a.showLink);
        }
    }
}
} // namespace

//==============================================================================
TEST (ShowXml, IntegersReadTheLeadingDecimalNumber)
{
    // One attribute for each reading rule: trailing text, no number, empty, a plus sign, a
    // fraction and a value past the int range.
    auto e = xml (R"(<M a="42" b="-7" c="12abc" d="abc" e="" f="+3" g="3.9" h="99999999999"/>)");

    struct Case
    {
        const char* name;
        int expected;
    };

    // Traced: "12abc" stops at the first non-digit and gives 12, "3.9" truncates to 3, and
    // "99999999999" clamps to the int maximum. Text with no leading number gives 0, not the
    // fallback; only an absent attribute returns the fallback 5.
    const Case cases[] = { { "a", 42 }, { "b", -7 }, { "c", 12 }, { "d", 0 }, { "e", 0 }, { "f", 3 }, { "g", 3 }, { "h", std::numeric_limits<int>::max() }, { "missing", 5 } };

    for (const auto& c : cases)
        EXPECT_EQ (showxml::readInt (*e, c.name, 5), c.expected) << c.name;

    // readBool goes through the same integer reading: "12abc" reads as 12, which is non-zero, so
    // true.
    EXPECT_TRUE (showxml::readBool (*e, "c", false));
    EXPECT_FALSE (showxml::readBool (*e, "d", true)) << "text that is not a number reads as 0, so false";
    // An absent attribute returns the given default unchanged.
    EXPECT_TRUE (showxml::readBool (*e, "missing", true));
}

TEST (ShowXml, DoublesRoundTripExactly)
{
    // Covers negative zero, values with no exact decimal form, a value in exponent range and a
    // negative fraction.
    for (double v : { 0.0, -0.0, 0.1, 1.0 / 3.0, 120.0, 1.0e-7, 1234567.891234567, 9.999999999999999e22, -42.5 })
    {
        const auto text = showxml::formatDouble (v);
        EXPECT_EQ (text.getDoubleValue(), v) << text;
    }

    // Whole numbers are written without a decimal point or exponent; the saved-order test relies
    // on this for bpm="120".
    EXPECT_EQ (showxml::formatDouble (120.0), "120");
    // Compared after narrowing back to float, because the text only has to identify the float, not
    // a double.
    EXPECT_EQ ((float) showxml::formatFloat (0.1f).getDoubleValue(), 0.1f);
}

TEST (ShowXml, OnlyValidUtf8IsParsed)
{
    struct Case
    {
        const char* what;
        std::string_view bytes;
        bool valid;
    };

    // Each case is checked twice: once by the byte validator, and once by parseUtf8, which must
    // refuse exactly the input the validator rejects.
    const Case cases[] = {
        { "ascii", "<a/>", true },
        { "two, three and four byte characters", "<a n=\"\xc3\xa9\xe2\x80\x94\xf0\x9f\x8e\xb8\"/>", true },
        { "stray continuation bytes", "<a n=\"\xdd\xdd\xdd\xdd\"/>", false },
        { "truncated sequence at the end", "<a/>\xe2\x80", false },
        { "overlong slash", "<a n=\"\xc0\xaf\"/>", false },
        { "surrogate", "<a n=\"\xed\xa0\x80\"/>", false },
        { "beyond unicode", "<a n=\"\xf4\x90\x80\x80\"/>", false },
        { "invalid after a zero byte is not read", std::string_view ("<a/>\0\xff", 6), true },
    };

    for (const auto& c : cases)
    {
        // Both functions take an explicit length; the last case shows that checking stops at a
        // zero byte, so the bytes after it are neither validated nor parsed.
        EXPECT_EQ (showxml::isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid) << c.what;
        EXPECT_EQ (showxml::parseUtf8 (c.bytes.data(), c.bytes.size()) != nullptr, c.valid) << c.what;
    }

    // JUCE's parser never returns from a processing instruction followed by
    // text inside an element; only the opening declaration is let through.
    struct Instruction
    {
        const char* text;
        bool parses;
    };
    // Whitespace before the opening declaration is allowed. An instruction inside an element, a
    // second declaration later in the text and an unterminated declaration are all refused.
    const Instruction instructions[] = {
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a/>", true },
        { "  <?xml version=\"1.0\"?><a>text</a>", true },
        { "<a><?x?>b</a>", false },
        { "<?xml version=\"1.0\"?><a><b n=\"I\"/><?xml v?>.", false },
        { "<?xml version=\"1.0\"", false },
    };
    for (const auto& c : instructions)
        EXPECT_EQ (showxml::parseUtf8 (c.text, strlen (c.text)) != nullptr, c.parses) << c.text;

    const std::string withMark = "\xef\xbb\xbf<a/>";
    EXPECT_NE (showxml::parseUtf8 (withMark.data(), withMark.size()), nullptr) << "a byte-order mark is skipped";
}

TEST (ShowXml, MarkerDefaultsForMissingAttributes)
{
    // Only the name and one OSC slot are given; every other field must come from the CueMarker
    // defaults.
    auto e = xml (R"(<Marker name="INTRO" slOsc2="4"/>)");
    const auto m = showxml::readMarker (*e);

    const CueMarker defaults;
    EXPECT_EQ (m.name, "INTRO");
    EXPECT_EQ (m.bpm, 120.0);
    EXPECT_TRUE (m.countIn);
    EXPECT_EQ (m.timeSig, 4);
    // slOsc2 fills index 2 of the array; the slots with no attribute default to -1.
    EXPECT_EQ (m.showLink.osc, (std::array<int, 4> { -1, -1, 4, -1 }));
    EXPECT_EQ (m.showLink.midiChannel, 1);
    // Both cue flags start false after a load.
    EXPECT_FALSE (m.cueReady);
    EXPECT_FALSE (m.cueFired);
}

//==============================================================================
TEST (StateDocument, RoundTripKeepsEveryPersistentField)
{
    // The state document carries the setlist, the active song index, the parameter tree, four OSC
    // targets, the slave flag and the master text, all passed in one aggregate.
    const auto songs = richSetlist();
    std::array<OscTarget, 4> targets;
    // Only targets 1 and 3 differ from the defaults. Target 1 tests escaping in the password and
    // an empty path, which must come back empty rather than as the default "0:0".
    targets[1].enabled = true;
    targets[1].type = TargetType::proPresenter;
    targets[1].label = "Lyrics";
    targets[1].ip = "10.1.1.9";
    targets[1].port = 50001;
    targets[1].ppPass = "s3cret \"pw\"";
    targets[1].ppPath = "";
    // Set here, yet it must read back false because it is never written.
    targets[3].address = "/cue/%d/go";
    targets[3].linkConnected = true;

    juce::XmlElement params ("Parameters");
    // Gives the parameter tree one child, so the reader must carry it through intact.
    params.createNewChildElement ("PARAM")->setAttribute ("id", "leadBeats");

    const auto doc = buildStateDocument ({ songs, 1, &params, targets, true, "192.168.1.5:8766" });
    // The round trip goes through text, not just the element tree, so escaping and number
    // formatting are exercised.
    const auto reparsed = juce::parseXML (doc->toString (juce::XmlElement::TextFormat().singleLine()));
    ASSERT_NE (reparsed, nullptr);

    const auto loaded = readStateDocument (*reparsed);
    ASSERT_TRUE (loaded.songs.has_value());
    expectSameSetlist (songs, *loaded.songs);
    EXPECT_EQ (loaded.activeSong, 1);
    ASSERT_NE (loaded.parameters, nullptr);
    // The parameter element comes back as a child tree with its contents untouched.
    EXPECT_EQ (loaded.parameters->getChildByName ("PARAM")->getStringAttribute ("id"), "leadBeats");
    ASSERT_TRUE (loaded.slaveMode.has_value());
    EXPECT_TRUE (*loaded.slaveMode);

    // Every slot must come back, including the two left at their defaults.
    for (size_t i = 0; i < 4; ++i)
    {
        ASSERT_TRUE (loaded.targets[i].has_value());
        const auto& t = *loaded.targets[i];
        EXPECT_EQ (t.enabled, targets[i].enabled);
        EXPECT_EQ (t.type, targets[i].type);
        EXPECT_EQ (t.label, targets[i].label);
        EXPECT_EQ (t.ip, targets[i].ip);
        EXPECT_EQ (t.port, targets[i].port);
        EXPECT_EQ (t.address, targets[i].address);
        EXPECT_EQ (t.ppPass, targets[i].ppPass);
        EXPECT_EQ (t.ppPath, targets[i].ppPath);
        EXPECT_FALSE (t.linkConnected.load()) << "runtime flags are not saved";
    }
}

TEST (StateDocument, ElementsAndAttributesInTheirSavedOrder)
{
    std::vector<Song> songs (1);
    songs[0].markers.resize (1);
    songs[0].markers[0].name = "A";
    std::array<OscTarget, 4> targets;
    juce::XmlElement params ("Parameters");

    // Single line and no XML header, so the expected string below is exact down to attribute
    // order.
    const auto text = buildStateDocument ({ songs, 0, &params, targets, false, "" })->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());

    // Fixes element order, attribute order and every default value written; adding or reordering
    // any field means updating this string.
    EXPECT_EQ (text,
               "<TempolisState><Setlist activeSong=\"0\"><Song name=\"Song\">"
               "<Marker name=\"A\" bars=\"0\" position=\"0\" bpm=\"120\" timeSig=\"4\" countIn=\"1\" slOsc0=\"-1\" slOsc1=\"-1\" "
               "slOsc2=\"-1\" slOsc3=\"-1\" slMidiEn=\"0\" slMidiCh=\"1\" slMidiPg=\"0\" slAutoDur=\"\" slPickup=\"0\"/>"
               "</Song></Setlist><Parameters/><OscTargets>"
               "<Target index=\"0\" enabled=\"0\" type=\"0\" label=\"Custom\" ip=\"\" port=\"8000\" address=\"/vexora/cue\" ppPass=\"\" ppPath=\"0:0\"/>"
               "<Target index=\"1\" enabled=\"0\" type=\"0\" label=\"Custom\" ip=\"\" port=\"8000\" address=\"/vexora/cue\" ppPass=\"\" ppPath=\"0:0\"/>"
               "<Target index=\"2\" enabled=\"0\" type=\"0\" label=\"Custom\" ip=\"\" port=\"8000\" address=\"/vexora/cue\" ppPass=\"\" ppPath=\"0:0\"/>"
               "<Target index=\"3\" enabled=\"0\" type=\"0\" label=\"Custom\" ip=\"\" port=\"8000\" address=\"/vexora/cue\" ppPass=\"\" ppPath=\"0:0\"/>"
               "</OscTargets><Nimbrel slaveMode=\"0\" slaveMaster=\"\" cloudHost=\"\"/>"
               "<StageControl oscEnabled=\"0\" oscPort=\"8767\" oscPasscode=\"\" mdPin=\"\"/></TempolisState>");
}

TEST (StateDocument, SyncModeIsOneNumberThatOlderVersionsReadAsMasterOrSlave)
{
    std::vector<Song> songs (1);
    std::array<OscTarget, 4> targets;

    struct Saved
    {
        // The builder takes both flags; backup is set after the aggregate is built because it
        // comes after the members listed there.
        bool slave, backup;
        const char* attribute;
    };

    // A backup is a slave to a version that knows only the two: it follows
    // the master there and never fires on its own.
    for (const auto& c : { Saved { false, false, "slaveMode=\"0\"" }, Saved { true, false, "slaveMode=\"1\"" }, Saved { true, true, "slaveMode=\"2\"" } })
    {
        // No parameter tree is passed here.
        StateToSave state { songs, 0, nullptr, targets, c.slave, "" };
        state.backup = c.backup;
        const auto text = buildStateDocument (state)->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        EXPECT_TRUE (text.contains (c.attribute)) << text;

        const auto loaded = readStateDocument (*juce::parseXML (text));
        // slaveMode is the boolean view: true for both slave and backup.
        EXPECT_EQ (loaded.slaveMode, std::optional<bool> (c.slave));
        EXPECT_EQ (loaded.syncMode, std::optional<SyncMode> (c.backup ? SyncMode::backup : (c.slave ? SyncMode::slave : SyncMode::master)));
    }

    struct Loaded
    {
        const char* attribute;
        SyncMode mode;
        bool slave;
    };

    // Reading maps 0 and an empty attribute to master and 2 to backup; every other value, whether
    // unknown or negative, maps to slave.
    const Loaded loads[] = {
        { "0", SyncMode::master, false },
        { "1", SyncMode::slave, true },
        { "2", SyncMode::backup, true },
        { "3", SyncMode::slave, true },  // a mode from a later version: following is the safe reading
        { "-1", SyncMode::slave, true }, // non-zero, as the boolean reading always took it
        { "", SyncMode::master, false },
    };

    for (const auto& c : loads)
    {
        SCOPED_TRACE (c.attribute);
        const auto loaded = readStateDocument (*juce::parseXML ("<TempolisState><Nimbrel slaveMode=\"" + juce::String (c.attribute) + "\"/></TempolisState>"));
        EXPECT_EQ (loaded.syncMode, std::optional<SyncMode> (c.mode));
        EXPECT_EQ (loaded.slaveMode, std::optional<bool> (c.slave));
    }

    // Without a Nimbrel element the sync mode stays unset.
    EXPECT_FALSE (readStateDocument (*juce::parseXML ("<TempolisState/>")).syncMode.has_value());
}

TEST (StateDocument, LoadRules)
{
    struct Case
    {
        const char* what;
        const char* document;
        size_t songs; // 0: no setlist in the document
        int activeSong;
        const char* firstMarker;
        double firstBars;
    };

    // Traced: activeSong 99 of three clamps to the last index, 2, and -4 clamps to 0. A Setlist
    // with no Song children gets one song at index 0. A legacy Markers block, in any letter case
    // and with any child element name, becomes one song whose markers get 0 bars even when bars is
    // written. Setlist wins when both are present. Setlist ignores letter case, but Song and
    // Marker must match exactly.
    const Case cases[] = {
        { "Setlist beats Markers", R"(<X><Markers><M name="OLD" bars="3"/></Markers><Setlist><Song name="S"><Marker name="NEW" bars="2"/></Song></Setlist></X>)", 1, 0, "NEW", 2.0 },
        { "legacy markers get bars 0", R"(<X><markers><Anything name="OLD" bars="3" bpm="90"/></markers></X>)", 1, 0, "OLD", 0.0 },
        { "element names ignore case", R"(<X><SETLIST activeSong="1"><Song/><Song><Marker name="B"/></Song></SETLIST></X>)", 2, 1, "", 0.0 },
        { "activeSong beyond the last", R"(<X><Setlist activeSong="99"><Song/><Song/><Song/></Setlist></X>)", 3, 2, "", 0.0 },
        { "negative activeSong", R"(<X><Setlist activeSong="-4"><Song/><Song/></Setlist></X>)", 2, 0, "", 0.0 },
        { "empty setlist gets one song", R"(<X><Setlist activeSong="3"/></X>)", 1, 0, "", 0.0 },
        { "Song and Marker match exactly", R"(<X><Setlist><song/><Song><marker name="x"/></Song></Setlist></X>)", 1, 0, "", 0.0 },
        { "neither: setlist untouched", R"(<X><OscTargets/></X>)", 0, 0, "", 0.0 },
    };

    for (const auto& c : cases)
    {
        const auto loaded = readStateDocument (*xml (c.document));
        // songs is unset only when the document has neither a Setlist nor a Markers block; that is
        // the loader's signal to leave the setlist alone.
        ASSERT_EQ (loaded.songs.has_value(), c.songs > 0) << c.what;
        if (c.songs == 0)
            continue;

        ASSERT_EQ (loaded.songs->size(), c.songs) << c.what;
        EXPECT_EQ (loaded.activeSong, c.activeSong) << c.what;

        const auto& first = loaded.songs->front();
        // An empty firstMarker skips the marker check. For one-song cases it instead requires the
        // song to have no markers; for multi-song cases nothing more is checked.
        if (juce::String (c.firstMarker).isNotEmpty())
        {
            ASSERT_FALSE (first.markers.empty()) << c.what;
            EXPECT_EQ (first.markers[0].name, c.firstMarker) << c.what;
            EXPECT_EQ (first.markers[0].bars, c.firstBars) << c.what;
        }
        else if (c.songs == 1)
        {
            EXPECT_TRUE (first.markers.empty()) << c.what;
        }
    }

    // The single legacy song gets the default name "Song", and the marker's bpm is still read.
    const auto legacy = readStateDocument (*xml (R"(<X><Markers><M name="OLD" bpm="90"/></Markers></X>)"));
    EXPECT_EQ (legacy.songs->front().name, "Song");
    EXPECT_EQ (legacy.songs->front().markers[0].bpm, 90.0);
}

TEST (StateDocument, TargetsByIndexWithDefaultsForMissingAttributes)
{
    // Targets are keyed by their index attribute, not by element name or position. A missing
    // index, or one outside 0 to 3, is skipped, which leaves slots 1 and 3 empty.
    const auto loaded = readStateDocument (*xml (R"(<X><OscTargets>
        <Target index="2"/>
        <Whatever index="0" enabled="1" ip="1.2.3.4" port="7001x" type="1"/>
        <Target enabled="1"/>
        <Target index="4" enabled="1"/>
        <Target index="-1" enabled="1"/>
      </OscTargets><Nimbrel slaveMode="1" slaveMaster="ignored"/></X>)"));

    ASSERT_TRUE (loaded.targets[2].has_value());
    EXPECT_EQ (loaded.targets[2]->label, "Custom");
    EXPECT_EQ (loaded.targets[2]->port, 8000);
    EXPECT_EQ (loaded.targets[2]->address, "/vexora/cue");
    EXPECT_FALSE (loaded.targets[2]->enabled);
    EXPECT_EQ (loaded.targets[2]->ppPath, "0:0");

    ASSERT_TRUE (loaded.targets[0].has_value());
    EXPECT_TRUE (loaded.targets[0]->enabled);
    // "7001x" reads its leading number, as readInt does.
    EXPECT_EQ (loaded.targets[0]->port, 7001);
    // type 1 maps to the second TargetType value.
    EXPECT_EQ (loaded.targets[0]->type, TargetType::proPresenter);

    EXPECT_FALSE (loaded.targets[1].has_value());
    EXPECT_FALSE (loaded.targets[3].has_value());
    EXPECT_TRUE (loaded.slaveMode.value_or (false));
    // No Parameters element, so parameters stays null.
    EXPECT_EQ (loaded.parameters, nullptr);
}

//==============================================================================
struct SetlistFileFixture : public ::testing::Test
{
    // TemporaryFile only supplies a unique path. The constructor makes that path a directory, and
    // the destructor removes it with everything inside.
    juce::TemporaryFile folder;
    juce::File dir;

    SetlistFileFixture()
    {
        dir = folder.getFile();
        dir.createDirectory();
    }

    ~SetlistFileFixture() override { dir.deleteRecursively(); }
};

TEST_F (SetlistFileFixture, ExportUsesTheXmlExtension)
{
    // An extension other than xml is replaced, and a name with none gets one. An xml extension in
    // any letter case is kept as written, and only the part after the last dot counts.
    EXPECT_EQ (setlistfile::withXmlExtension (dir.getChildFile ("set.txt")).getFileName(), "set.xml");
    EXPECT_EQ (setlistfile::withXmlExtension (dir.getChildFile ("set")).getFileName(), "set.xml");
    EXPECT_EQ (setlistfile::withXmlExtension (dir.getChildFile ("set.XML")).getFileName(), "set.XML");
    EXPECT_EQ (setlistfile::withXmlExtension (dir.getChildFile ("my.set.xml")).getFileName(), "my.set.xml");
}

TEST_F (SetlistFileFixture, WriteThenReadReproducesTheSetlist)
{
    const auto songs = richSetlist();
    const auto file = dir.getChildFile ("show.xml");

    // activeSong 2 points at the third song, which has an empty name and no markers.
    ASSERT_TRUE (setlistfile::write (*setlistfile::buildDocument (songs, 2), file));

    const auto text = file.loadFileAsString();
    // The file starts with a declaration and a blank line, uses CRLF line ends and two-space
    // indentation, and the root carries a version attribute.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<VexoraSetlist version=\"1\" activeSong=\"2\">\r\n"));
    EXPECT_TRUE (text.contains ("\r\n  <Song name=\"Ballad\">\r\n    <Marker "));

    // read gives nothing on failure, never a partial setlist.
    const auto read = setlistfile::read (file);
    ASSERT_TRUE (read.has_value());
    expectSameSetlist (songs, read->songs);
    EXPECT_EQ (read->activeSong, 2);
}

TEST_F (SetlistFileFixture, InvalidFilesAreRefused)
{
    struct Case
    {
        const char* what;
        const char* content;
    };

    // Each case must give nothing: a state document's root, the root name in another letter case,
    // broken XML, garbage, empty content and bytes that are not UTF-8.
    const Case cases[] = {
        { "a state document", "<?xml version=\"1.0\"?><TempolisState><Setlist/></TempolisState>" },
        { "root name in other case", "<vexorasetlist/>" },
        { "malformed xml", "<VexoraSetlist><Song name=\"unterminated></VexoraSetlist>" },
        { "garbage after a declaration", "<?xml version=\"1.0\"?>\n<<<" },
        { "not xml at all", "\x01\x02garbage" },
        { "empty file", "" },
        { "not UTF-8", "<VexoraSetlist><Song name=\"\xdd\xdd\xdd\"/></VexoraSetlist>" },
    };

    for (const auto& c : cases)
    {
        const auto file = dir.getChildFile ("bad.xml");
        // The same file is overwritten for each case.
        file.replaceWithData (c.content, strlen (c.content));
        EXPECT_FALSE (setlistfile::read (file).has_value()) << c.what << ": " << file.loadFileAsString();
    }

    // A missing file and a directory are refused the same way.
    EXPECT_FALSE (setlistfile::read (dir.getChildFile ("missing.xml")).has_value());
    EXPECT_FALSE (setlistfile::read (dir).has_value()) << "a folder is not a setlist";
}

TEST_F (SetlistFileFixture, ImportDefaults)
{
    const auto file = dir.getChildFile ("s.xml");

    // activeSong 99 of three clamps to 2, and a Song without a name gets "Song".
    file.replaceWithText ("<VexoraSetlist activeSong=\"99\"><Song/><Song name=\"B\"/><Song name=\"C\"/></VexoraSetlist>");
    auto read = setlistfile::read (file);
    ASSERT_TRUE (read.has_value());
    EXPECT_EQ (read->activeSong, 2);
    EXPECT_EQ (read->songs[0].name, "Song");

    // No Song children, so one song named "Song 1" is made; compare the "Song" default given to an
    // unnamed Song element.
    file.replaceWithText ("<VexoraSetlist><Other/></VexoraSetlist>");
    read = setlistfile::read (file);
    ASSERT_TRUE (read.has_value());
    ASSERT_EQ (read->songs.size(), 1u);
    EXPECT_EQ (read->songs[0].name, "Song 1");
    EXPECT_EQ (read->activeSong, 0);
}
