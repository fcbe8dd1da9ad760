/*
 * Tests how TempolisAudioProcessor saves and restores its plugin state, and how it exports,
 * imports and renders setlist files. buildShow fills a processor with three songs, live markers,
 * two changed targets, slave sync and two parameters. The round-trip test saves that processor
 * with getStateInformation, checks the binary framing and the XML text, loads the block into a
 * fresh processor and compares everything field by field. Other tests feed malformed blocks that
 * must change nothing and hand-written documents whose missing values take defaults, and they
 * check that loading clears sounding voices and runtime marker flags. The SetlistFileProcessor
 * fixture gives each test its own temporary folder.
 */
#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
// Every field gets a value other than its default, so a save that drops or rounds a field shows up
// in expectSameMarkers. For bars 8 the position is 16.123456789.
CueMarker persistentMarker (const char* name, double bars)
{
    CueMarker m;
    m.name = juce::String::fromUTF8 (name);
    m.bars = bars;
    m.position = bars * 2.0 + 0.123456789;
    m.bpm = 97.25;
    m.timeSig = 3;
    m.countIn = false;
    m.showLink.osc = { 4, -1, 0, 17 };
    m.showLink.midiEnabled = true;
    m.showLink.midiChannel = 9;
    m.showLink.midiProgram = 42;
    m.showLink.autoDur = "4,4,8";
    m.showLink.pickup = 1.5f;
    return m;
}

void expectSameMarkers (const std::vector<CueMarker>& a, const std::vector<CueMarker>& b)
{
    // Values are compared exactly, doubles included. The ASSERT on the sizes returns only from
    // this helper, so the calling test keeps running.
    ASSERT_EQ (a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (a[i].name, b[i].name);
        EXPECT_EQ (a[i].bars, b[i].bars);
        EXPECT_EQ (a[i].position, b[i].position);
        EXPECT_EQ (a[i].bpm, b[i].bpm);
        EXPECT_EQ (a[i].timeSig, b[i].timeSig);
        EXPECT_EQ (a[i].countIn, b[i].countIn);
        EXPECT_EQ (a[i].showLink, b[i].showLink);
    }
}

/** A rich show: three songs, the middle one active, every field set. */
void buildShow (TempolisAudioProcessor& p)
{
    std::vector<Song> songs (3);
    // The name mixes non-ASCII bytes, an ampersand and double quotes, which exercises XML escaping
    // and UTF-8 on save and load.
    songs[0].name = juce::String::fromUTF8 ("Op\xc3\xa9ner & \"Friends\"");
    songs[0].markers = { persistentMarker ("Intro", 0.0), persistentMarker ("Verse", 8.0) };
    songs[1].name = "Ballad";
    songs[2].name = "Closer";
    songs[2].markers = { persistentMarker ("Outro", 64.0) };
    // The second argument makes the middle song active. setMarkers then sets the markers that
    // markersOf reads, which are compared separately from the songs' own lists.
    p.getSession().replaceSetlist (songs, 1);
    setMarkers (p, { persistentMarker ("Chorus", 16.0), persistentMarker ("Bridge <2>", 32.5) });

    auto lyrics = p.getShowLinks().getTarget (1);
    lyrics.enabled = true;
    lyrics.type = TargetType::proPresenter;
    lyrics.label = "Lyrics";
    lyrics.ip = "127.0.0.1";
    lyrics.port = 1; // nothing listens: the ping on load just fails
    // A space and a double quote in the password must survive attribute escaping.
    lyrics.ppPass = "pa ss\"word";
    lyrics.ppPath = "";
    p.getShowLinks().setTarget (1, lyrics);

    auto mixer = p.getShowLinks().getTarget (3);
    mixer.address = "/cue/%d/go";
    mixer.port = 53535;
    p.getShowLinks().setTarget (3, mixer);
    p.getSync().setSlave (true);

    // leadBeats is set through convertTo0to1, so its real value is 2. cueVolume is set as a
    // normalised 0.35 and is later compared with a tolerance.
    p.getParameters().getParameter ("leadBeats")->setValueNotifyingHost (p.getParameters().getParameter ("leadBeats")->convertTo0to1 (2.0f));
    p.getParameters().getParameter ("cueVolume")->setValueNotifyingHost (0.35f);
}

