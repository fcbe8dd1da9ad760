/*
 * Unit tests for the WebSocket protocol helpers. They cover the accept value for the RFC sample
 * key, parsing of opening requests and the length headers of server frames. They also read masked
 * client frames byte by byte, refuse broken frames, and check the show-code, publisher-key,
 * claim-hash and message-type rules. clientFrame builds client frames with a fixed mask, and
 * request builds opening requests that carry the RFC sample key.
 */
#include "RelayLimits.h"
#include "WsProtocol.h"

#include <gtest/gtest.h>

using namespace vexora::cloud;

namespace
{
/** A frame as a client sends it: masked with a fixed key. */
std::string clientFrame (uint8_t firstByte, const std::string& payload, bool masked = true)
{
    std::string frame;
    frame += (char) firstByte;
    const uint8_t maskBit = masked ? 0x80 : 0x00;
    // Only the 7-bit and 16-bit length forms are written, so payloads must stay below 65536 bytes.
    if (payload.size() <= 125)
    {
        frame += (char) (maskBit | payload.size());
    }
    else
    {
        frame += (char) (maskBit | 126);
        frame += (char) (payload.size() >> 8);
        frame += (char) (payload.size() & 0xFF);
    }

    // A fixed mask keeps the bytes reproducible; when masked is false no key is written and the
    // payload is copied as is.
    const unsigned char mask[4] = { 0x37, 0xFA, 0x21, 0x3D };
    if (masked)
        frame.append (reinterpret_cast<const char*> (mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame += masked ? (char) (payload[i] ^ mask[i % 4]) : payload[i];
    return frame;
}

// The text ends with the blank line, so findRequestEnd returns its whole length; each extra header
// must end in "\r\n".
std::string request (const std::string& target, const std::string& extraHeaders)
{
    return "GET " + target + " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
}
} // namespace

TEST (CloudRelayHandshake, AcceptValueOfTheRfcSample)
{
    // This is the accept value RFC 6455 gives for its sample key.
    EXPECT_EQ (acceptValueFor ("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST (CloudRelayHandshake, ReadsCodeRoleAndHeaders)
{
    struct Case
    {
        std::string target, headers;
        std::string path, code, role, publisherKey, forwardedProto;
    };
    // The second case checks a lower-case header name, percent-encoded spaces trimmed from the
    // code and the role lower-cased. The third checks that a repeated code keeps its first value
    // and that X-Forwarded-Proto is lower-cased. The last uses a target with no query.
    const Case cases[] = {
        { "/ws?code=ABCD23&role=receiver", "", "/ws", "ABCD23", "receiver", "", "" },
        { "/ws?role=SENDER&code=%20abcd23%20", "x-vexora-publisher-key:   k3y-0123456789abcdef  \r\n", "/ws", "ABCD23", "sender", "k3y-0123456789abcdef", "" },
        { "/ws?code=ABCD23&role=sender&code=OTHER1", "X-Forwarded-Proto: HTTPS\r\n", "/ws", "ABCD23", "sender", "", "https" },
        { "/relay", "", "/relay", "", "", "", "" },
    };

    for (const auto& c : cases)
    {
        const auto text = request (c.target, c.headers);
        ASSERT_EQ (findRequestEnd (text), text.size()) << c.target;
        const auto parsed = parseUpgradeRequest (text);
        ASSERT_TRUE (parsed.has_value()) << c.target;
        EXPECT_EQ (parsed->path, c.path) << c.target;
        EXPECT_EQ (parsed->code, c.code) << c.target;
        EXPECT_EQ (parsed->role, c.role) << c.target;
        EXPECT_EQ (parsed->publisherKey, c.publisherKey) << c.target;
        EXPECT_EQ (parsed->forwardedProto, c.forwardedProto) << c.target;
        EXPECT_TRUE (parsed->upgradeWebSocket);
    }
}

TEST (CloudRelayHandshake, RefusesWhatIsNotAnUpgrade)
{
    // In turn these are a POST, a GET without Sec-WebSocket-Key, and a request line whose version
    // is not HTTP/1.x; the last check has no blank line, so the head is incomplete.
    EXPECT_FALSE (parseUpgradeRequest ("POST /ws?code=ABCD HTTP/1.1\r\nSec-WebSocket-Key: x\r\n\r\n").has_value());
    EXPECT_FALSE (parseUpgradeRequest ("GET /ws?code=ABCD HTTP/1.1\r\nHost: a\r\n\r\n").has_value());
    EXPECT_FALSE (parseUpgradeRequest ("GET /ws?code=ABCD SPDY\r\nSec-WebSocket-Key: x\r\n\r\n").has_value());
    EXPECT_EQ (findRequestEnd ("GET /ws HTTP/1.1\r\nHost: a\r\n"), std::string::npos);
}

TEST (CloudRelayFrames, ServerFramesCarryTheRightLengthHeader)
{
    // Each pair is a payload size and its expected header size, taken on both sides of the
    // switches at 126 and 65536 bytes.
    const std::pair<size_t, size_t> cases[] = { { 0, 2 }, { 125, 2 }, { 126, 4 }, { 65535, 4 }, { 65536, 10 } };
    for (const auto& [size, header] : cases)
    {
        const auto frame = encodeFrame (opText, std::string (size, 'x'));
        EXPECT_EQ (frame.size(), size + header) << size;
        EXPECT_EQ ((uint8_t) frame[0], 0x81);
    }

    const auto close = encodeCloseFrame (1002, "protocol error");
    EXPECT_EQ ((uint8_t) close[0], 0x88);
    // 1002 is 0x03EA, written high byte first after the two-byte header.
    EXPECT_EQ ((uint8_t) close[2], 0x03);
    EXPECT_EQ ((uint8_t) close[3], 0xEA);
}

TEST (CloudRelayFrames, ReadsMaskedFramesAsTheyArriveInPieces)
{
    const std::string longText (300, 'q');
    const auto bytes = clientFrame (0x81, "{\"type\":\"cue\"}") + clientFrame (0x89, "hi") + clientFrame (0x81, longText);

    const FrameReader reader (limits::maxSenderPayload);
    std::string buffer;
    std::vector<ClientFrame> frames;
    // Feeding one byte at a time sends each frame through many needMore results, and the inner
    // loop drains every complete frame after each byte. The 300-byte frame exercises the 16-bit
    // length form.
    for (char byte : bytes)
    {
        buffer += byte;
        ClientFrame frame;
        while (reader.next (buffer, frame) == FrameReader::Result::frame)
            frames.push_back (frame);
    }

    ASSERT_EQ (frames.size(), 3u);
    EXPECT_EQ (frames[0].opcode, opText);
    EXPECT_EQ (frames[0].payload, "{\"type\":\"cue\"}");
    EXPECT_EQ (frames[1].opcode, opPing);
    EXPECT_EQ (frames[1].payload, "hi");
    EXPECT_EQ (frames[2].payload, longText);
    EXPECT_TRUE (buffer.empty());
}

TEST (CloudRelayFrames, BrokenFramesAreRefused)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        uint64_t maxPayload;
    };
    // 0xC1 sets a reserved bit, 0x83 uses opcode 3, 0x09 is a ping without FIN, and the 200-byte
    // frame exceeds a limit of 100.
    const Case cases[] = {
        { "unmasked", clientFrame (0x81, "abc", false), 1024 },
        { "too long", clientFrame (0x81, std::string (200, 'a')), 100 },
        { "reserved bit", clientFrame (0xC1, "abc"), 1024 },
        { "unknown opcode", clientFrame (0x83, "abc"), 1024 },
        { "fragmented ping", clientFrame (0x09, "abc"), 1024 },
        { "ping over 125 bytes", clientFrame (0x89, std::string (126, 'p')), 1024 },
    };

    for (const auto& c : cases)
    {
        std::string buffer = c.bytes;
        ClientFrame frame;
        EXPECT_EQ (FrameReader (c.maxPayload).next (buffer, frame), FrameReader::Result::invalid) << c.what;
    }
}

TEST (CloudRelayRules, ShowCodesAndKeys)
{
    // The cases bracket the length limits: 4 and 16 characters pass, while 3 and 17 fail; lower
    // case, punctuation and spaces fail as well.
    for (const char* code : { "ABCD", "K7M4TX", "ABCDEFGHJKMNPQRS" })
        EXPECT_TRUE (isValidShowCode (code)) << code;
    for (const char* code : { "", "ABC", "abcd", "AB.CD", "AB*D", "AB>D", "ABCD EF", "ABCDEFGHJKMNPQRST" })
        EXPECT_FALSE (isValidShowCode (code)) << code;

    EXPECT_TRUE (isValidPublisherKey ("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE (isValidPublisherKey ("short"));
    EXPECT_FALSE (isValidPublisherKey ("0123456789abcdef 0123456789abcdef"));

    const auto hash = claimHash ("K7M4TX", "0123456789abcdef0123456789abcdef");
    EXPECT_EQ (hash.size(), 64u);
    EXPECT_EQ (hash, claimHash ("K7M4TX", "0123456789abcdef0123456789abcdef"));
    EXPECT_NE (hash, claimHash ("K7M4TY", "0123456789abcdef0123456789abcdef"));
    EXPECT_NE (hash, claimHash ("K7M4TX", "0123456789abcdef0123456789abcdee"));
    // No piece of the publisher key may appear in the hash.
    EXPECT_EQ (hash.find ("0123456789abcdef0123"), std::string::npos);

    EXPECT_TRUE (sameSecret (hash, hash));
    EXPECT_FALSE (sameSecret (hash, claimHash ("K7M4TY", "0123456789abcdef0123456789abcdef")));
}

TEST (CloudRelayRules, OnlyTheThreeShowMessagesAreCarried)
{
    // In the third case a second "type" sits inside a string value, but only the first counts,
    // giving "setlist". An array, a missing "type", an unterminated value and empty text all give
    // an empty result.
    const std::pair<const char*, const char*> cases[] = {
        { "{\r\n  \"type\": \"cue\",\r\n  \"ts\": 1\r\n}", "cue" },
        { "{\"type\":\"state\",\"bar\":3}", "state" },
        { "  {\"type\" :  \"setlist\", \"payload\": \"{\\\"type\\\": \\\"cue\\\"}\"}", "setlist" },
        { "{\"type\":\"hello\"}", "" },
        { "[\"type\",\"cue\"]", "" },
        { "{\"kind\":\"cue\"}", "" },
        { "{\"type\":\"cue", "" },
        { "", "" },
    };
    for (const auto& [text, type] : cases)
        EXPECT_EQ (showMessageType (text), type) << text;
}
