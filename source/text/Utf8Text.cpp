#include "Utf8Text.h"

#include <limits>

namespace vexora
{

juce::String textFromUtf8 (const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*> (data);
    const auto length = (int) std::min (size, (size_t) std::numeric_limits<int>::max());

    if (bytes == nullptr || length == 0)
        return {};

    if (juce::CharPointer_UTF8::isValidString (bytes, length))
        return juce::String::fromUTF8 (bytes, length);

    juce::MemoryOutputStream text ((size_t) length + 16);

    for (int i = 0; i < length;)
    {
        const auto lead = (juce::uint8) bytes[i];

        if (lead == 0)
            break;

        const int sequence = lead < 0x80             ? 1
                             : (lead & 0xe0) == 0xc0 ? 2
                             : (lead & 0xf0) == 0xe0 ? 3
                             : (lead & 0xf8) == 0xf0 ? 4
                                                     : 0;

        if (sequence > 0 && sequence <= length - i && juce::CharPointer_UTF8::isValidString (bytes + i, sequence))
        {
            text.write (bytes + i, (size_t) sequence);
            i += sequence;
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