juce::MemoryBlock stateOf (TempolisAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}
} // namespace

//==============================================================================
TEST (PluginState, RoundTripRestoresTheWholeShow)
{
    TempolisAudioProcessor saved (isolatedOptions());
    buildShow (saved);
    saved.getSync().getClient().setCloudHost ("relay.example.test");
    saved.getSync().getClient().connectToMaster ("127.0.0.9");
    const auto block = stateOf (saved);

    // The framing: magic, length of the XML text, one-line document, zero byte.
    ASSERT_GT (block.getSize(), 9u);
    const auto* bytes = static_cast<const char*> (block.getData());
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    const auto text = juce::String::fromUTF8 (bytes + 8, (int) block.getSize() - 9);
    // The XML declaration and the root element are separated by a space, and the whole document is
    // on one line.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <TempolisState>")) << text.substring (0, 80);
    EXPECT_FALSE (text.containsChar ('\n'));
    // The sync element records slave mode, the master with port 8766 appended, and the cloud host.
    EXPECT_TRUE (text.contains ("<Nimbrel slaveMode=\"1\" slaveMaster=\"127.0.0.9:8766\" cloudHost=\"relay.example.test\"/>")) << text;

    TempolisAudioProcessor loaded (isolatedOptions());
    loaded.setStateInformation (block.getData(), (int) block.getSize());

    ASSERT_EQ (songsOf (loaded).size(), 3u);
    EXPECT_EQ (loaded.getSession().getActiveSongIndex(), 1);
    for (size_t s = 0; s < 3; ++s)
    {
        EXPECT_EQ (songsOf (loaded)[s].name, songsOf (saved)[s].name);
        expectSameMarkers (songsOf (loaded)[s].markers, songsOf (saved)[s].markers);
    }
    expectSameMarkers (markersOf (loaded), markersOf (saved));

    EXPECT_FLOAT_EQ (loaded.getSession().getLeadBeats(), 2.0f);
    // The cueVolume parameter comes back as a cue gain within 0.006 of 0.35.
    EXPECT_NEAR (loaded.getSession().getCueGain(), 0.35f, 0.006f);
    EXPECT_TRUE (loaded.getSync().isSlave());
    EXPECT_EQ (loaded.getSync().getClient().getCloudHost(), "relay.example.test");
    // The saved master address is not restored: the text is empty after loading.
    EXPECT_EQ (loaded.getSync().getClient().getMasterText(), "") << "the master address is not restored";

    for (size_t i = 0; i < 4; ++i)
    {
        const auto a = saved.getShowLinks().getTarget ((int) i);
        const auto b = loaded.getShowLinks().getTarget ((int) i);
        EXPECT_EQ (a.enabled, b.enabled);
        EXPECT_EQ (a.type, b.type);
        EXPECT_EQ (a.label, b.label);
        EXPECT_EQ (a.ip, b.ip);
        EXPECT_EQ (a.port, b.port);
        EXPECT_EQ (a.address, b.address);
        EXPECT_EQ (a.ppPass, b.ppPass);
        EXPECT_EQ (a.ppPath, b.ppPath);
    }

    // Runtime fields are rebuilt or reset, never restored.
    for (const auto& m : markersOf (loaded))
    {
        // cueReady and cueFired are runtime flags and are false after a load. The session is ready
        // and has no last cue index.
        EXPECT_FALSE (m.cueReady);
        EXPECT_FALSE (m.cueFired);
    }
    EXPECT_TRUE (loaded.getSession().isReady());
    EXPECT_EQ (loaded.getSession().signals().lastCueIndex.load(), -1);
}

