#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace vexora::oscwire
{

//==============================================================================
/** One argument of an OSC message: an int32 ('i'), a float32 ('f'), a string
    ('s'), or true/false ('T', 'F'). */
struct Argument
{
    char type = 'i';
    int intValue = 0;
    float floatValue = 0.0f;
    juce::String text;

    static Argument ofInt (int v) { return { 'i', v, 0.0f, {} }; }
    static Argument ofFloat (float v) { return { 'f', 0, v, {} }; }
    static Argument ofString (const juce::String& s) { return { 's', 0, 0.0f, s }; }

    bool isNumber() const noexcept { return type == 'i' || type == 'f' || type == 'T' || type == 'F'; }
    /** An int, a float rounded to the nearest int, or 1/0 for true/false. */
    int asInt() const noexcept;
    float asFloat() const noexcept;
};

/** A plain OSC 1.0 message. */
struct Message
{
    juce::String address;
    std::vector<Argument> arguments;
};

/** The messages of one datagram: a message, or every message of a bundle
    (nested bundles included, up to a small depth). Empty when the bytes are
    not well-formed OSC or use a type this reader does not take. */
std::vector<Message> decode (const void* data, size_t size);

/** The datagram of one message. */
juce::MemoryBlock encode (const Message& message);

} // namespace vexora::oscwire
