/*
 * Holds the attribute readers, number formatting and song and marker conversion shared by the
 * setlist file and the plug-in state, plus the guarded parser both load through. parseUtf8 runs
 * its checks in a fixed order: UTF-8 validity over the raw bytes, a cut at the first zero byte,
 * the byte-order mark, an int-sized limit, the processing-instruction scan and the nesting check,
 * and only then hands the text to JUCE's parser. writeSongs and writeMarker produce the tags and
 * attributes that readSongs and readMarker look for.
 */
#include "ShowXml.h"

#include "text/Utf8Text.h"
#include "text/XmlText.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vexora::showxml
{

int readInt (const juce::XmlElement& e, const juce::Identifier& name, int defaultValue)
{
    if (! e.hasAttribute (name.toString()))
        return defaultValue;

    auto text = e.getStringAttribute (name).toRawUTF8();
    const char* p = text;
    bool negative = false;

    // A lone sign with no digits after it reads as 0.
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');

    juce::int64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + (*p - '0');
        // Past INT_MAX the value is pinned at INT_MAX + 1, so any run of digits fits in int64;
        // negated, that is exactly INT_MIN, so "-99999999999" reads as INT_MIN and "99999999999"
        // clamps to INT_MAX.
        if (value > (juce::int64) std::numeric_limits<int>::max())
            value = (juce::int64) std::numeric_limits<int>::max() + 1; // keeps reading without overflowing
    }

    value = negative ? -value : value;
    return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(), (juce::int64) std::numeric_limits<int>::max(), value);
}

bool readBool (const juce::XmlElement& e, const juce::Identifier& name, bool defaultValue)
{
    // The default enters readInt as 1 or 0 and so comes back unchanged when the attribute is
    // missing; "2" and "-1" both read as true.
    return readInt (e, name, defaultValue ? 1 : 0) != 0;
}

double readDouble (const juce::XmlElement& e, const juce::Identifier& name, double defaultValue)
{
    // Doubles use JUCE's own parsing, not the integer rules of readInt.
    return e.getDoubleAttribute (name, defaultValue);
}

juce::String formatDouble (double value)
{
    char buffer[64] = {};
    // The zeroed buffer keeps its last byte back from to_chars, and the length comes from
    // result.ptr, so the string holds exactly the characters written.
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer) - 1, value);
    return juce::String (buffer, (size_t) (result.ptr - buffer));
}

juce::String formatFloat (float value)
{
    char buffer[64] = {};
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer) - 1, value);
    return juce::String (buffer, (size_t) (result.ptr - buffer));
}

//==============================================================================
void writeMarker (juce::XmlElement& e, const CueMarker& m)
{
    e.setAttribute ("name", m.name);
    e.setAttribute ("bars", formatDouble (m.bars));
    e.setAttribute ("position", formatDouble (m.position));
    e.setAttribute ("bpm", formatDouble (m.bpm));
    e.setAttribute ("timeSig", m.timeSig);
    // Written as 1 or 0, which readBool reads back as the same boolean.
    e.setAttribute ("countIn", m.countIn ? 1 : 0);
    e.setAttribute ("slOsc0", m.showLink.osc[0]);
    e.setAttribute ("slOsc1", m.showLink.osc[1]);
    e.setAttribute ("slOsc2", m.showLink.osc[2]);
    e.setAttribute ("slOsc3", m.showLink.osc[3]);
    e.setAttribute ("slMidiEn", m.showLink.midiEnabled ? 1 : 0);
    e.setAttribute ("slMidiCh", m.showLink.midiChannel);
    e.setAttribute ("slMidiPg", m.showLink.midiProgram);
    e.setAttribute ("slAutoDur", m.showLink.autoDur);
    e.setAttribute ("slPickup", formatFloat (m.showLink.pickup));
}

CueMarker readMarker (const juce::XmlElement& e, bool readBars)
{
    CueMarker m;
    m.name = e.getStringAttribute ("name", {});
    // With readBars false a "bars" attribute is ignored even when present.
    m.bars = readBars ? readDouble (e, "bars", 0.0) : 0.0;
    m.position = readDouble (e, "position", 0.0);
    m.bpm = readDouble (e, "bpm", 120.0);
    m.timeSig = readInt (e, "timeSig", 4);
    m.countIn = readBool (e, "countIn", true);

    // Built once, so the loop makes no new identifiers on each marker read.
    static const juce::Identifier oscNames[] = { "slOsc0", "slOsc1", "slOsc2", "slOsc3" };
    for (size_t k = 0; k < 4; ++k)
        m.showLink.osc[k] = readInt (e, oscNames[k], -1);

    m.showLink.midiEnabled = readBool (e, "slMidiEn", false);
    m.showLink.midiChannel = readInt (e, "slMidiCh", 1);
    m.showLink.midiProgram = readInt (e, "slMidiPg", 0);
    m.showLink.autoDur = e.getStringAttribute ("slAutoDur", {});
    // Read as a double and narrowed, the same path formatFloat's text is meant to survive.
    m.showLink.pickup = (float) readDouble (e, "slPickup", 0.0);
    return m;
}

