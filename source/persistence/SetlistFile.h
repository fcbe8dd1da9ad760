#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace vexora::setlistfile
{

/** The file an export writes: the chosen file with the extension "xml". */
juce::File withXmlExtension (const juce::File& chosen);

/** The "VexoraSetlist" document. */
std::unique_ptr<juce::XmlElement> buildDocument (const std::vector<Song>& songs, int activeSong);

/** Writes the document in JUCE's default XML text format, replacing the file. */
bool write (const juce::XmlElement& document, const juce::File& file);

struct Setlist
{
    std::vector<Song> songs; ///< never empty: a file without songs gives "Song 1"
    int activeSong = 0;      ///< clamped to the songs read
};

/** The setlist in a file, or nothing when it cannot be read, does not parse,
    or its root is not exactly "VexoraSetlist". */
std::optional<Setlist> read (const juce::File& file);

} // namespace vexora::setlistfile
