/*
 * Converts the plug-in state to and from the "TempolisState" XML document, and unwraps the binary
 * block a host keeps it in. buildStateDocument writes a Setlist child, an optional copy of the
 * parameters, four OSC targets, the sync settings under "Nimbrel" and the stage-control settings.
 * readStateDocument looks each child up by name ignoring case and fills only the parts it finds,
 * falling back to a legacy "Markers" list for songs. readStateBlock checks the frame and parses
 * the text with showxml::parseUtf8, giving the root that readStateDocument takes.
 */
#include "StateDocument.h"

#include "ShowXml.h"

namespace vexora
{

namespace
{
void writeTarget (juce::XmlElement& e, int index, const OscTarget& t)
{
    e.setAttribute ("index", index);
    e.setAttribute ("enabled", t.enabled ? 1 : 0);
    // Any number but 1 means OSC: the one read is kept unless the type changed.
    e.setAttribute ("type", targetTypeFromNumber (t.typeNumber) == t.type ? t.typeNumber : targetTypeNumber (t.type));
    e.setAttribute ("label", t.label);
    e.setAttribute ("ip", t.ip);
    e.setAttribute ("port", t.port);
    e.setAttribute ("address", t.address);
    e.setAttribute ("ppPass", t.ppPass);
    e.setAttribute ("ppPath", t.ppPath);
}

/** Missing attributes take the target defaults, not the previous values. */
OscTarget readTarget (const juce::XmlElement& e)
{
    // Each fallback comes from a default-constructed target, so nothing of an earlier target leaks
    // into a missing attribute.
    const OscTarget defaults;
    OscTarget t;
    t.enabled = showxml::readBool (e, "enabled", defaults.enabled);
    // The raw number is kept beside the type so writeTarget can save it back unchanged.
    t.typeNumber = showxml::readInt (e, "type", targetTypeNumber (defaults.type));
    t.type = targetTypeFromNumber (t.typeNumber);
    t.label = e.getStringAttribute ("label", defaults.label);
    t.ip = e.getStringAttribute ("ip", defaults.ip);
    t.port = showxml::readInt (e, "port", defaults.port);
    t.address = e.getStringAttribute ("address", defaults.address);
    t.ppPass = e.getStringAttribute ("ppPass", defaults.ppPass);
    t.ppPath = e.getStringAttribute ("ppPath", defaults.ppPath);
    return t;
}
} // namespace

//==============================================================================
std::unique_ptr<juce::XmlElement> buildStateDocument (const StateToSave& state)
{
    // Unlike the setlist file, the songs sit in a "Setlist" child rather than on the root.
    auto root = std::make_unique<juce::XmlElement> ("TempolisState");

    auto* setlist = root->createNewChildElement ("Setlist");
    setlist->setAttribute ("activeSong", state.activeSong);
    showxml::writeSongs (*setlist, state.songs);

    if (state.parameters != nullptr)
        root->addChildElement (new juce::XmlElement (*state.parameters));

    auto* targets = root->createNewChildElement ("OscTargets");
    // Always exactly four targets, indexed 0 to 3, which readStateDocument maps back by index.
    for (int i = 0; i < 4; ++i)
        writeTarget (*targets->createNewChildElement ("Target"), i, state.targets[(size_t) i]);

    auto* sync = root->createNewChildElement ("Nimbrel");
    // A backup is saved as 2, which versions without backups read as a slave.
    const auto mode = state.backup ? SyncMode::backup : (state.slaveMode ? SyncMode::slave : SyncMode::master);
    sync->setAttribute ("slaveMode", (int) mode);
    sync->setAttribute ("slaveMaster", state.slaveMaster);
    sync->setAttribute ("cloudHost", state.cloudHost); // ignored by older versions
    // Publishing to the cloud relay, written only once a master has used it.
    if (state.cloudShowCode.isNotEmpty())
        sync->setAttribute ("cloudShowCode", state.cloudShowCode);
    if (state.cloudKey.isNotEmpty())
        sync->setAttribute ("cloudKey", state.cloudKey);
    // Mode 1 is left out, and the reader's default of 1 restores it.
    if (state.cloudMode != 1)
        sync->setAttribute ("cloudMode", state.cloudMode);

    auto* control = root->createNewChildElement ("StageControl");
    control->setAttribute ("oscEnabled", state.stageControl.oscEnabled ? 1 : 0);
    control->setAttribute ("oscPort", state.stageControl.oscPort);
    control->setAttribute ("oscPasscode", state.stageControl.oscPasscode);
    control->setAttribute ("mdPin", state.stageControl.mdPin);

    return root;
}

LoadedState readStateDocument (const juce::XmlElement& root)
{
    LoadedState loaded;

    if (auto* setlist = showxml::findChildIgnoringCase (root, "Setlist"))
    {
        auto songs = showxml::readSongs (*setlist);
        // An empty Setlist still yields one song, so clampSongIndex gets a nonzero count.
        if (songs.empty())
            songs.push_back (Song {});

        loaded.activeSong = showxml::clampSongIndex (showxml::readInt (*setlist, "activeSong", 0), songs.size());
        // songs stays empty only when neither "Setlist" nor "Markers" exists, so the caller's
        // setlist is left as it was.
        loaded.songs = std::move (songs);
    }
    else if (auto* legacy = showxml::findChildIgnoringCase (root, "Markers"))
    {
        Song song;
        // Every child counts as a marker whatever its tag, and bars read as 0.0.
        for (auto* markerElement : legacy->getChildIterator())
            song.markers.push_back (showxml::readMarker (*markerElement, false));

        loaded.songs = std::vector<Song> { std::move (song) };
        loaded.activeSong = 0;
    }

    if (auto* parameters = showxml::findChildIgnoringCase (root, "Parameters"))
    {
        loaded.parameters = std::make_unique<juce::XmlElement> (*parameters);
        // The tag is set to "Parameters" exactly, whatever case the stored child used.
        loaded.parameters->setTagName ("Parameters");
    }

    if (auto* targets = showxml::findChildIgnoringCase (root, "OscTargets"))
    {
        for (auto* targetElement : targets->getChildIterator())
        {
            if (! targetElement->hasAttribute ("index"))
                continue;

            // A target without a usable index, or outside 0 to 3, is dropped; with two at the same
            // index the later one wins.
            const int index = showxml::readInt (*targetElement, "index", -1);
            if (index >= 0 && index < 4)
                loaded.targets[(size_t) index] = readTarget (*targetElement);
        }
    }

    if (auto* sync = showxml::findChildIgnoringCase (root, "Nimbrel"))
    {
        // The same attribute is read twice: as a boolean, so a saved 2 counts as a slave, and as a
        // number for the full mode.
        loaded.slaveMode = showxml::readBool (*sync, "slaveMode", false);
        loaded.syncMode = syncModeFromNumber (showxml::readInt (*sync, "slaveMode", 0));

        // A host that is empty or only whitespace leaves cloudHost unset.
        const auto cloudHost = sync->getStringAttribute ("cloudHost").trim();
        if (cloudHost.isNotEmpty())
            loaded.cloudHost = cloudHost;

        loaded.cloudShowCode = sync->getStringAttribute ("cloudShowCode").trim();
        loaded.cloudKey = sync->getStringAttribute ("cloudKey").trim();
        // Out-of-range modes are pulled in: 0 becomes 1 and 9 becomes 3.
        loaded.cloudMode = juce::jlimit (1, 3, showxml::readInt (*sync, "cloudMode", 1));
    }

    if (auto* control = showxml::findChildIgnoringCase (root, "StageControl"))
    {
        StageControlSettings settings;
        settings.oscEnabled = showxml::readBool (*control, "oscEnabled", false);
        const auto port = showxml::readInt (*control, "oscPort", settings.oscPort);
        // A port such as 0 or 70000 falls back to the default port rather than being kept.
        settings.oscPort = port >= 1 && port <= 65535 ? port : StageControlSettings::defaultOscPort;
        settings.oscPasscode = control->getStringAttribute ("oscPasscode");
        settings.mdPin = control->getStringAttribute ("mdPin");
        loaded.stageControl = settings;
    }

    return loaded;
}

std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356; // "VC2!"

    // Nine bytes is the eight-byte header of magic and length plus at least one byte of text.
    if (data == nullptr || sizeInBytes < 9)
        return nullptr;

    const auto* bytes = static_cast<const char*> (data);
    // Both header words are little-endian, as copyXmlToBinary frames them.
    if (juce::ByteOrder::littleEndianInt (bytes) != magic)
        return nullptr;

    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    // A stored length above the int range turns negative through this cast and is refused along
    // with zero.
    if (storedLength <= 0)
        return nullptr;

    // The text is cut to whichever is shorter, the stored length or the bytes actually present, so
    // a short block never reads past its end.
    return showxml::parseUtf8 (bytes + 8, (size_t) juce::jmin (storedLength, sizeInBytes - 8));
}

} // namespace vexora
