#include "JsonText.h"

namespace vexora
{

juce::var parseJson (const juce::String& text)
{
    bool escaped = false;
    juce::juce_wchar inString = 0; // the quote that opened the string, 0 outside one
    int digits = 0;
    int limit = maxJsonNumberDigits; // for the run of digits in progress
    juce::juce_wchar previous = 0;   // the last character outside strings
    int depth = 0;                   // arrays and objects open here, counted outside strings

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == inString)
                inString = 0;

            continue;
        }

        if (c >= '0' && c <= '9')
        {
            if (digits == 0)
            {
                const bool exponent = previous == 'e' || previous == 'E';
                limit = exponent ? maxJsonExponentDigits : maxJsonNumberDigits;
            }

            if (++digits > limit)
                return {};
        }
        else
        {
            if (c == '[' || c == '{')
            {
                if (++depth > maxJsonDepth)
                    return {};
            }
            else if ((c == ']' || c == '}') && --depth < 0)
            {
                return {};
            }

            // A sign right after the exponent's letter still leads to its digits.
            if (! ((c == '+' || c == '-') && (previous == 'e' || previous == 'E')))
                previous = c;

            // JUCE reads whatever follows a minus sign (after spaces) as the
            // number's first digit: only a digit may.
            if (c == '-' && previous == '-')
            {
                auto next = p.findEndOfWhitespace();
                if (! (*next >= '0' && *next <= '9'))
                    return {};
            }

            digits = 0;
            inString = (c == '"' || c == '\'') ? c : 0;
            continue;
        }

        previous = c;
    }

    juce::var result;
    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}

} // namespace vexora
