#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** Text from bytes that arrived from outside (a request, a frame, an answer)
    and should be UTF-8. Every byte that does not start a well-formed sequence
    (RFC 3629: overlong forms, surrogates and values above U+10FFFF are not)
    becomes U+FFFD; the text ends at a zero byte.

    Bytes are never put into a juce::String unchecked: JUCE keeps malformed
    UTF-8 as it is; stepping through such a string reads past its end, and an
    overlong form makes its copies lose characters. */
juce::String textFromUtf8 (const void* data, size_t size);

/** Whether the bytes up to size (or a zero byte) are well-formed UTF-8 in the
    sense above. */
bool isWellFormedUtf8 (const void* data, size_t size);

} // namespace vexora
