#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** Deepest nesting of elements taken from outside. JUCE's XML parser goes one
    call deeper per level, so a file of some ten thousand levels would run the
    reading thread out of stack; a saved show nests four levels. */
inline constexpr int maxXmlDepth = 64;

/**
    Whether XML text from outside (a host's saved state, a setlist file) may be
    handed to JUCE's parser: its elements nest at most maxXmlDepth deep, as
    JUCE would read them, it has no document type declaration (whose entities
    can expand into more elements), and every "&" starts an entity JUCE reads
    within a few characters (&amp; &lt; &gt; &quot; &apos; or a character
    number), as every file this program writes does. Counts without keeping
    any stack per level.
*/
bool isAcceptableXmlText (const juce::String& text);

} // namespace vexora