TEST (PluginState, BadBlocksChangeNothing)
{
    TempolisAudioProcessor p (isolatedOptions());
    buildShow (p);
    p.getSync().setSlave (false);
    const auto good = stateOf (p);
    // Changed after the good block was taken, so any block that did load would overwrite
    // "Untouched".
    songsOf (p)[0].name = "Untouched";

    auto withLength = [&] (juce::uint32 length)
    {
        // Copies the good block and overwrites bytes 4 to 7, the length field.
        juce::MemoryBlock b (good);
        b.copyFrom (&length, 4, 4);
        return b;
    };

    juce::MemoryBlock wrongMagic (good);
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    juce::MemoryBlock notXml;
    {
        juce::MemoryOutputStream out (notXml, false);
        out.writeInt (0x21324356);
        out.writeInt (5);
        out.write ("<<<<<", 5);
        out.writeByte (0);
    }

    juce::MemoryBlock notUtf8;
    {
        const std::string xml = "<TempolisState><Setlist><Song name=\"\xdd\xdd\xdd\xdd\"/></Setlist></TempolisState>";
        juce::MemoryOutputStream out (notUtf8, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) xml.size());
        out.write (xml.data(), xml.size());
        out.writeByte (0);
    }

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
        int size;
    };

    // Each case passes a pointer and a size. "exactly 8 bytes" is a header with no text, and
    // "empty" passes a size of 0.
    const Case cases[] = {
        { "exactly 8 bytes", good, 8 },
        { "empty", good, 0 },
        { "wrong magic", wrongMagic, (int) wrongMagic.getSize() },
        { "zero length", withLength (0), (int) good.getSize() },
        { "negative length", withLength (0x80000000u), (int) good.getSize() },
        { "not XML", notXml, (int) notXml.getSize() },
        { "not UTF-8", notUtf8, (int) notUtf8.getSize() },
    };

    for (const auto& c : cases)
    {
        // After every case, the first song's name, the song count and the sync mode must be
        // unchanged.
        p.setStateInformation (c.block.getData(), c.size);
        EXPECT_EQ (songsOf (p)[0].name, "Untouched") << c.what;
        EXPECT_EQ (songsOf (p).size(), 3u) << c.what;
        EXPECT_FALSE (p.getSync().isSlave()) << c.what;
    }

    // A null pointer with a nonzero size is ignored as well.
    p.setStateInformation (nullptr, 100);
    EXPECT_EQ (songsOf (p)[0].name, "Untouched");
}

TEST (PluginState, LoadingStopsVoicesAndClampsTheActiveSong)
{
    TempolisAudioProcessor p (isolatedOptions());
    setMarkers (p, { readyMarker ("A", 1.0, 480) });
    voicesOf (p).push_back ({ 0, 10 });
    markersOf (p)[0].cueFired = true;
    markersOf (p)[0].sectionPassed = true;

    // activeSong 99 with only three songs is clamped to the last index, 2. Marker X gives only its
    // name and bars, so bpm and countIn take 120 and true.
    const char* document = R"(<TempolisState><Setlist activeSong="99"><Song name="1"/><Song name="2"/><Song name="3"><Marker name="X" bars="4"/></Song></Setlist></TempolisState>)";
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (document), block);
    p.setStateInformation (block.getData(), (int) block.getSize());

    // The voice pushed before the load is gone, and the live markers are now the active song's
    // markers.
    EXPECT_TRUE (voicesOf (p).empty());
    EXPECT_EQ (p.getSession().getActiveSongIndex(), 2);
    ASSERT_EQ (markersOf (p).size(), 1u);
    EXPECT_EQ (markersOf (p)[0].name, "X");
    EXPECT_EQ (markersOf (p)[0].bpm, 120.0);
    EXPECT_TRUE (markersOf (p)[0].countIn);

    // A document without a setlist keeps the show but still resets the pass.
    markersOf (p)[0].cueFired = true;
    // copyXmlToBinary overwrites block. This document has a sync element but no setlist.
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML ("<TempolisState><Nimbrel slaveMode=\"1\"/></TempolisState>"), block);
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (songsOf (p).size(), 3u);
    EXPECT_FALSE (markersOf (p)[0].cueFired);
    EXPECT_TRUE (p.getSync().isSlave());
}

