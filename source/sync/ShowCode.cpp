/*
 * Makes show codes and publisher keys from OpenSSL's random bytes, and checks, tidies and masks
 * the codes and keys that users type or see. Each maker returns an empty string when randomness
 * fails.
 */
#include "ShowCode.h"

#include <openssl/rand.h>

namespace vexora::showcode
{

bool secureRandomBytes (void* destination, size_t size)
{
    return RAND_bytes (static_cast<unsigned char*> (destination), (int) size) == 1;
}

juce::String makeShowCode()
{
    const juce::String letters (alphabet);
    const int count = letters.length();
    // Bytes at or above the largest multiple of the alphabet's size are
    // skipped, so that every letter is equally likely.
    const int limit = 256 - 256 % count;

    juce::String code;
    // With 18 letters the limit is 252. Byte 37 gives letters[1], bytes 252 to 255 are dropped,
    // and another batch of 16 bytes is drawn while the code is still short.
    while (code.length() < codeLength)
    {
        unsigned char bytes[16];
        if (! secureRandomBytes (bytes, sizeof (bytes)))
            return {};

        for (auto byte : bytes)
            if ((int) byte < limit && code.length() < codeLength)
                code << letters[(int) byte % count];
    }
    return code;
}

juce::String makePublisherKey()
{
    unsigned char bytes[keyBytes];
    if (! secureRandomBytes (bytes, sizeof (bytes)))
        return {};

    // A separator of 0 writes the hex digits with no spaces, 32 of them for 16 bytes.
    return juce::String::toHexString (bytes, (int) sizeof (bytes), 0);
}

juce::String normalise (const juce::String& typed)
{
    return typed.trim().toUpperCase().removeCharacters (" -");
}

bool isValid (const juce::String& code)
{
    // Lower-case letters fail this check, so typed codes go through normalise first.
    return code.length() >= 4 && code.length() <= 16 && code.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

juce::String maskedKey (const juce::String& key)
{
    // Keys of four characters or fewer become all stars, because showing their last four would
    // reveal the whole key.
    if (key.length() <= 4)
        return juce::String::repeatedString ("*", key.length());

    return "****" + key.getLastCharacters (4);
}

} // namespace vexora::showcode
