#include "XmlText.h"

#include <cstring>

namespace vexora
{

namespace
{
using Pointer = juce::String::CharPointerType;

/** A character of an element or attribute name, as JUCE's parser takes it. */
bool isNameChar (juce::juce_wchar c) noexcept
{
    if (c < 160)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':'
               || c == '.';

    return juce::CharacterFunctions::isLetterOrDigit (c);
}

bool startsWith (Pointer p, const char* text) noexcept
{
    return juce::CharacterFunctions::compareUpTo (p, juce::CharPointer_ASCII (text), (int) std::strlen (text)) == 0;
}

/** Moves p past the next `end` after it; false (p at the end) when there is none. */
bool skipPast (Pointer& p, const char* end) noexcept
{
    const auto at = p.indexOf (juce::CharPointer_ASCII (end));
    if (at < 0)
    {
        p = p.findTerminatingNull();
        return false;
    }

    p += at + (int) std::strlen (end);
    return true;
}

/** Skips white space, comments and processing instructions, as JUCE does
    between the parts of a tag. */
void skipSpace (Pointer& p) noexcept
{
    for (;;)
    {
        p = p.findEndOfWhitespace();

        if (startsWith (p, "<!--"))
        {
            p += 4;
            if (! skipPast (p, "-->"))
                return;
        }
        else if (startsWith (p, "<?"))
        {
            p += 2;
            if (! skipPast (p, "?>"))
                return;
        }
        else
        {
            return;
        }
    }
}

void skipName (Pointer& p) noexcept
{
    while (isNameChar (*p))
        ++p;
}

/** An entity JUCE reads to its ";" without looking further: a named one of
    the five, or a character number of at most 12 decimal or 8 hex digits.
    p stands on the "&". */
bool isSimpleEntity (Pointer p) noexcept
{
    ++p;

    for (const auto* name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
        if (p.compareIgnoreCaseUpTo (juce::CharPointer_ASCII (name), (int) std::strlen (name)) == 0)
            return true;

    if (*p != '#')
        return false;

    ++p;
    const bool hex = *p == 'x' || *p == 'X';
    if (hex)
        ++p;

    int digits = 0;
    for (; *p != ';'; ++p)
    {
        const bool digit = hex ? juce::CharacterFunctions::getHexDigitValue (*p) >= 0 : (*p >= '0' && *p <= '9');
        if (! digit || ++digits > (hex ? 8 : 12))
            return false;
    }

    return digits > 0;
}
} // namespace

bool isAcceptableXmlText (const juce::String& text)
{
    // Every "&" first: with only simple entities, JUCE reads each attribute
    // value to its closing quote and each text to the next "<".
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p == '&' && ! isSimpleEntity (p))
            return false;

    if (text.containsIgnoreCase ("<!DOCTYPE"))
        return false;

    // Follows JUCE's reading of tags. Where JUCE would stop an element early
    // (a malformed tag) this goes on counting: it may count more levels than
    // JUCE reaches, never fewer.
    int depth = 0;
    auto p = text.getCharPointer();

    for (;;)
    {
        // Text between tags.
        while (! p.isEmpty() && *p != '<')
            ++p;

        if (p.isEmpty())
            return true;

        struct Skipped
        {
            const char* opening;
            const char* closing;
        };

        bool skipped = false;
        for (const auto& s : { Skipped { "<!--", "-->" }, Skipped { "<?", "?>" }, Skipped { "<![CDATA[", "]]>" } })
        {
            if (startsWith (p, s.opening))
            {
                p += (int) std::strlen (s.opening);
                if (! skipPast (p, s.closing))
                    return true;
                skipped = true;
                break;
            }
        }

        if (skipped)
            continue;

        if (startsWith (p, "</"))
        {
            depth = juce::jmax (0, depth - 1);
            if (! skipPast (p, ">"))
                return true;
            continue;
        }

        // An element: its name (JUCE allows space after the "<"), then attributes.
        ++p;
        skipSpace (p);
        skipName (p);

        for (;;)
        {
            skipSpace (p);

            if (startsWith (p, "/>"))
            {
                p += 2;
                break;
            }

            if (*p == '>')
            {
                ++p;
                if (++depth > maxXmlDepth)
                    return false;
                break;
            }

            if (! isNameChar (*p))
                break; // JUCE ends the element here, without children

            skipName (p);
            skipSpace (p);

            if (*p != '=')
            {
                if (! p.isEmpty())
                    ++p; // JUCE takes the character it expected to be "=" and ends the element
                break;
            }

            ++p;
            skipSpace (p);

            const auto quote = *p;
            if (quote != '"' && quote != '\'')
                break;

            ++p;
            while (! p.isEmpty() && *p != quote)
                ++p;

            if (p.isEmpty())
                return true;
            ++p;
        }
    }
}

} // namespace vexora
