/*
 * Checks the WebSocket pieces the relay and its clients use: the SHA-1 digest behind the handshake
 * accept value, parsing of the client key header, the exact handshake texts, the encoding of
 * server text frames and client pongs, and the frame decoder and client frame scanner. Wire bytes
 * are built by hand with WireBuilder or maskedClientFrame and fed to readFrame through a
 * ReadExactly callback over memory. The decoded texts are then compared with what each case
 * expects. decodeAll calls readFrame until it reports the end kind, so a cut-short or closed
 * stream simply ends the list of texts.
 */
#include "sync/LocalRelay.h"
#include "sync/WebSocket.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>

namespace vexora
{
// Declared here only: the relay keeps its hash private and exposes this seam
// for known-answer checks.
std::array<juce::uint8, 20> sha1DigestForTests (const void* data, size_t size);
} // namespace vexora

using namespace vexora;
using namespace vexora::websocket;

namespace
{
// Hex digits with nothing between bytes, because a group size of 0 inserts no spaces; this matches
// how the expected digests are written.
std::string hex (const std::array<juce::uint8, 20>& digest)
{
    return juce::String::toHexString (digest.data(), (int) digest.size(), 0).toStdString();
}

std::vector<juce::uint8> bytesOf (const juce::MemoryBlock& block)
{
    auto* p = static_cast<const juce::uint8*> (block.getData());
    // Copies the block into a vector so frames can be indexed, sliced and compared with the
    // expected header vectors.
    return { p, p + block.getSize() };
}

//==============================================================================
/** Frames laid out byte by byte as a server would put them on the wire. */
struct WireBuilder
{
    // Appends one frame: the first byte as given (FIN, RSV and opcode bits), then the length.
    // Lengths up to 125 go inline, 126 is followed by a 16-bit big-endian length up to 65535, and
    // anything longer uses 127 and a 64-bit big-endian length. With masked set only the mask bit
    // is raised: no masking key is written and the payload stays plain, which the decoder's
    // mask-bit case depends on.
    WireBuilder& frame (juce::uint8 first, const std::string& payload, bool masked = false)
    {
        bytes.push_back (first);
        const auto n = payload.size();
        const juce::uint8 mask = masked ? 0x80 : 0x00;

        if (n <= 125)
        {
            bytes.push_back ((juce::uint8) (mask | n));
        }
        else if (n <= 65535)
        {
            bytes.push_back ((juce::uint8) (mask | 126));
            // High byte then low byte, so a 300-byte payload gives 126, 0x01, 0x2c.
            bytes.push_back ((juce::uint8) (n >> 8));
            bytes.push_back ((juce::uint8) n);
        }
        else
        {
            bytes.push_back ((juce::uint8) (mask | 127));
            // Eight bytes, most significant first, so 70000 gives 0, 0, 0, 0, 0, 0x01, 0x11, 0x70.
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes.push_back ((juce::uint8) ((juce::uint64) n >> shift));
        }

        bytes.insert (bytes.end(), payload.begin(), payload.end());
        return *this;
    }

    // Appends bytes verbatim, for hand-made or deliberately truncated headers.
    WireBuilder& raw (std::initializer_list<juce::uint8> b)
    {
        bytes.insert (bytes.end(), b);
        return *this;
    }

    std::vector<juce::uint8> bytes;
};

/** Decodes frames from memory until the connection ends; texts delivered, in order. */
std::vector<std::string> decodeAll (const std::vector<juce::uint8>& wire, int* framesSeen = nullptr)
{
    size_t pos = 0;
    // Hands readFrame exactly n bytes or none. When fewer than n remain it moves pos to the end
    // and fails, so every later read fails too and decoding stops at a cut-short frame. pos never
    // passes wire.size(), so the subtraction cannot wrap.
    const ReadExactly reader = [&] (void* dest, size_t n)
    {
        if (wire.size() - pos < n)
        {
            pos = wire.size();
            return false;
        }
        std::memcpy (dest, wire.data() + pos, n);
        pos += n;
        return true;
    };

    std::vector<std::string> texts;
    int frames = 0;

    // Every frame that is not the end kind is counted, whatever its kind, but only text frames add
    // to the list; pings, pongs and binary frames show up only in the frame count.
    for (;;)
    {
        const auto frame = readFrame (reader);
        if (frame.kind == Frame::Kind::end)
            break;

        ++frames;
        if (frame.kind == Frame::Kind::text)
            texts.push_back (frame.text.toStdString());
    }

    // The count is optional and is written only when a pointer is given.
    if (framesSeen != nullptr)
        *framesSeen = frames;

    return texts;
}
} // namespace

