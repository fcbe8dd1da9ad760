#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** Longest run of digits a JSON number from outside may start with. JUCE 7's
    parser gathers a number's leading digits in a 64-bit signed integer before
    it looks for a fraction or exponent, and overflows it (undefined
    behaviour) from 19 digits on. */
inline constexpr int maxJsonNumberDigits = 18;

/** Longest run of digits an exponent may have: JUCE 7 gathers them in an int. */
inline constexpr int maxJsonExponentDigits = 9;

/** Deepest nesting of arrays and objects taken from outside. JUCE's parser
    (and the var it builds, when destroyed) goes one call deeper per level, so
    text of a few thousand levels would run the parsing thread out of stack;
    no message or document this program reads nests more than a few levels. */
inline constexpr int maxJsonDepth = 64;

/** JUCE's JSON parser for text that came from outside. Text in which a run of
    more than maxJsonNumberDigits digits (more than maxJsonExponentDigits after
    an exponent's "e") stands outside a string, or whose arrays and objects
    nest deeper than maxJsonDepth (or close more than they open), is refused
    before JUCE sees it; refused or malformed text gives a void var. The check
    itself keeps no stack per level. */
juce::var parseJson (const juce::String& text);

} // namespace vexora