TEST (PluginState, SyncModeSurvivesSaveAndLoadBackupIncluded)
{
    // Each mode is saved and loaded. isSlave is true for backup as well as for slave, and the
    // backup rig is enabled only for backup.
    for (const auto mode : { SyncMode::backup, SyncMode::slave, SyncMode::master })
    {
        SCOPED_TRACE ((int) mode);
        TempolisAudioProcessor saved (isolatedOptions());
        saved.getSync().setSyncMode (mode);

        juce::MemoryBlock block;
        saved.getStateInformation (block);

        // Every other mode first, so that loading has to change it.
        TempolisAudioProcessor loaded (isolatedOptions());
        // The loader starts in a different mode (master when backup is saved, backup otherwise),
        // so a load that ignored the mode would fail.
        loaded.getSync().setSyncMode (mode == SyncMode::backup ? SyncMode::master : SyncMode::backup);
        loaded.setStateInformation (block.getData(), (int) block.getSize());

        EXPECT_EQ (loaded.getSync().getSyncMode(), mode);
        EXPECT_EQ (loaded.getSync().isSlave(), mode != SyncMode::master);
        EXPECT_EQ (loaded.getSync().getBackupRig().isEnabled(), mode == SyncMode::backup);
    }
}

TEST (PluginState, EnabledProPresenterTargetIsPingedOnLoad)
{
    juce::StreamingSocket listener;
    // Port 0 lets the system pick a free port. The document points an enabled target of type 1 at
    // that port.
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    const auto document = "<TempolisState><OscTargets><Target index=\"2\" enabled=\"1\" type=\"1\" ip=\"127.0.0.1\" port=\""
                          + juce::String (listener.getBoundPort()) + "\" ppPath=\"\"/></OscTargets></TempolisState>";
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (document), block);

    TempolisAudioProcessor p (isolatedOptions());
    p.setStateInformation (block.getData(), (int) block.getSize());

    // Loading alone must open a connection to the target. At most 255 bytes of the first request
    // are read, so the buffer stays zero-terminated.
    ASSERT_EQ (listener.waitUntilReady (true, 5000), 1) << "the link connects to ping";
    std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
    ASSERT_NE (client, nullptr);
    ASSERT_EQ (client->waitUntilReady (true, 3000), 1);
    char request[256] = {};
    client->read (request, (int) sizeof (request) - 1, false);
    EXPECT_TRUE (juce::String (request).startsWith ("GET /v1/playlists HTTP/1.1\r\n")) << request;
    // The document sets no label, so the label takes its default.
    EXPECT_EQ (p.getShowLinks().getTarget (2).label, "Custom") << "missing attributes take the defaults";
}

//==============================================================================
struct SetlistFileProcessor : public ::testing::Test
{
    juce::TemporaryFile folderName;
    juce::File dir;
    TempolisAudioProcessor processor { isolatedOptions() };

    SetlistFileProcessor()
    {
        // Only the temporary file's name is used: it is created as a directory here and deleted
        // with its contents in the destructor.
        dir = folderName.getFile();
        dir.createDirectory();
    }

    ~SetlistFileProcessor() override { dir.deleteRecursively(); }
};

TEST_F (SetlistFileProcessor, ExportThenImportReproducesTheSetlist)
{
    buildShow (processor);

    // Exporting to set.txt writes set.xml instead, and the status line names set.xml.
    const auto exported = processor.exportSetlist (dir.getChildFile ("set.txt"));
    EXPECT_EQ (exported, (StatusLine { "OK Setlist exported: set.xml", 0xff00c9a7 }));
    ASSERT_TRUE (dir.getChildFile ("set.xml").existsAsFile());

    TempolisAudioProcessor other (isolatedOptions());
    // The importing processor gets a changed target and a changed cue volume first, so the test
    // can show that import leaves both alone.
    auto screens = other.getShowLinks().getTarget (0);
    screens.ip = "10.9.9.9";
    other.getShowLinks().setTarget (0, screens);
    other.getParameters().getParameter ("cueVolume")->setValueNotifyingHost (0.1f);
    const auto imported = other.importSetlist (dir.getChildFile ("set.xml"));
    EXPECT_EQ (imported, (StatusLine { "OK Setlist imported: set.xml", 0xff00c9a7 }));

    ASSERT_EQ (songsOf (other).size(), 3u);
    EXPECT_EQ (other.getSession().getActiveSongIndex(), 1);
    for (size_t s = 0; s < 3; ++s)
        expectSameMarkers (songsOf (other)[s].markers, songsOf (processor)[s].markers);
    expectSameMarkers (markersOf (other), markersOf (processor));
    EXPECT_EQ (other.getShowLinks().getTarget (0).ip, "10.9.9.9") << "targets are not part of a setlist";
    EXPECT_NEAR (other.getSession().getCueGain(), 0.1f, 0.006f) << "nor are the parameters";
}

