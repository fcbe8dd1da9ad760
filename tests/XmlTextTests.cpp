/*
 * Checks the guard isAcceptableXmlText and that the setlist reader and the plug-in state-block
 * reader refuse over-deep XML rather than parsing it. setlistNested builds a one-song setlist
 * whose marker wraps a chosen number of extra nested elements, so depths are given relative to
 * maxXmlDepth.
 */
#include "persistence/SetlistFile.h"
#include "persistence/StateDocument.h"
#include "text/XmlText.h"

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
juce::String repeated (const char* text, int times)
{
    return juce::String::repeatedString (text, times);
}

/** A setlist of one song whose marker holds `extra` levels of unknown elements. */
juce::String setlistNested (int extra, const char* open = "<x>", const char* close = "</x>")
{
    // The opening tags are all repeated before the closing ones, so extra nested pairs give a
    // depth of extra + 3, all properly closed.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VexoraSetlist version=\"1\" activeSong=\"0\"><Song name=\"A\"><Marker name=\"Verse\">"
           + repeated (open, extra) + repeated (close, extra) + "</Marker></Song></VexoraSetlist>";
}
} // namespace

TEST (XmlText, NestingIsCountedAsJuceReadsTagsAndRefusedBeyondTheLimit)
{
    struct Case
    {
        const char* name;
        juce::String text;
        bool accepted;
    };

    // The setlist, its song and its marker are three levels.
    const Case cases[] = {
        { "64 levels", setlistNested (maxXmlDepth - 3), true },
        { "65 levels", setlistNested (maxXmlDepth - 2), false },
        { "100,000 unclosed elements", "<VexoraSetlist>" + repeated ("<a>", 100000), false },
        { "empty elements do not nest", "<VexoraSetlist>" + repeated ("<a/>", 10000) + "</VexoraSetlist>", true },
        { "elements one after the other do not nest", "<VexoraSetlist>" + repeated ("<a></a>", 10000) + "</VexoraSetlist>", true },
        { "a \"/>\" inside an attribute value does not close", "<r>" + repeated ("<a v=\"/>\">", 100), false },
        { "a \">\" inside an attribute value does not open", "<r>" + repeated ("<a v='>>>>'/>", 100) + "</r>", true },
        { "a stray quote ends the tag where JUCE ends it", "<r>" + repeated ("<a \"><b>", 100), false },
        { "an attribute without a value ends the tag", "<r>" + repeated ("<a v><b>", 100), false },
        { "tags in a comment do not count", "<r><!--" + repeated ("<a>", 1000) + "--></r>", true },
        { "tags in CDATA do not count", "<r><![CDATA[" + repeated ("<a>", 1000) + "]]></r>", true },
        { "space after the \"<\" still opens", "<r>" + repeated ("< a>", 100), false },
        { "a document type is refused", "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"<a>&e;</a>\">]><r>&e;</r>", false },
        { "an unknown entity is refused", "<r v=\"&e;\"/>", false },
        { "an entity without its \";\" is refused", "<r v=\"&amp\"/>", false },
        { "the entities JUCE writes are taken", "<r v=\"&amp;&lt;&gt;&quot;&apos;&#233;&#xE9;\">&amp;&#10;</r>", true },
    };

    // Depth comes only from opening tags that are not self-closing. Quoted attribute values hide
    // both < and >, and comments and CDATA hide tags entirely. Document types, unknown entities
    // and entities missing their semicolon are refused outright.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (isAcceptableXmlText (c.text), c.accepted);
    }
}

TEST (XmlText, DeepSetlistFilesAndStateBlocksAreRefusedWithoutHarm)
{
    // One temporary file is reused; each case overwrites its text.
    juce::TemporaryFile file ("xml");

    // The reader's own check: a setlist at the limit reads, one level more does not.
    for (const auto& [extra, reads] : { std::pair { maxXmlDepth - 3, true }, std::pair { maxXmlDepth - 2, false }, std::pair { 200000, false } })
    {
        SCOPED_TRACE (extra);
        ASSERT_TRUE (file.getFile().replaceWithText (setlistNested (extra)));
        const auto setlist = setlistfile::read (file.getFile());
        // An empty optional means the file was refused, and a depth far past the limit (200000) is
        // refused in the same way.
        ASSERT_EQ (setlist.has_value(), reads);
        if (reads)
        {
            // Reaching the marker's name shows that an accepted file was read all the way through.
            EXPECT_EQ (setlist->songs.front().markers.front().name, "Verse");
        }
    }

    // A host's state block of 200,000 levels (as a damaged or crafted session holds it).
    const auto block = [] (const juce::String& xml)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356); // "VC2!"
        // After the magic number come the UTF-8 byte count, the text itself and a terminating zero
        // byte.
        out.writeInt ((int) xml.getNumBytesAsUTF8());
        out << xml;
        out.writeByte (0);
        return out.getMemoryBlock();
    };

    const juce::String head ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><TempolisState><Setlist>");
    const auto shallow = block (head + "<Song name=\"A\"/></Setlist></TempolisState>");
    const auto deep = block (head + repeated ("<a>", 200000));
    // The shallow block reads to a state object, while the deep one yields nullptr.
    EXPECT_NE (readStateBlock (shallow.getData(), (int) shallow.getSize()), nullptr);
    EXPECT_EQ (readStateBlock (deep.getData(), (int) deep.getSize()), nullptr);
}