//==============================================================================
TEST (Sha1, MatchesPublishedVectors)
{
    struct Case
    {
        std::string message;
        std::string digest;
    };

    // Each case pairs a message with its expected digest; the million-byte run drives the hash
    // through many 64-byte blocks.
    const Case cases[] = {
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string (1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };

    // The failure message names the size rather than printing the message, which for the last case
    // is a million characters.
    for (const auto& c : cases)
        EXPECT_EQ (hex (sha1DigestForTests (c.message.data(), c.message.size())), c.digest)
            << "message of " << c.message.size() << " bytes";
}

TEST (Sha1, PaddingAroundTheBlockBoundary)
{
    // Runs of 'a' whose length field just fits in the last block, just misses
    // it, or fills whole blocks (digests from Python's hashlib).
    struct Case
    {
        size_t length;
        std::string digest;
    };

    // SHA-1 appends one 0x80 byte and an 8-byte length, so 55 + 1 + 8 = 64 fills a single block,
    // 56 spills into a second, 119 + 9 = 128 fills exactly two, and 120 needs three.
    const Case cases[] = {
        { 55, "c1c8bbdc22796e28c0e15163d20899b65621d65a" },
        { 56, "c2db330f6083854c99d4b5bfb6e8f29f201be699" },
        { 63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5" },
        { 64, "0098ba824b5c16427bd7a1122a5a442a25ec644d" },
        { 65, "11655326c708d70319be2610e8a57d9a5b959d3b" },
        { 119, "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56" },
        { 120, "f34c1488385346a55709ba056ddd08280dd4c6d6" },
    };

    for (const auto& c : cases)
    {
        const std::string message (c.length, 'a');
        EXPECT_EQ (hex (sha1DigestForTests (message.data(), message.size())), c.digest) << c.length << " bytes";
    }
}

//==============================================================================
TEST (ServerHandshake, AcceptValueOfTheSampleKeyInRfc6455)
{
    // RFC 6455, section 1.3.
    EXPECT_EQ (LocalRelay::computeAcceptValue ("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST (ServerHandshake, FindsTheKeyLineOnly)
{
    struct Case
    {
        const char* name;
        const char* request;
        const char* key;
    };

    // These cases fix the parser's rules: header names match in any case, the value is trimmed,
    // the first matching line wins, and a colon inside the value is kept. A missing or blank key
    // gives an empty string, and the name must start a line and end right at the colon.
    const Case cases[] = {
        { "usual header",
          "GET /relay HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: abc==\r\n\r\n",
          "abc==" },
        { "lower case with spaces around the value",
          "GET / HTTP/1.1\r\nsec-websocket-key:    dGhlIHNhbXBsZSBub25jZQ==   \r\n\r\n",
          "dGhlIHNhbXBsZSBub25jZQ==" },
        { "first of two key lines wins",
          "GET / HTTP/1.1\r\nSEC-WEBSOCKET-KEY: one\r\nSec-WebSocket-Key: two\r\n\r\n",
          "one" },
        { "value holding a colon keeps it", "GET / HTTP/1.1\r\nSec-WebSocket-Key: a:b\r\n\r\n", "a:b" },
        { "no key header", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", "" },
        { "empty key", "GET / HTTP/1.1\r\nSec-WebSocket-Key:   \r\n\r\n", "" },
        { "name not at the start of a line", "GET / HTTP/1.1\r\nX-Sec-WebSocket-Key: abc\r\n\r\n", "" },
        { "other key-like header", "GET / HTTP/1.1\r\nSec-WebSocket-Key1: abc\r\n\r\n", "" },
    };

    // Compared as juce::String so a null key pointer is never involved and the empty cases compare
    // against an empty String.
    for (const auto& c : cases)
        EXPECT_EQ (findClientKey (c.request), juce::String (c.key)) << c.name;
}

TEST (ServerHandshake, ResponseTextIsExact)
{
    // The exact bytes are checked: a status line, three headers and the blank line. Any extra
    // header, reordering or spacing would fail.
    EXPECT_EQ (buildServerResponse ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

//==============================================================================
TEST (FrameEncoder, LengthFieldsAtEveryBoundary)
{
    struct Case
    {
        size_t payload;
        std::vector<juce::uint8> header;
    };

    // 0x81 is FIN plus the text opcode, and server frames carry no mask bit, so the second byte is
    // the bare length. 126 is the first length to need the 16-bit form (0x00, 0x7e). 65536 is the
    // first to need the 64-bit form (…0x01, 0x00, 0x00), and 70000 ends in 0x01, 0x11, 0x70.
    const Case cases[] = {
        { 0, { 0x81, 0x00 } },
        { 1, { 0x81, 0x01 } },
        { 125, { 0x81, 125 } },
        { 126, { 0x81, 126, 0x00, 126 } },
        { 65535, { 0x81, 126, 0xff, 0xff } },
        { 65536, { 0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00 } },
        { 70000, { 0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70 } },
    };

    for (const auto& c : cases)
    {
        const juce::String text (std::string (c.payload, 'q'));
        const auto frame = bytesOf (encodeTextFrame (text));

        // Asserting the size first stops this case before the header slice could read past a frame
        // that is too short.
        ASSERT_EQ (frame.size(), c.header.size() + c.payload) << c.payload << " bytes";
        EXPECT_EQ (std::vector<juce::uint8> (frame.begin(), frame.begin() + (std::ptrdiff_t) c.header.size()), c.header)
            << c.payload << " bytes";
        // Every payload byte must still be 'q', showing the encoder leaves server payloads
        // unmasked.
        EXPECT_TRUE (std::all_of (frame.begin() + (std::ptrdiff_t) c.header.size(), frame.end(), [] (auto b)
                                  { return b == 'q'; }));
    }
}

TEST (FrameEncoder, LengthCountsUtf8BytesNotCharacters)
{
    const auto text = juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x99\xaa"); // 6 characters, 9 bytes
    const auto frame = bytesOf (encodeTextFrame (text));

    ASSERT_EQ (frame.size(), 2u + 9u);
    // c, a, f take one byte each, é takes two, the space one and the note three, so the length
    // byte is 9, not 6. Decoding the frame back gives the same text.
    EXPECT_EQ (frame[1], 9);
    EXPECT_EQ (decodeAll (frame), std::vector<std::string> { text.toStdString() });
}

//==============================================================================
TEST (ClientHandshake, RequestTextAndKey)
{
    // The key is passed in, so the request text is fully fixed and compared byte for byte.
    EXPECT_EQ (buildClientRequest ("192.168.1.20", "/relay", "AAAAAAAAAAAAAAAAAAAAAA=="),
               "GET /relay HTTP/1.1\r\nHost: 192.168.1.20\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nSec-WebSocket-Version: 13\r\n\r\n");

    // A fixed seed makes the keys repeatable, and two draws from the same generator must still
    // differ.
    juce::Random random (42);
    const auto first = makeClientKey (random);
    const auto second = makeClientKey (random);

    // 16 bytes are five 3-byte groups plus one leftover byte, which Base64 writes as 20 + 4 = 24
    // characters ending in two padding signs.
    EXPECT_EQ (first.length(), 24);
    EXPECT_TRUE (first.endsWith ("=="));
    EXPECT_NE (first, second);

    juce::MemoryOutputStream decoded;
    EXPECT_TRUE (juce::Base64::convertFromBase64 (decoded, first));
    EXPECT_EQ (decoded.getDataSize(), 16u);
}

//==============================================================================
TEST (FrameDecoder, DeliversTextsAndSkipsEverythingElse)
{
    // atLimit is expected to be delivered and big to be skipped, so the decoder's size limit lies
    // between 65536 and 70000 bytes.
    const std::string big (70000, 'b');
    const std::string atLimit (65536, 'l');

    struct Case
    {
        const char* name;
        std::vector<juce::uint8> wire;
        std::vector<std::string> texts;
    };

    // First bytes used: 0x81 text with FIN, 0x89 ping, 0x8a pong, 0x82 binary, 0x88 close, 0x01
    // text without FIN, 0x80 continuation with FIN, and 0x71 text with RSV bits set and FIN clear.
    // Empty or zero-led text payloads are not reported as text, and truncated headers, lengths or
    // payloads end decoding without delivering the partial frame.
    const Case cases[] = {
        { "one short text", WireBuilder().frame (0x81, "hello").bytes, { "hello" } },
        { "16-bit and 64-bit lengths",
          WireBuilder().frame (0x81, std::string (300, 'm')).frame (0x81, atLimit).bytes,
          { std::string (300, 'm'), atLimit } },
        { "ping with payload ignored, next text delivered",
          WireBuilder().frame (0x89, "ping").frame (0x81, "after").bytes,
          { "after" } },
        { "pong and binary ignored", WireBuilder().frame (0x8a, "pong").frame (0x82, "bin").frame (0x81, "t").bytes, { "t" } },
        { "payload starting with a zero byte delivers nothing",
          WireBuilder().frame (0x81, std::string ("\0abc", 4)).frame (0x81, "next").bytes,
          { "next" } },
        { "empty text delivers nothing", WireBuilder().frame (0x81, "").frame (0x81, "next").bytes, { "next" } },
        { "continuation frames are delivered on their own",
          WireBuilder().frame (0x01, "part1").frame (0x80, "part2").bytes,
          { "part1", "part2" } },
        { "FIN and RSV bits are ignored", WireBuilder().frame (0x71, "rsv").bytes, { "rsv" } },
        { "mask bit ignored, no masking key read", WireBuilder().frame (0x81, "plain", true).bytes, { "plain" } },
        { "oversized frame skipped, stream stays in step",
          WireBuilder().frame (0x81, "before").frame (0x81, big).frame (0x81, "after").bytes,
          { "before", "after" } },
        { "close ends at once, nothing after it is read",
          WireBuilder().frame (0x81, "a").frame (0x88, "\x03\xe8").frame (0x81, "b").bytes,
          { "a" } },
        { "close without payload", WireBuilder().frame (0x81, "a").raw ({ 0x88, 0x00 }).frame (0x81, "b").bytes, { "a" } },
        { "header cut short", WireBuilder().frame (0x81, "a").raw ({ 0x81 }).bytes, { "a" } },
        { "extended length cut short", WireBuilder().raw ({ 0x81, 126, 0x01 }).bytes, {} },
        { "payload cut short", WireBuilder().raw ({ 0x81, 5, 'a', 'b' }).bytes, {} },
        { "oversized payload cut short", WireBuilder().raw ({ 0x81, 127, 0, 0, 0, 0, 0, 0x10, 0, 0, 'x' }).bytes, {} },
    };

    // Each case decodes its own wire from the start, so one case's failure cannot shift another's.
    for (const auto& c : cases)
        EXPECT_EQ (decodeAll (c.wire), c.texts) << c.name;
}

TEST (FrameDecoder, EncoderOutputRoundTrips)
{
    // The lengths straddle the 125/126 boundary and hit the 16-bit maximum, and the JSON text
    // carries CR LF and quotes.
    const std::vector<std::string> texts { "{\r\n  \"type\": \"cue\"\r\n}", std::string (125, 'x'), std::string (126, 'y'), std::string (65535, 'z') };

    std::vector<juce::uint8> wire;
    for (const auto& t : texts)
    {
        const auto frame = bytesOf (encodeTextFrame (t));
        wire.insert (wire.end(), frame.begin(), frame.end());
    }

    EXPECT_EQ (decodeAll (wire), texts);
}

TEST (RelayMessages, SetlistIsWrappedAsEscapedTextInMultiLineJson)
{
    const juce::String document = "{\r\n  \"activeSong\": 0,\r\n  \"songs\": []\r\n}";
    // The document becomes a JSON string value, with its quotes and CR LF escaped, inside a
    // message laid out with CR LF and two-space indents. Parsing the message back must give the
    // type and the original document unchanged.
    const auto message = LocalRelay::makeSetlistMessage (document);

    EXPECT_EQ (message,
               "{\r\n  \"type\": \"setlist\",\r\n  \"payload\": "
               "\"{\\r\\n  \\\"activeSong\\\": 0,\\r\\n  \\\"songs\\\": []\\r\\n}\"\r\n}");

    const auto parsed = juce::JSON::parse (message);
    EXPECT_EQ (parsed["type"].toString(), "setlist");
    EXPECT_EQ (parsed["payload"].toString(), document);
}

//==============================================================================
namespace
{
/** A masked client frame of the opcode with a payload of that many bytes. */
juce::MemoryBlock maskedClientFrame (int opcode, size_t size)
{
    // FIN plus the opcode, the mask bit on the length byte, and the same three length forms a
    // server uses; four bytes then stand in the masking key's place before the payload.
    juce::MemoryOutputStream out;
    out.writeByte ((char) (0x80 | opcode));

    if (size <= 125)
    {
        out.writeByte ((char) (0x80 | size));
    }
    else if (size <= 65535)
    {
        out.writeByte ((char) (0x80 | 126));
        // The cast through uint16 keeps lengths above 32767 as their bit pattern, so 300 is
        // written as 0x01, 0x2c.
        out.writeShortBigEndian ((short) (juce::uint16) size);
    }
    else
    {
        out.writeByte ((char) (0x80 | 127));
        out.writeInt64BigEndian ((juce::int64) size);
    }

    out.writeInt (0x0badf00d);
    for (size_t i = 0; i < size; ++i)
        out.writeByte ((char) (i * 7));

    return out.getMemoryBlock();
}
} // namespace

TEST (WebSocketPing, ClientAnswersEachPingWithAMaskedPongEchoingItsPayload)
{
    // Payload sizes of 0 and 3, plus 125, the largest that still fits in the one length byte, so
    // every pong header is 2 bytes plus a 4-byte key.
    for (const size_t size : { (size_t) 0, (size_t) 3, (size_t) 125 })
    {
        SCOPED_TRACE (size);
        juce::MemoryOutputStream wire;
        wire.writeByte ((char) 0x89);
        wire.writeByte ((char) size);
        for (size_t i = 0; i < size; ++i)
            wire.writeByte ((char) ('a' + i % 26));
        // A two-byte text follows the ping, so reading "hi" next proves the ping's payload was
        // consumed exactly.
        wire.write ("\x81\x02hi", 4);

        size_t pos = 0;
        // Unlike decodeAll's reader, this one leaves pos where it was on failure.
        const ReadExactly reader = [&] (void* dest, size_t n)
        {
            if (wire.getDataSize() - pos < n)
                return false;
            std::memcpy (dest, static_cast<const char*> (wire.getData()) + pos, n);
            pos += n;
            return true;
        };

        // The ping comes back with its payload, and the next frame is in step.
        const auto ping = readFrame (reader);
        ASSERT_EQ (ping.kind, Frame::Kind::ping);
        ASSERT_EQ (ping.payload.getSize(), size);
        EXPECT_EQ (readFrame (reader).text, "hi");

        juce::Random random (7);
        const auto pong = encodeClientPong (ping.payload, random);
        const auto* bytes = static_cast<const juce::uint8*> (pong.getData());
        // Two header bytes plus the four-byte masking key, so a 125-byte ping gives a 131-byte
        // pong.
        ASSERT_EQ (pong.getSize(), 6 + size);
        EXPECT_EQ (bytes[0], 0x8a);
        EXPECT_EQ (bytes[1], 0x80 | size) << "a client's frames are masked";

        // Unmasking XORs payload byte i with key byte i mod 4, so byte 5 uses key byte 1, and the
        // result must equal the ping's payload.
        for (size_t i = 0; i < size; ++i)
            EXPECT_EQ ((char) (bytes[6 + i] ^ bytes[2 + i % 4]), (char) ('a' + i % 26));

        // The scanner must read the encoder's pong back as exactly one pong.
        ClientFrameScanner scanner;
        EXPECT_EQ (scanner.scan (pong.getData(), pong.getSize()).pongs, 1);
    }

    // The server's ping is FIN plus the ping opcode and a zero length, with no mask.
    EXPECT_EQ (encodePingFrame(), juce::MemoryBlock ("\x89\x00", 2));
}

TEST (WebSocketPing, ScannerFindsPongsAmongAnyFramesFedInAnyPieces)
{
    // Text, a pong, a 70000-byte binary frame (64-bit length), a pong with a
    // payload, a 300-byte text (16-bit length), then a close.
    juce::MemoryBlock stream;
    // maskedClientFrame is called twice per entry, once for the data and once for the size; both
    // calls build the same bytes because the frame depends only on its arguments.
    for (const auto& [opcode, size] : std::vector<std::pair<int, size_t>> { { 1, 20 }, { 10, 0 }, { 2, 70000 }, { 10, 4 }, { 1, 300 }, { 8, 2 } })
        stream.append (maskedClientFrame (opcode, size).getData(), maskedClientFrame (opcode, size).getSize());

    // Piece sizes of 1 and 5 split every header and masking key across calls, so the scanner must
    // carry partial frames from one scan to the next.
    for (const size_t piece : { (size_t) 1, (size_t) 5, (size_t) 4096, stream.getSize() })
    {
        SCOPED_TRACE (piece);
        ClientFrameScanner scanner;
        int pongs = 0;
        bool closed = false;
        // Records the running pong count at the first call that reports a close, or stays -1 if
        // none does.
        int pongsBeforeClose = -1;

        for (size_t at = 0; at < stream.getSize(); at += piece)
        {
            const auto seen = scanner.scan (static_cast<const char*> (stream.getData()) + at, juce::jmin (piece, stream.getSize() - at));
            pongs += seen.pongs;
            if (seen.close && ! closed)
                pongsBeforeClose = pongs;
            closed = closed || seen.close;
        }

        // Both pongs must be counted, and both must be counted before or with the call that
        // reports the close.
        EXPECT_EQ (pongs, 2);
        EXPECT_TRUE (closed);
        EXPECT_EQ (pongsBeforeClose, 2);
    }
}