TEST_F (SetlistFileProcessor, InvalidFilesAreRefusedWithoutChangingTheShow)
{
    buildShow (processor);
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    const auto stateFile = dir.getChildFile ("state.xml");
    // A full plugin state saved as XML text is not a setlist file. It is refused, like a missing
    // file, with the same status line, and the show is not changed.
    stateFile.replaceWithText (juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize())->toString());

    const auto refused = StatusLine { juce::String::fromUTF8 ("FAIL Import failed \xe2\x80\x94 invalid setlist file"), 0xffff4444 };
    EXPECT_EQ (processor.importSetlist (stateFile), refused);
    EXPECT_EQ (processor.importSetlist (dir.getChildFile ("missing.xml")), refused);
    EXPECT_EQ (songsOf (processor).size(), 3u);
    EXPECT_EQ (markersOf (processor).size(), 2u);

    // Exporting into a folder that does not exist fails.
    EXPECT_EQ (processor.exportSetlist (dir.getChildFile ("no/such/folder/set.xml")),
               (StatusLine { "FAIL Export failed", 0xffff4444 }));
}

TEST_F (SetlistFileProcessor, ImportStopsSoundingVoices)
{
    setMarkers (processor, { readyMarker ("A", 1.0, 48000) });
    voicesOf (processor).push_back ({ 0, 100 });

    const auto file = dir.getChildFile ("s.xml");
    // A setlist document without songs imports as a single song named "Song 1" with no markers.
    file.replaceWithText ("<VexoraSetlist version=\"1\" activeSong=\"0\"/>");
    processor.importSetlist (file);

    EXPECT_TRUE (voicesOf (processor).empty());
    ASSERT_EQ (songsOf (processor).size(), 1u);
    EXPECT_EQ (songsOf (processor)[0].name, "Song 1");
    EXPECT_TRUE (markersOf (processor).empty());
    EXPECT_TRUE (processor.getSession().isReady());
}

TEST_F (SetlistFileProcessor, StemRenderFromTheProcessor)
{
    // With no cues, rendering returns an error text instead of a file.
    const auto none = processor.renderCueStem (dir);
    EXPECT_EQ (none.error, juce::String::fromUTF8 ("No cues to export \xe2\x80\x94 add cues first."));

    auto m = readyMarker ("A", 10.0, 4800, 0.5f);
    m.countIn = false;
    setMarkers (processor, { m, readyMarker ("B", 20.0, 0) });
    // Marker B is marked not ready after setMarkers. Rendering still succeeds, and it also brings
    // the first song's stored marker list up to both markers.
    markersOf (processor)[1].cueReady = false;

    const auto rendered = processor.renderCueStem (dir);
    ASSERT_TRUE (rendered.wasOk()) << rendered.error;
    EXPECT_TRUE (rendered.file.getFileName().startsWith ("Vexora_CueStem_"));
    EXPECT_EQ (rendered.file.getParentDirectory(), dir);
    EXPECT_EQ (songsOf (processor)[0].markers.size(), 2u) << "the setlist's copy is brought up to date";

    // stemReadyText gives the cue count and the tempo with one decimal place.
    EXPECT_EQ (TempolisAudioProcessor::stemReadyText (2, 120.0), juce::String::fromUTF8 ("2 cue(s) @ 120.0 BPM \xe2\x80\x94 drop at Bar 1"));
}
