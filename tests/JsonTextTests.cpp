#include "sync/CueSyncClient.h"
#include "sync/MasterSetlist.h"
#include "text/JsonText.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vexora;

TEST (JsonText, NumbersJuceCannotReadSafelyAreRefusedBeforeParsing)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool parsed;
    };

    const Case cases[] = {
        { "18 digits", R"({"ts":123456789012345678})", true },
        { "19 digits (overflows JUCE's 64-bit gathering)", R"({"ts":2222222222222222222})", false },
        { "19 digits before a fraction", R"({"bpm":1234567890123456789.5})", false },
        { "negative, 19 digits", R"([-1234567890123456789])", false },
        { "a long run of digits inside a string", R"({"name":"12345678901234567890123"})", true },
        { "an escaped quote does not end the string", R"({"name":"a\"12345678901234567890123"})", true },
        { "digits after a string that ended", R"({"a":"x","b":12345678901234567890})", false },
        { "a master's time stamp and tempo", R"({"ts":1765000000000,"bpm":128.123456789012345})", true },
        { "an exponent of 9 digits", R"([2e-100000000])", true },
        { "an exponent of 10 digits (overflows JUCE's int)", R"([2e2222222222])", false },
        { "a signed exponent of 10 digits", R"([1.5E+2222222222])", false },
        { "a minus sign before something that is not a digit", "[-\xef\xbf\xbd"
                                                               "1111111111111111]",
          false },
        { "a minus sign, spaces, digits", "[- 12]", true },
        { "digits inside a single-quoted string", R"(['12345678901234567890123'])", true },
        { "malformed", R"({"a":)", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (! parseJson (juce::String::fromUTF8 (c.text)).isVoid(), c.parsed);
    }
}

TEST (JsonText, ASlaveIgnoresAMessageWithSuchANumber)
{
    CueSyncClient client;
    int cues = 0;
    client.onCue = [&] (const juce::String&, const juce::String&, int)
    { ++cues; };

    client.dispatchMessage (R"({"type":"cue","ts":1765000000000,"meta":{"section":"Verse","song":"A","index":1}})");
    client.dispatchMessage (R"({"type":"cue","ts":22222222222222222222,"meta":{"section":"Verse","song":"A","index":1}})");

    EXPECT_EQ (cues, 1);
}

TEST (JsonText, ValuesAreReadAsNumbersOnlyWhenTheyAreNumbers)
{
    struct Case
    {
        const char* json;
        int asInt;
        std::optional<double> asNumber; // within +-1e12
    };

    const Case cases[] = {
        { "7", 7, 7.0 },
        { "2.75", 2, 2.75 },
        { "-3000000000", std::numeric_limits<int>::min(), -3.0e9 },
        { "1e400", 0, std::nullopt }, // JUCE reads it as infinity
        { "1e13", std::numeric_limits<int>::max(), std::nullopt },
        { "0", 0, 0.0 },
        { "true", 0, std::nullopt },
        { "false", 0, std::nullopt },
        { "\"2\"", 0, std::nullopt }, // a string is not a number
        { "\"2e6666666666\"", 0, std::nullopt },
        { "null", 0, std::nullopt },
        { "[1]", 0, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto value = parseJson (juce::String ("[") + c.json + "]")[0];
        EXPECT_EQ (jsonInt (value), c.asInt);
        EXPECT_EQ (masterNumber (value, -1.0e12, 1.0e12), c.asNumber);
    }
}
