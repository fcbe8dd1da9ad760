/*
 * Table-driven tests fix the behaviour of CueHttpServer's static text helpers. These helpers cover
 * JSON escaping, reading one field from a JSON body, reading and URL-decoding a query argument,
 * and deciding when buffered request bytes form a whole request. Each test walks an array of input
 * and expected pairs and streams the input into the failure message, so the failing row is named.
 * A new edge case is one more row.
 */
#include "comms/CueHttpServer.h"

#include <gtest/gtest.h>

using vexora::CueHttpServer;

namespace
{
// Inputs are written as UTF-8 byte literals, so decoding them with fromUTF8 keeps the accented,
// check-mark and emoji rows as the characters they encode rather than one character per byte.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

struct TextCase
{
    const char* input;
    const char* expected;
};
} // namespace

//==============================================================================
TEST (HttpText, JsonEscapeEscapesQuotesBackslashesAndControlCharacters)
{
    const TextCase cases[] = {
        { "plain text", "plain text" },
        { "say \"hi\"", "say \\\"hi\\\"" },
        { "back\\slash", "back\\\\slash" },
        { "tab\there", "tab\\there" },
        { "line\nfeed\r", "line\\nfeed\\r" },
        { "\x01 and \x1f", "\\u0001 and \\u001f" },
        { "\x1b[0m", "\\u001b[0m" },
        { "slash / and DEL \x7f stay", "slash / and DEL \x7f stay" },
        { "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xb8", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xb8" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (CueHttpServer::jsonEscape (utf8 (c.input)), utf8 (c.expected)) << c.input;
}

TEST (HttpText, ExtractJsonFieldReadsStringsEscapesAndBareValues)
{
    struct Case
    {
        const char* json;
        const char* key;
        const char* expected;
    };

    const Case cases[] = {
        { R"({"id":"a7","role":"FOH"})", "role", "FOH" },
        { "{\"id\" :  \t\"a7\"}", "id", "a7" },
        { R"({"t":"q\"uote \/ back\\slash"})", "t", "q\"uote / back\\slash" },
        { R"({"t":"one\ntwo\rthree\tfour"})", "t", "one\ntwo\rthree\tfour" },
        { R"({"t":"\u0041"})", "t", "u0041" },
        { R"({"t":"\x\b"})", "t", "xb" },
        { "{\"t\":\"ends in a backslash\\", "t", "ends in a backslash\\" },
        { R"({"t":"never closed)", "t", "never closed" },
        { R"({"t":""})", "t", "" },
        { "{\"t\":\"caf\xc3\xa9 \xe2\x9c\x93\"}", "t", "caf\xc3\xa9 \xe2\x9c\x93" },
        { R"({"preset":true})", "preset", "true" },
        { R"({"n":12,"m":3})", "n", "12" },
        { R"({"v":null })", "v", "null" },
        { R"({"v":7)", "v", "7" },
        { "{\"v\":tr\tue}", "v", "tr" },
        { R"({"a":"first","a":"second"})", "a", "first" },
        { R"({"id":"a7"})", "name", "" },
        { R"({"id" "a7"})", "id", "" },
        { R"({"id":)", "id", "" },
        { "{\"id\": \t", "id", "" },
        { "", "id", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (CueHttpServer::extractJsonField (utf8 (c.json), c.key), utf8 (c.expected)) << c.json;
}

// extractQueryArg takes the target as a plain char pointer, while the expected value is compared
// as a decoded juce::String.
TEST (HttpText, ExtractQueryArgReturnsTheRawValueOfTheFirstExactKey)
{
    struct Case
    {
        const char* target;
        const char* name;
        const char* expected;
    };

    // The value comes back undecoded, with %3A and + kept. Only an exact key matches, so xchannel
    // is skipped for channel. A key with no = gives "", and the value runs to the next &, so a
    // later = or ? belongs to it.
    const Case cases[] = {
        { "/messages?channel=general&since=5", "since", "5" },
        { "/messages?channel=general&since=5", "channel", "general" },
        { "/messages?channel=dm%3Aa7_b1", "channel", "dm%3Aa7_b1" },
        { "/messages?channel=big+room", "channel", "big+room" },
        { "/messages?channel=&since=5", "channel", "" },
        { "/messages?a=1&a=2", "a", "1" },
        { "/messages?xchannel=1&channel=2", "channel", "2" },
        { "/messages?flag&since=3", "since", "3" },
        { "/messages?flag", "flag", "" },
        { "/messages?&since=9&", "since", "9" },
        { "/messages?a=b=c", "a", "b=c" },
        { "/messages?since=1?since=2", "since", "1?since=2" },
        { "/messages", "since", "" },
        { "/messages?channel=x", "since", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (CueHttpServer::extractQueryArg (c.target, c.name), utf8 (c.expected)) << c.target << " " << c.name;
}

TEST (HttpText, UrlDecodeTurnsPlusAndPercentEscapesIntoUtf8)
{
    // A % followed by at least two characters always consumes both, hex or not. As these rows
    // show, %zz and %00 drop out, %g1 gives byte 1, and %%41 gives byte 4 then "1". A lone % or a
    // single trailing digit stays as written. "\x04" and "1" are split literals, because "\x041"
    // would be read as one hex escape.
    const TextCase cases[] = {
        { "big+room", "big room" },
        { "dm%3Aa7_b1", "dm:a7_b1" },
        { "%41%42c", "ABc" },
        { "caf%C3%A9", "caf\xc3\xa9" },
        { "%e2%9c%93", "\xe2\x9c\x93" },
        { "caf\xc3\xa9", "caf\xc3\xa9" },
        { "100%", "100%" },
        { "%4", "%4" },
        { "a%4", "a%4" },
        { "%00x", "x" },
        { "%zzx", "x" },
        { "%g1", "\x01" },
        { "%2+", "\x02" },
        { "%%41", "\x04"
                  "1" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (CueHttpServer::urlDecode (utf8 (c.input)), utf8 (c.expected)) << c.input;
}

TEST (HttpText, RequestIsCompleteOnceTheBodyReachesContentLengthInBytes)
{
    struct Case
    {
        std::string bytes;
        bool complete;
    };

    // A request counts as complete once its head ends in a blank line and the body holds at least
    // Content-Length bytes. Extra bytes still count as complete. The header name matches in any
    // case, with or without spaces. A non-numeric length counts as no body. "Content-Length" text
    // inside the body is ignored.
    const Case cases[] = {
        { "", false },
        { "GET /state HTTP/1.1\r\nHost: x\r\n", false },
        { "GET /state HTTP/1.1\r\nHost: x\r\n\r\n", true },
        { "POST /msg HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd", false },
        { "POST /msg HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", true },
        { "POST /msg HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdef", true },
        { "POST /msg HTTP/1.1\r\ncontent-length: 42\r\n\r\nshort", false },
        { "POST /msg HTTP/1.1\r\nCONTENT-LENGTH:3\r\n\r\nabc", true },
        { "POST /msg HTTP/1.1\r\nContent-Length:   3   \r\nHost: x\r\n\r\nab", false },
        { "POST /msg HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false },
        { "POST /msg HTTP/1.1\r\nContent-Length: many\r\n\r\n", true },
        { "POST /msg HTTP/1.1\r\nHost: x\r\n\r\nContent-Length: 99", true },
        // The count is bytes: "é" is two of them.
        { "POST /msg HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xc3\xa9", true },
        { "POST /msg HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xc3\xa9", false },
        { "POST /msg HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xc3\xa9x", true },
    };

    // The bytes go in with an explicit size, so rows built as std::string can hold any byte, and
    // the body is counted exactly.
    for (const auto& c : cases)
        EXPECT_EQ (CueHttpServer::isRequestComplete (c.bytes.data(), c.bytes.size()), c.complete) << c.bytes;
}
