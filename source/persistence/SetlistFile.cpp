/*
 * Saves and loads a setlist as an XML document rooted at "VexoraSetlist", holding a version, the
 * active song index and the songs written by the shared showxml helpers. Reading goes through
 * showxml's guarded UTF-8 parser, so a refused or wrongly rooted file yields nothing, while an
 * accepted one always holds at least one song and an active index inside the list.
 */
#include "SetlistFile.h"

#include "ShowXml.h"

namespace vexora::setlistfile
{

juce::File withXmlExtension (const juce::File& chosen)
{
    // A file that already has the extension is returned unchanged; "show.txt" becomes "show.xml".
    return chosen.hasFileExtension ("xml") ? chosen : chosen.withFileExtension ("xml");
}

std::unique_ptr<juce::XmlElement> buildDocument (const std::vector<Song>& songs, int activeSong)
{
    auto root = std::make_unique<juce::XmlElement> ("VexoraSetlist");
    root->setAttribute ("version", "1");
    root->setAttribute ("activeSong", activeSong);
    showxml::writeSongs (*root, songs);
    return root;
}

bool write (const juce::XmlElement& document, const juce::File& file)
{
    return document.writeTo (file, juce::XmlElement::TextFormat());
}

std::optional<Setlist> read (const juce::File& file)
{
    if (! file.existsAsFile())
        return std::nullopt;

    // A malformed file, or one that is not UTF-8, is refused whole.
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return std::nullopt;

    auto root = showxml::parseUtf8 (bytes.getData(), bytes.getSize());
    if (root == nullptr || root->getTagName() != "VexoraSetlist")
        return std::nullopt;

    Setlist setlist;
    setlist.songs = showxml::readSongs (*root);

    // The fallback song means clampSongIndex below never sees zero songs, so the stored index
    // always names a real song.
    if (setlist.songs.empty())
    {
        Song empty;
        empty.name = "Song 1";
        setlist.songs.push_back (std::move (empty));
    }

    // With three songs, activeSong="7" reads as 2 and "-1" as 0; a missing attribute gives 0.
    setlist.activeSong = showxml::clampSongIndex (showxml::readInt (*root, "activeSong", 0), setlist.songs.size());
    return setlist;
}

} // namespace vexora::setlistfile
