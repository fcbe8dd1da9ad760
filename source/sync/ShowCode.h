#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** Show codes and publisher keys for following a master through the cloud
    relay. A show code is what people read aloud to each other; the key is
    the master's secret that makes the code its own. */
namespace showcode
{
/** Letters and digits that cannot be mistaken for one another when read,
    written or heard: no 0/O/Q/D, 1/I/L/7, 2/Z, 5/S, 8/B, 6/G, U/V. */
inline constexpr const char* alphabet = "ACEFHJKMNPRTWXY349";

/** Characters in a new show code. */
inline constexpr int codeLength = 6;

/** Bytes of randomness in a publisher key (written as twice as many hex digits). */
inline constexpr int keyBytes = 16;

/** Fills the buffer from the system's cryptographic random source; false
    when it could not (the caller must not use the bytes then). */
bool secureRandomBytes (void* destination, size_t size);

/** A new show code from the alphabet above, or "" when no secure randomness
    was available. */
juce::String makeShowCode();

/** A new publisher key: keyBytes random bytes as lower-case hex, or "" when
    no secure randomness was available. */
juce::String makePublisherKey();

/** What a typed show code becomes: trimmed, upper case, spaces and dashes removed. */
juce::String normalise (const juce::String& typed);

/** True for 4 to 16 letters and digits (codes typed by hand need not come
    from the alphabet). */
bool isValid (const juce::String& code);

/** A key as it may be shown: its last four characters only. */
juce::String maskedKey (const juce::String& key);
} // namespace showcode

} // namespace vexora
