/*
 * Decodes OSC datagrams into Message values and encodes a Message back into OSC bytes. decode
 * checks the datagram's size. decodeElement then either walks a bundle's sized elements, recursing
 * up to maxBundleDepth levels, or hands the bytes to decodeMessage. decodeMessage reads the
 * address, the type tag string and each argument through a bounds-checked Reader. Any failure
 * empties the whole result, so a datagram yields all its messages or none.
 */
#include "OscWire.h"

#include "text/Utf8Text.h"

#include <cmath>
#include <cstring>

namespace vexora::oscwire
{
namespace
{
// Bundles nested deeper than this are refused, which bounds the recursion in decodeElement.
constexpr int maxBundleDepth = 4;

/** Reads the bytes of one OSC element, never past its end. */
struct Reader
{
    const unsigned char* data;
    size_t size;
    size_t pos = 0;

    bool readString (juce::String& out)
    {
        const auto* start = data + pos;
        // The search covers only the bytes left, so a string without a NUL inside the element
        // fails instead of reading past it.
        const auto* nul = static_cast<const unsigned char*> (std::memchr (start, 0, size - pos));
        if (nul == nullptr)
            return false;

        const auto length = (size_t) (nul - start);
        out = textFromUtf8 (start, length);
        // This skips the text, its NUL and the padding up to a multiple of four: a length of 2
        // gives (2 + 4) & ~3 = 4 bytes, and a length of 4 gives 8. The check fails when the
        // padding would run past the end.
        pos += (length + 4) & ~(size_t) 3;
        return pos <= size;
    }

    bool readInt32 (juce::int32& out)
    {
        if (size - pos < 4)
            return false;
        // Big-endian, as OSC stores integers; the float case reuses these four bytes.
        const auto v = ((juce::uint32) data[pos] << 24) | ((juce::uint32) data[pos + 1] << 16) | ((juce::uint32) data[pos + 2] << 8) | (juce::uint32) data[pos + 3];
        pos += 4;
        out = (juce::int32) v;
        return true;
    }
};

bool decodeMessage (Reader r, std::vector<Message>& out)
{
    Message m;
    juce::String tags;
    if (! r.readString (m.address) || ! m.address.startsWithChar ('/'))
        return false;

    // Nothing after the address means there is no type tag string, and the message is taken with
    // no arguments.
    if (r.pos >= r.size)
    {
        out.push_back (std::move (m)); // an old-style message without a type tag string
        return true;
    }

    if (! r.readString (tags) || ! tags.startsWithChar (','))
        return false;

    for (int i = 1; i < tags.length(); ++i)
    {
        Argument a;
        a.type = (char) tags[i];
        juce::int32 raw = 0;

        switch (a.type)
        {
            case 'i':
                if (! r.readInt32 (raw))
                    return false;
                a.intValue = raw;
                break;
            case 'f':
                if (! r.readInt32 (raw))
                    return false;
                // The raw bits are copied rather than converted, so the big-endian word is read as
                // an IEEE float.
                std::memcpy (&a.floatValue, &raw, sizeof (float));
                break;
            case 's':
                if (! r.readString (a.text))
                    return false;
                break;
            // True and false carry no payload bytes; the tag alone is the value.
            case 'T':
            case 'F':
                break;
            // Any other type tag fails the message, because its payload is not read and the
            // arguments after it could not be found.
            default:
                return false;
        }

        m.arguments.push_back (std::move (a));
    }

    out.push_back (std::move (m));
    return true;
}

bool decodeElement (Reader r, std::vector<Message>& out, int depth)
{
    if (r.size - r.pos >= 8 && std::memcmp (r.data + r.pos, "#bundle", 8) == 0)
    {
        if (depth >= maxBundleDepth)
            return false;

        r.pos += 16; // "#bundle\0" and the time tag
        // A bundle shorter than its 16-byte header fails here.
        if (r.pos > r.size)
            return false;

        while (r.pos < r.size)
        {
            juce::int32 elementSize = 0;
            // Each element size must be positive, a multiple of four, and fit in the bytes left;
            // for example, a size of 20 with 16 bytes left fails.
            if (! r.readInt32 (elementSize) || elementSize <= 0 || (elementSize & 3) != 0 || (size_t) elementSize > r.size - r.pos)
                return false;

            // The element gets its own Reader over exactly its bytes, so a message inside it
            // cannot read into the next element.
            if (! decodeElement ({ r.data + r.pos, (size_t) elementSize }, out, depth + 1))
                return false;
            r.pos += (size_t) elementSize;
        }
        return true;
    }

    return decodeMessage (r, out);
}

void appendString (juce::MemoryOutputStream& out, const juce::String& s)
{
    const auto bytes = s.getNumBytesAsUTF8();
    out.write (s.toRawUTF8(), bytes);
    // At least one zero is always written: 2 bytes of text get 2 padding bytes and 4 bytes get 4,
    // which keeps the NUL terminator and four-byte alignment.
    for (auto pad = 4 - (bytes % 4); pad > 0; --pad)
        out.writeByte (0);
}
} // namespace

int Argument::asInt() const noexcept
{
    switch (type)
    {
        case 'i':
            return intValue;
        case 'f':
            // Non-finite floats give 0. Other floats are clamped to plus or minus 1e9 before
            // rounding so the int cannot overflow; for example, 2.6 gives 3.
            return std::isfinite (floatValue) ? juce::roundToInt (juce::jlimit (-1.0e9f, 1.0e9f, floatValue)) : 0;
        // 'T' reads as 1; 'F', strings and any other type read as 0.
        case 'T':
            return 1;
        default:
            return 0;
    }
}

float Argument::asFloat() const noexcept
{
    // Only a float keeps its fraction; other types go through asInt, so 'T' gives 1.0.
    return type == 'f' ? floatValue : (float) asInt();
}

std::vector<Message> decode (const void* data, size_t size)
{
    std::vector<Message> out;
    // Null input, fewer than four bytes, or a size that is not a multiple of four yields no
    // messages.
    if (data == nullptr || size < 4 || (size & 3) != 0)
        return out;

    // A failure part way through also discards messages already decoded from earlier bundle
    // elements.
    if (! decodeElement ({ static_cast<const unsigned char*> (data), size }, out, 0))
        out.clear();
    return out;
}

juce::MemoryBlock encode (const Message& message)
{
    juce::MemoryOutputStream out;
    appendString (out, message.address);

    juce::String tags (",");
    for (const auto& a : message.arguments)
        tags += juce::String::charToString ((juce::juce_wchar) (juce::uint8) a.type);
    appendString (out, tags);

    // Only 'i', 'f' and 's' write payload bytes; tags such as 'T' and 'F' appear in the tag string
    // alone.
    for (const auto& a : message.arguments)
    {
        if (a.type == 'i')
            out.writeIntBigEndian (a.intValue);
        else if (a.type == 'f')
            out.writeFloatBigEndian (a.floatValue);
        else if (a.type == 's')
            appendString (out, a.text);
    }

    return out.getMemoryBlock();
}

} // namespace vexora::oscwire
