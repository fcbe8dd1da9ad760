#include "JsonText.h"

namespace vexora
{

juce::var parseJson (const juce::String& text)
{
    bool inString = false, escaped = false;
    int digits = 0;
    int limit = maxJsonNumberDigits; // for the run of digits in progress
    juce::juce_wchar previous = 0;   // the last character outside strings

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;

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
            // A sign right after the exponent's letter still leads to its digits.
            if (! ((c == '+' || c == '-') && (previous == 'e' || previous == 'E')))
                previous = c;

            digits = 0;
            inString = c == '"';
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
