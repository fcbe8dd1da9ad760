#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** Text from bytes that arrived from outside (a request, a frame, an answer)
    and should be UTF-8. Every byte that does not start a well-formed sequence
    becomes U+FFFD; the text ends at a zero byte.

    Bytes are never put into a juce::String unchecked: JUCE keeps malformed
    UTF-8 as it is, and stepping through such a string reads past its end. */
juce::String textFromUtf8 (const void* data, size_t size);

} // namespace vexora
