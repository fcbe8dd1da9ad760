// The crew server's text helpers: pure functions of text, used by the
// routing and by the chat model's documents.

#include "CueHttpServer.h"

#include "text/Utf8Text.h"

namespace vexora
{

juce::String CueHttpServer::extractJsonField (const juce::String& json, const juce::String& key)
{
    const auto quotedKey = "\"" + key + "\"";
    const auto keyPos = json.indexOf (quotedKey);
    if (keyPos < 0)
        return {};

    const auto colon = json.indexOfChar (keyPos + quotedKey.length(), ':');
    if (colon < 0)
        return {};

    auto p = json.getCharPointer() + colon + 1;
    while (*p == ' ' || *p == '\t')
        ++p;

    if (p.isEmpty())
        return {};

    juce::String result;

    if (*p == '"')
    {
        ++p;
        const auto start = p;
        juce::MemoryOutputStream out;

        // Fast path: no escapes before the closing quote.
        while (! p.isEmpty() && *p != '"' && *p != '\\')
            ++p;

        if (p.isEmpty() || *p == '"')
            return juce::String (start, p);

        out << juce::String (start, p);

        while (! p.isEmpty())
        {
            const auto c = p.getAndAdvance();

            if (c == '"')
                break;

            if (c != '\\')
            {
                out.appendUTF8Char (c);
                continue;
            }

            if (p.isEmpty())
            {
                out << "\\"; // a backslash as the last character stays
                break;
            }

            const auto escaped = p.getAndAdvance();
            switch (escaped)
            {
                case 'n':
                    out << "\n";
                    break;
                case 'r':
                    out << "\r";
                    break;
                case 't':
                    out << "\t";
                    break;
                default:
                    out.appendUTF8Char (escaped); // \" \/ \\ and any other: the character itself
                    break;
            }
        }

        return out.toUTF8();
    }

    const auto start = p;
    while (! p.isEmpty() && *p != '\t' && *p != '\n' && *p != '\r' && *p != ' ' && *p != ',' && *p != '}')
        ++p;

    return juce::String (start, p);
}

juce::String CueHttpServer::extractQueryArg (const juce::String& target, const juce::String& name)
{
    const auto question = target.indexOfChar ('?');
    if (question < 0)
        return {};

    auto piece = target.getCharPointer() + question + 1;

    for (;;)
    {
        auto pieceEnd = piece;
        while (! pieceEnd.isEmpty() && *pieceEnd != '&')
            ++pieceEnd;

        auto equals = piece;
        while (equals != pieceEnd && *equals != '=')
            ++equals;

        if (equals != pieceEnd && juce::String (piece, equals) == name)
            return juce::String (equals + 1, pieceEnd);

        if (pieceEnd.isEmpty())
            return {};

        piece = pieceEnd + 1;
    }
}

juce::String CueHttpServer::urlDecode (const juce::String& text)
{
    juce::MemoryOutputStream bytes;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (c == '+')
        {
            bytes.writeByte (' ');
        }
        else if (c == '%' && ! p.isEmpty() && ! (p + 1).isEmpty())
        {
            int value = 0;
            for (int i = 0; i < 2; ++i)
            {
                const auto digit = juce::CharacterFunctions::getHexDigitValue (p.getAndAdvance());
                if (digit >= 0)
                    value = value * 16 + digit;
            }

            if (value != 0)
                bytes.writeByte ((char) value);
        }
        else
        {
            bytes.appendUTF8Char (c);
        }
    }

    // Escapes can spell any bytes, well-formed UTF-8 or not.
    return textFromUtf8 (bytes.getData(), bytes.getDataSize());
}

juce::String CueHttpServer::jsonEscape (const juce::String& text)
{
    auto needsEscape = [] (juce::juce_wchar c)
    { return c < 32 || c == '"' || c == '\\'; };

    auto p = text.getCharPointer();
    while (! p.isEmpty() && ! needsEscape (*p))
        ++p;

    if (p.isEmpty())
        return text;

    juce::MemoryOutputStream out ((size_t) text.getNumBytesAsUTF8() + 16);
    out << juce::String (text.getCharPointer(), p);

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '\t':
                out << "\\t";
                break;
            case '\n':
                out << "\\n";
                break;
            case '\r':
                out << "\\r";
                break;
            case '"':
                out << "\\\"";
                break;
            case '\\':
                out << "\\\\";
                break;
            default:
                if (c < 32)
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out.appendUTF8Char (c);
                break;
        }
    }

    return out.toUTF8();
}

} // namespace vexora
