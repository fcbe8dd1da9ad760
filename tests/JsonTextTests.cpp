/*
 * Tests check the guards that parseJson applies before handing text to JUCE. It refuses digit runs
 * too long for JUCE's number reading, and nesting deeper than maxJsonDepth. One test shows
 * CueSyncClient dropping a message the guard refuses. Another shows jsonInt and masterNumber
 * turning parsed values into numbers only when they are numbers. Each row carries a name or its
 * text into SCOPED_TRACE, so a failing row in a loop is identified.
 */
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

    // Rows set the limits. Eighteen digits pass and nineteen fail, in an integer or before a
    // fraction, signed or not. A nine-digit exponent passes and a ten-digit one fails. Digits
    // inside double- or single-quoted strings are skipped, and an escaped quote keeps a string
    // open. Digits after a closed string count again.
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
        // parseJson signals refusal with a void var, so "parsed" is read as a non-void result, and
        // the malformed row takes the same path.
        EXPECT_EQ (! parseJson (juce::String::fromUTF8 (c.text)).isVoid(), c.parsed);
    }
}

TEST (JsonText, ASlaveIgnoresAMessageWithSuchANumber)
{
    // Only the handler is installed; the client is never connected. The test feeds messages
    // straight into dispatchMessage.
    CueSyncClient client;
    int cues = 0;
    client.onCue = [&] (const juce::String&, const juce::String&, int)
    { ++cues; };

    client.dispatchMessage (R"({"type":"cue","ts":1765000000000,"meta":{"section":"Verse","song":"A","index":1}})");
    // This message matches the first one except for a 20-digit time stamp. A count of one
    // therefore shows the refused text never reached onCue.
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

    // jsonInt truncates fractions (2.75 gives 2), clamps beyond-int values to the int limits and
    // gives 0 for anything else. masterNumber gives nothing for non-numbers, infinities and values
    // outside the range passed in. This is why 1e13 is refused against the bound of plus or minus
    // 1e12.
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
        // Each value is wrapped in "[...]" and element 0 is taken. Scalars, quoted strings, null
        // and arrays thus all go through the same parseJson call.
        const auto value = parseJson (juce::String ("[") + c.json + "]")[0];
        EXPECT_EQ (jsonInt (value), c.asInt);
        EXPECT_EQ (masterNumber (value, -1.0e12, 1.0e12), c.asNumber);
    }
}

TEST (JsonText, NestingDeeperThanTheLimitIsRefusedCountingOnlyOutsideStrings)
{
    // Arrays inside an object: depth counts the object too.
    const auto nested = [] (int depth, bool closed = true)
    {
        // nested(d) builds an object holding d - 1 arrays, so the total depth is d. With closed
        // false, only the openers are written, as for the 60,000-level row.
        return "{\"a\":" + juce::String::repeatedString ("[", depth - 1) + (closed ? juce::String::repeatedString ("]", depth - 1) + "}" : juce::String());
    };

    struct Case
    {
        const char* name;
        juce::String text;
        bool parsed;
    };

    // Depth 64, which is maxJsonDepth, passes and 65 fails, for arrays and objects alike. Brackets
    // inside strings are not counted. An escaped backslash followed by a quote does end the
    // string, so the hundred brackets after it count. Closing more than was opened fails. Five
    // thousand sibling groups never go deeper than three levels, so they pass.
    const Case cases[] = {
        { "depth 63", nested (63), true },
        { "depth 64, the limit", nested (maxJsonDepth), true },
        { "depth 65", nested (65), false },
        { "60,000 unclosed, as an attacker sends them", nested (60000, false), false },
        { "objects count as arrays do", juce::String::repeatedString ("{\"a\":", 65) + "1" + juce::String::repeatedString ("}", 65), false },
        { "objects at the limit", juce::String::repeatedString ("{\"a\":", 64) + "1" + juce::String::repeatedString ("}", 64), true },
        { "brackets inside a string do not count", "{\"a\":\"" + juce::String::repeatedString ("[{", 1000) + "\"}", true },
        { "an escaped quote does not end the string", "{\"a\":\"\\\"" + juce::String::repeatedString ("[", 1000) + "\"}", true },
        { "an escaped backslash does end it", "{\"a\":\"\\\\\"," + juce::String::repeatedString ("[", 100) + "1" + juce::String::repeatedString ("]", 100) + "}", false },
        { "inside a single-quoted string, as JUCE reads it", "['" + juce::String::repeatedString ("[", 1000) + "']", true },
        { "closing more than was opened", "[]]" + juce::String::repeatedString ("[", 100), false },
        { "many levels one after the other, never deep", juce::String::repeatedString ("[[]],", 5000).replaceSection (0, 0, "[") + "1]", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (! parseJson (c.text).isVoid(), c.parsed);
    }
}
