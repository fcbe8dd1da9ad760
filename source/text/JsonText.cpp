#include "JsonText.h"

namespace vexora
{

juce::var parseJson (const juce::String& text)
{
    bool inString = false, escaped = false;
    int digits = 0;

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
            if (++digits > maxJsonNumberDigits)
                return {};

            continue;
        }

        digits = 0;
        inString = c == '"';
    }

    juce::var result;
    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}

} // namespace vexora