void writeSongs (juce::XmlElement& parent, const std::vector<Song>& songs)
{
    for (const auto& song : songs)
    {
        // New children go after any the parent already has; the parent owns them.
        auto* songElement = parent.createNewChildElement ("Song");
        songElement->setAttribute ("name", song.name);

        for (const auto& marker : song.markers)
            writeMarker (*songElement->createNewChildElement ("Marker"), marker);
    }
}

std::vector<Song> readSongs (const juce::XmlElement& parent)
{
    std::vector<Song> songs;

    // Exact names: JUCE's own tag-name lookups ignore case.
    for (auto* songElement : parent.getChildIterator())
    {
        // Tags that differ only in case, such as "song", are skipped.
        if (songElement->getTagName() != "Song")
            continue;

        Song song;
        song.name = songElement->getStringAttribute ("name", "Song");

        // Children with other tags are ignored; a song with no markers is still kept.
        for (auto* markerElement : songElement->getChildIterator())
            if (markerElement->getTagName() == "Marker")
                song.markers.push_back (readMarker (*markerElement));

        songs.push_back (std::move (song));
    }

    return songs;
}

juce::XmlElement* findChildIgnoringCase (const juce::XmlElement& parent, const juce::String& name)
{
    // The first match in document order wins; later children with the same name are never seen.
    for (auto* child : parent.getChildIterator())
        if (child->getTagName().equalsIgnoreCase (name))
            return child;

    return nullptr;
}

bool isValidUtf8 (const void* bytes, size_t size)
{
    const auto* p = static_cast<const unsigned char*> (bytes);
    const auto* end = p + size;

    // Checking stops at a zero byte, the same place parseUtf8 cuts the text, so bytes after it are
    // not examined.
    while (p < end && *p != 0)
    {
        const unsigned char c = *p;
        int extra = 0;
        juce::uint32 value = 0;

        if (c < 0x80)
        {
            ++p;
            continue;
        }

        // Bytes 0x80 to 0xbf, and 0xf8 and above, match none of these lead patterns and are
        // refused below.
        if ((c & 0xe0) == 0xc0)
        {
            extra = 1;
            value = c & 0x1fu;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            extra = 2;
            value = c & 0x0fu;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            extra = 3;
            value = c & 0x07u;
        }
        else
        {
            return false;
        }

        // The count includes the lead byte, so a three-byte lead with only two bytes left to the
        // end is refused.
        if (end - p <= extra)
            return false;

        for (int i = 1; i <= extra; ++i)
        {
            // A zero byte inside a sequence also fails here, as it is not a continuation byte.
            if ((p[i] & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (p[i] & 0x3fu);
        }

        // Overlong forms, surrogates and values beyond Unicode.
        static constexpr juce::uint32 smallest[] = { 0, 0x80, 0x800, 0x10000 };
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 gives the surrogate
        // 0xd800; F4 90 80 80 gives 0x110000.
        if (value < smallest[extra] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
            return false;

        p += extra + 1;
    }

    return true;
}

bool hasStrayProcessingInstruction (std::string_view text)
{
    // The declaration may open the document; no saved show holds any other
    // "<?". JUCE's parser loops forever on one followed by text inside an
    // element, so such text is refused before it gets there.
    auto from = text.find_first_not_of (" \t\r\n");
    // Whitespace may come before the declaration; the text from "<?xml" is matched exactly.
    if (from != std::string_view::npos && text.substr (from, 5) == "<?xml")
    {
        const auto declarationEnd = text.find ("?>", from);
        // A declaration that is never closed counts as stray.
        if (declarationEnd == std::string_view::npos)
            return true;
        from = declarationEnd + 2;
    }
    else
    {
        from = 0;
    }

    // Any later "<?" counts, wherever it sits in the text.
    return text.find ("<?", from) != std::string_view::npos;
}

std::unique_ptr<juce::XmlElement> parseUtf8 (const void* bytes, size_t size)
{
    // The raw bytes are checked before the byte-order mark is skipped; the mark is itself valid
    // UTF-8.
    if (bytes == nullptr || ! isValidUtf8 (bytes, size))
        return nullptr;

    auto* text = static_cast<const char*> (bytes);
    // The text runs to the first zero byte, or to size when there is none.
    auto length = (size_t) (std::find (text, text + size, '\0') - text);

    if (length >= 3 && (unsigned char) text[0] == 0xef && (unsigned char) text[1] == 0xbb && (unsigned char) text[2] == 0xbf)
    {
        text += 3; // a byte-order mark
        length -= 3;
    }

    // Text whose length exceeds the int range is refused before conversion.
    if (length > (size_t) std::numeric_limits<int>::max() || hasStrayProcessingInstruction ({ text, length }))
        return nullptr;

    // Nesting deep enough to exhaust the parsing thread's stack is refused first.
    const auto xml = textFromUtf8 (text, length);
    if (! isAcceptableXmlText (xml))
        return nullptr;

    return juce::parseXML (xml);
}

int clampSongIndex (int index, size_t numSongs)
{
    // Zero songs give 0, which no list can index; the callers shown add a song before calling.
    if (numSongs == 0)
        return 0;

    // With four songs, 10 becomes 3 and -3 becomes 0.
    return juce::jlimit (0, (int) numSongs - 1, index);
}

} // namespace vexora::showxml
