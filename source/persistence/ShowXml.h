#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <string_view>
#include <vector>

namespace vexora::showxml
{

/** Attribute readers with the load rules of saved shows:
    - integers: the decimal number at the start of the value (optional sign),
      ignoring anything after it; no number reads as 0;
    - booleans: integers, anything but 0 is true;
    - doubles: decimal numbers.
    A missing attribute gives the default. */
int readInt (const juce::XmlElement& e, const juce::Identifier& name, int defaultValue);
bool readBool (const juce::XmlElement& e, const juce::Identifier& name, bool defaultValue);
double readDouble (const juce::XmlElement& e, const juce::Identifier& name, double defaultValue);

/** The shortest decimal text that reads back as exactly the same double. */
juce::String formatDouble (double value);

/** The shortest decimal text that reads back (as a double, then a float) as the same float. */
juce::String formatFloat (float value);

/** Writes a marker's persistent fields as attributes, in their saved order. */
void writeMarker (juce::XmlElement& markerElement, const CueMarker& marker);

/** A marker built from the defaults and the attributes found. Legacy markers
    carry no bars and always read 0.0. */
CueMarker readMarker (const juce::XmlElement& markerElement, bool readBars = true);

/** Appends one "Song" child per song, each with its "Marker" children. */
void writeSongs (juce::XmlElement& parent, const std::vector<Song>& songs);

/** The "Song" children (exact name) of parent, each with its "Marker"
    children (exact name). A song without a name is called "Song". */
std::vector<Song> readSongs (const juce::XmlElement& parent);

/** The first child whose tag equals name, ignoring case. */
juce::XmlElement* findChildIgnoringCase (const juce::XmlElement& parent, const juce::String& name);

/** Parses UTF-8 XML text, refusing what JUCE's parser cannot take safely:
    bytes that are not valid UTF-8 (it reads past the end of such text) and
    stray processing instructions (it can loop on them). Reading stops at a
    zero byte; a leading byte-order mark is skipped. */
std::unique_ptr<juce::XmlElement> parseUtf8 (const void* bytes, size_t size);

/** Whether text holds a processing instruction other than an opening XML
    declaration (which JUCE's parser can loop on forever). */
bool hasStrayProcessingInstruction (std::string_view text);

/** Whether the bytes up to size (or the first zero byte) are valid UTF-8. */
bool isValidUtf8 (const void* bytes, size_t size);

/** Clamps a stored active-song index to the songs that exist. */
int clampSongIndex (int index, size_t numSongs);

} // namespace vexora::showxml
