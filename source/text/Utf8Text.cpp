/*
 * Checks UTF-8 by RFC 3629 rules and turns bytes from outside into a juce::String. sequenceLength
 * measures one sequence. The two public functions walk sequences up to size or a zero byte.
 * textFromUtf8 first checks the whole text, then either passes the bytes straight to JUCE or
 * rebuilds them, writing one U+FFFD for each bad byte.
 */
#include "Utf8Text.h"

#include <limits>

namespace vexora
{

namespace
{
/** Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms,
    no surrogates, nothing above U+10FFFF), or 0 when it is not one. */
int sequenceLength (const juce::uint8* p, int available) noexcept
{
    const auto lead = p[0];

    if (lead < 0x80)
        return 1;

    int length = 0;
    // The second byte's range is narrowed for E0 and F0 (no overlong forms), ED (no surrogates)
    // and F4 (nothing above U+10FFFF). For example, E0 80 80 is refused because 0x80 is below
    // 0xa0.
    juce::uint8 low = 0x80, high = 0xbf; // range of the second byte

    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead == 0xe0)
        length = 3, low = 0xa0;
    else if (lead == 0xed)
        length = 3, high = 0x9f;
    else if (lead >= 0xe1 && lead <= 0xef)
        length = 3;
    else if (lead == 0xf0)
        length = 4, low = 0x90;
    else if (lead == 0xf4)
        length = 4, high = 0x8f;
    else if (lead >= 0xf1 && lead <= 0xf3)
        length = 4;
    else
        return 0;

    // The length test comes first, so p[1] is never read past the end. A sequence cut short by the
    // end counts as malformed.
    if (length > available || p[1] < low || p[1] > high)
        return 0;

    for (int i = 2; i < length; ++i)
        if ((p[i] & 0xc0) != 0x80)
            return 0;

    return length;
}
} // namespace

bool isWellFormedUtf8 (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    // Only the first INT_MAX bytes are ever examined.
    const auto length = (int) std::min (size, (size_t) std::numeric_limits<int>::max());

    for (int i = 0; i < length && bytes[i] != 0;)
    {
        const auto n = sequenceLength (bytes + i, length - i);
        if (n == 0)
            return false;
        i += n;
    }

    return true;
}

juce::String textFromUtf8 (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    const auto length = (int) std::min (size, (size_t) std::numeric_limits<int>::max());

    if (bytes == nullptr)
        return {};

    // Up to a zero byte, as every juce::String ends there.
    int end = 0;
    bool wellFormed = true;

    while (end < length && bytes[end] != 0)
    {
        const auto n = sequenceLength (bytes + end, length - end);
        wellFormed = wellFormed && n > 0;
        // A bad byte moves the scan on by one, so the zero byte that ends the text is still found.
        end += juce::jmax (1, n);
    }

    if (wellFormed)
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), juce::jmin (end, length));

    juce::MemoryOutputStream text ((size_t) end + 16);

    // Each refused byte gets its own replacement: C0 80 becomes two U+FFFD, since neither byte
    // starts a valid sequence.
    for (int i = 0; i < end;)
    {
        if (const auto n = sequenceLength (bytes + i, end - i); n > 0)
        {
            text.write (bytes + i, (size_t) n);
            i += n;
        }
        else
        {
            text.write ("\xef\xbf\xbd", 3); // U+FFFD REPLACEMENT CHARACTER
            ++i;
        }
    }

    return text.toUTF8();
}

} // namespace vexora
