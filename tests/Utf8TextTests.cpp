/*
 * Checks that textFromUtf8 turns any byte sequence into well-formed text by replacing malformed
 * bytes while keeping the valid ones, and that the URL decoder, the WebSocket frame reader and the
 * crew HTTP server all pass on only well-formed text. wellFormed re-encodes a juce::String as
 * UTF-8 and runs isWellFormedUtf8 over it, and textOf feeds raw bytes to textFromUtf8. The server
 * test posts malformed bytes over a real socket and parses the JSON it gets back.
 */
#include "HttpTestClient.h"
#include "TestHelpers.h"
#include "comms/CommsModel.h"
#include "comms/CueHttpServer.h"
#include "sync/WebSocket.h"
#include "text/Utf8Text.h"

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
bool wellFormed (const juce::String& text)
{
    return isWellFormedUtf8 (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String textOf (const std::string& bytes)
{
    return textFromUtf8 (bytes.data(), bytes.size());
}

// The bytes that each rejected input byte becomes in the expected outputs.
const std::string replacement = "\xef\xbf\xbd";
} // namespace

//==============================================================================
TEST (Utf8Text, MalformedBytesBecomeReplacementCharactersAndTheRestIsKept)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string expected;
    };

    // The expected strings show one replacement for each rejected byte rather than one per
    // sequence: the two-byte cut sequence after "ab" gives two replacements. A zero byte ends the
    // text, so anything after it is dropped.
    const Case cases[] = {
        { "ASCII", "plain", "plain" },
        { "two, three and four byte sequences", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xb8", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xb8" },
        { "a lead byte promising more than follows", "t\xff\xb0\x10", "t" + replacement + replacement + "\x10" },
        { "a cut sequence at the end", "ab\xe2\x9c", "ab" + replacement + replacement },
        { "a lone continuation byte", "a\x80z", "a" + replacement + "z" },
        { "Latin-1 text", "Caf\xe9 Cr\xe8me", "Caf" + replacement + " Cr" + replacement + "me" },
        { "an overlong form (JUCE reads it as '8' and its copies then drop a character)", "a\xc0\xb8h\\", "a" + replacement + replacement + "h\\" },
        { "an overlong three-byte form", "\xe0\x80\xaf", replacement + replacement + replacement },
        { "a UTF-16 surrogate", "\xed\xa0\x80", replacement + replacement + replacement },
        { "above U+10FFFF", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement },
        { "the highest and the last before the surrogates", "\xf4\x8f\xbf\xbf \xed\x9f\xbf", "\xf4\x8f\xbf\xbf \xed\x9f\xbf" },
        { "a zero byte ends the text", std::string ("ab\0\xff", 4), "ab" },
        { "nothing", "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto text = textOf (c.bytes);
        // Each result must be well-formed and also match the expected bytes exactly.
        EXPECT_TRUE (wellFormed (text));
        EXPECT_EQ (text.toStdString(), c.expected);
    }
}

TEST (Utf8Text, EveryDoorForOutsideBytesHandsOnWellFormedText)
{
    // The same bytes as the lead-byte case, reused for each entry point below.
    const std::string bad = "\xff\xb0\x10";

    // The crew server's query decoding and request reading.
    EXPECT_TRUE (wellFormed (CueHttpServer::urlDecode ("%ff%b0%10")));
    // A percent-decoded byte that is not valid UTF-8 on its own becomes a single replacement
    // between the kept characters.
    EXPECT_EQ (CueHttpServer::urlDecode ("x%e9y").toStdString(), "x" + replacement + "y");

    // A text frame from a master.
    const std::string frame = "\x81\x03" + bad;
    size_t at = 0;
    // Feeds the frame from memory and returns false once fewer than n bytes remain, just as a
    // closed connection would.
    const auto decoded = websocket::readFrame ([&] (void* destination, size_t n)
                                               {
        if (frame.size() - at < n)
            return false;
        std::memcpy (destination, frame.data() + at, n);
        at += n;
        return true; });
    ASSERT_EQ (decoded.kind, websocket::Frame::Kind::text);
    EXPECT_TRUE (wellFormed (decoded.text));
}

TEST (Utf8Text, APhonePostingMalformedBytesGetsWellFormedJsonBack)
{
    CommsModel model;
    // Port 0 binds to any free port, so the test waits until the bound port is known before
    // connecting.
    CueHttpServer server (model, {}, 0);
    server.startThread();
    ASSERT_TRUE (test::waitUntil ([&]
                                  { return server.getBoundPort() > 0; }));

    // Both the name and the text carry malformed bytes, sent raw in the request body.
    const std::string body = "{\"fromId\":\"p1\",\"role\":\"FOH\",\"name\":\"N\xe9\",\"channel\":\"general\",\"text\":\"t\xff\xb0\x10\"}";
    const auto posted = test::sendRequest (server.getBoundPort(),
                                           "POST /msg HTTP/1.1\r\nContent-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ (test::HttpAnswer (posted).statusLine(), "HTTP/1.0 200 OK");

    // The second target puts malformed bytes in the query itself; both answers must still be
    // well-formed UTF-8 and parse as a JSON object.
    for (const auto* target : { "/messages?channel=general", "/messages?channel=%ff%b0" })
    {
        SCOPED_TRACE (target);
        const test::HttpAnswer answer (test::sendRequest (server.getBoundPort(), std::string ("GET ") + target + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ (answer.statusLine(), "HTTP/1.0 200 OK");
        EXPECT_TRUE (isWellFormedUtf8 (answer.body.c_str(), answer.body.size())) << answer.body;
        EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (answer.body.c_str(), (int) answer.body.size())).isObject()) << answer.body;
    }

    const test::HttpAnswer messages (test::sendRequest (server.getBoundPort(), "GET /messages?channel=general HTTP/1.1\r\n\r\n"));
    EXPECT_NE (messages.body.find ("t" + replacement + replacement + "\\u0010"), std::string::npos) << messages.body;
}
