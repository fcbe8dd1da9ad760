/*
 * Implements the server side of the WebSocket opening handshake and framing over plain byte
 * strings, plus the relay's validation and hashing rules. A connection's bytes are scanned with
 * findRequestEnd, and the head goes to parseUpgradeRequest. The reply is built by
 * switchingProtocolsResponse or refusalResponse. After that, FrameReader::next takes client frames
 * off a caller-owned buffer, while encodeFrame and encodeCloseFrame build the server's unmasked
 * frames. The show-code, publisher-key, claim-hash and message-type helpers keep no state and may
 * be called in any order.
 */
#include "WsProtocol.h"

#include "RelayLimits.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vexora::cloud
{
namespace
{
// Appended to the client key before hashing in acceptValueFor, as RFC 6455 requires; clients
// compare the resulting accept value byte for byte, so this text must not change.
constexpr const char* websocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Takes its argument by value so the caller's text is untouched; the unsigned char parameter keeps
// tolower defined for bytes above 0x7F.
std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c)
                    { return (char) std::tolower (c); });
    return text;
}

std::string upperCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c)
                    { return (char) std::toupper (c); });
    return text;
}

// Strips leading spaces and tabs and trailing spaces, tabs and carriage returns, so a header value
// read by getline loses the '\r' left before its '\n'; an all-blank text gives an empty string.
std::string trimmed (const std::string& text)
{
    const auto first = text.find_first_not_of (" \t");
    if (first == std::string::npos)
        return {};

    const auto last = text.find_last_not_of (" \t\r");
    return text.substr (first, last - first + 1);
}

int hexDigit (char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes and turns '+' into a space; a '%' not followed by two hex digits is copied
// as is, so "%zz" stays literal while "%20" becomes a space.
std::string urlDecoded (const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The check i + 2 < size keeps both digit reads in bounds.
        if (text[i] == '%' && i + 2 < text.size() && hexDigit (text[i + 1]) >= 0 && hexDigit (text[i + 2]) >= 0)
        {
            out += (char) (hexDigit (text[i + 1]) * 16 + hexDigit (text[i + 2]));
            i += 2;
        }
        else
        {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Splits the query on '&' and decodes each name and value, keeping only "code" and "role". Each
// field takes the first occurrence that leaves it non-empty, and later ones are ignored. A part
// without '=' is a name with an empty value. A code like " abcd23 " becomes "ABCD23"; roles are
// lower-cased.
void readQuery (const std::string& query, UpgradeRequest& request)
{
    std::istringstream parts (query);
    std::string part;
    while (std::getline (parts, part, '&'))
    {
        const auto equals = part.find ('=');
        const auto name = urlDecoded (part.substr (0, equals));
        const auto value = equals == std::string::npos ? std::string() : urlDecoded (part.substr (equals + 1));

        if (name == "code" && request.code.empty())
            request.code = upperCase (trimmed (value));
        else if (name == "role" && request.role.empty())
            request.role = lowerCase (trimmed (value));
    }
}

// Sized for 4 characters per started 3-byte group, so a 20-byte SHA-1 digest gives 4 * 7 = 28; the
// string is then cut to the count EVP_EncodeBlock returns.
std::string base64 (const unsigned char* data, int size)
{
    std::string out ((size_t) (4 * ((size + 2) / 3)), '\0');
    const int written = EVP_EncodeBlock (reinterpret_cast<unsigned char*> (out.data()), data, size);
    out.resize ((size_t) written);
    return out;
}

// Writes the payload length with the mask bit clear, as server frames are unmasked. Up to 125 fits
// in one byte; up to 65535 takes marker 126 plus two big-endian bytes; anything larger takes
// marker 127 plus eight. For 300 the bytes are 126, 0x01, 0x2C.
void appendLength (std::string& frame, uint64_t size)
{
    if (size <= 125)
    {
        frame += (char) size;
    }
    else if (size <= 0xFFFF)
    {
        frame += (char) 126;
        frame += (char) ((size >> 8) & 0xFF);
        frame += (char) (size & 0xFF);
    }
    else
    {
        frame += (char) 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += (char) ((size >> shift) & 0xFF);
    }
}
} // namespace

// Returns the offset just after the first blank line, which is the length of the request head, so
// the caller can split the head from any bytes that follow.
size_t findRequestEnd (const std::string& bytes)
{
    const auto at = bytes.find ("\r\n\r\n");
    return at == std::string::npos ? std::string::npos : at + 4;
}

// Only the request line and the key are required here. A missing or different Upgrade header
// leaves upgradeWebSocket false instead of refusing, so callers must check that flag.
std::optional<UpgradeRequest> parseUpgradeRequest (const std::string& text)
{
    std::istringstream lines (text);
    std::string requestLine;
    if (! std::getline (lines, requestLine))
        return std::nullopt;

    std::istringstream words (requestLine);
    std::string method, target, version;
    words >> method >> target >> version;
    // The version is checked by prefix, so any "HTTP/1." version passes; >> has already dropped
    // the '\r' that getline leaves on the line.
    if (method != "GET" || target.empty() || version.rfind ("HTTP/1.", 0) != 0)
        return std::nullopt;

    UpgradeRequest request;
    const auto question = target.find ('?');
    request.path = target.substr (0, question);
    if (question != std::string::npos)
        readQuery (target.substr (question + 1), request);

    std::string line;
    while (std::getline (lines, line))
    {
        // Lines without a colon, including the closing "\r" blank line, are skipped.
        const auto colon = line.find (':');
        if (colon == std::string::npos)
            continue;

        // Header names compare case-insensitively. The key, publisher key and forwarded protocol
        // keep their first occurrence, while for Upgrade the last one decides.
        const auto name = lowerCase (trimmed (line.substr (0, colon)));
        const auto value = trimmed (line.substr (colon + 1));

        if (name == "sec-websocket-key" && request.key.empty())
            request.key = value;
        else if (name == "x-vexora-publisher-key" && request.publisherKey.empty())
            request.publisherKey = value;
        else if (name == "x-forwarded-proto" && request.forwardedProto.empty())
            request.forwardedProto = lowerCase (value);
        else if (name == "upgrade")
            request.upgradeWebSocket = lowerCase (value) == "websocket";
    }

    // Without Sec-WebSocket-Key no accept value can be computed, so the request is refused
    // outright.
    if (request.key.empty())
        return std::nullopt;

    return request;
}

std::string acceptValueFor (const std::string& clientKey)
{
    const auto text = clientKey + websocketGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1 (reinterpret_cast<const unsigned char*> (text.data()), text.size(), digest);
    return base64 (digest, SHA_DIGEST_LENGTH);
}

std::string switchingProtocolsResponse (const std::string& clientKey)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
           + acceptValueFor (clientKey) + "\r\n\r\n";
}

// Content-Length counts the body plus the newline appended after it, so a body of "x" reports 2.
std::string refusalResponse (int status, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string (status) + " " + reason
           + "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string (body.size() + 1)
           + "\r\n\r\n" + body + "\n";
}

// The first byte is FIN plus the opcode, e.g. 0x81 for text or 0x88 for close; the reserve covers
// the largest 10-byte header.
std::string encodeFrame (Opcode opcode, const std::string& payload)
{
    std::string frame;
    frame.reserve (payload.size() + 10);
    frame += (char) (0x80 | opcode);
    appendLength (frame, payload.size());
    frame += payload;
    return frame;
}

// The status comes first in big-endian order, so 1002 becomes 0x03 0xEA. The reason is cut to 123
// bytes to keep the payload within the 125-byte limit for control frames.
std::string encodeCloseFrame (uint16_t status, const std::string& reason)
{
    std::string payload;
    payload += (char) (status >> 8);
    payload += (char) (status & 0xFF);
    payload += reason.substr (0, 123);
    return encodeFrame (opClose, payload);
}

// Takes at most one frame off the front of buffer and leaves the buffer untouched on needMore or
// invalid; the caller appends new bytes and calls again while it returns frame. frame is written
// only on success. Header errors are reported once two bytes are in, before the payload arrives.
FrameReader::Result FrameReader::next (std::string& buffer, ClientFrame& frame) const
{
    if (buffer.size() < 2)
        return Result::needMore;

    const auto* bytes = reinterpret_cast<const unsigned char*> (buffer.data());
    const bool fin = (bytes[0] & 0x80) != 0;
    const uint8_t opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    uint64_t length = bytes[1] & 0x7F;
    size_t headerSize = 2;

    // Clients must mask (RFC 6455, 5.1); reserved bits and opcodes are errors.
    if (! masked || (bytes[0] & 0x70) != 0 || (opcode > opBinary && opcode < opClose) || opcode > opPong)
        return Result::invalid;

    // Markers 126 and 127 switch to 16-bit and 64-bit big-endian lengths; the call returns
    // needMore until those bytes are present.
    if (length == 126)
    {
        if (buffer.size() < 4)
            return Result::needMore;
        length = ((uint64_t) bytes[2] << 8) | bytes[3];
        headerSize = 4;
    }
    else if (length == 127)
    {
        if (buffer.size() < 10)
            return Result::needMore;
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | bytes[2 + i];
        headerSize = 10;
    }

    // Control opcodes have bit 3 set. Checking the size before waiting for the payload refuses an
    // oversized frame without buffering it.
    const bool control = (opcode & 0x08) != 0;
    if (length > maxPayload || (control && (length > 125 || ! fin)))
        return Result::invalid;

    // A client frame carries a 4-byte masking key between header and payload, so a 14-byte text
    // frame totals 2 + 4 + 14 = 20 bytes.
    const size_t total = headerSize + 4 + (size_t) length;
    if (buffer.size() < total)
        return Result::needMore;

    const unsigned char* mask = bytes + headerSize;
    frame.opcode = opcode;
    frame.fin = fin;
    frame.payload.assign (buffer, headerSize + 4, (size_t) length);
    for (size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] = (char) (frame.payload[i] ^ mask[i % 4]);

    // Only this frame's bytes are removed, leaving any following frame at the front for the next
    // call.
    buffer.erase (0, total);
    return Result::frame;
}

// Only upper-case ASCII letters and digits pass, so a lower-case code fails unless upper-cased
// first, as readQuery does.
bool isValidShowCode (const std::string& code)
{
    if (code.size() < limits::minShowCodeLength || code.size() > limits::maxShowCodeLength)
        return false;

    return std::all_of (code.begin(), code.end(), [] (char c)
                        { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Every byte must be printable ASCII other than space, so a key holding a space or a control byte
// fails.
bool isValidPublisherKey (const std::string& key)
{
    if (key.size() < limits::minPublisherKeyLength || key.size() > limits::maxPublisherKeyLength)
        return false;

    return std::all_of (key.begin(), key.end(), [] (unsigned char c)
                        { return c > 0x20 && c < 0x7F; });
}

// The fixed prefix and ':' separators bind the hash to the code, so one key gives different hashes
// under different codes. Each digest byte becomes two lower-case hex digits, high nibble first:
// 0xAB gives "ab", for 64 characters in all.
std::string claimHash (const std::string& code, const std::string& publisherKey)
{
    const auto text = "vexora-show-claim:" + code + ":" + publisherKey;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256 (reinterpret_cast<const unsigned char*> (text.data()), text.size(), digest);

    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto byte : digest)
    {
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    return out;
}

// Scans the text without parsing JSON. It needs '{' as the first non-blank character, then takes
// the first "type" token after it, a ':' and a quoted value. The value is returned only if it is
// one of the three show types. For {"type":"cue"} the token is at 1, the colon at 7 and the quotes
// at 8 and 12, giving "cue".
std::string showMessageType (const std::string& text)
{
    const auto start = text.find_first_not_of (" \t\r\n");
    if (start == std::string::npos || text[start] != '{')
        return {};

    auto at = text.find ("\"type\"", start);
    if (at == std::string::npos)
        return {};

    at = text.find_first_not_of (" \t\r\n", at + 6);
    if (at == std::string::npos || text[at] != ':')
        return {};

    at = text.find_first_not_of (" \t\r\n", at + 1);
    if (at == std::string::npos || text[at] != '"')
        return {};

    const auto end = text.find ('"', at + 1);
    if (end == std::string::npos)
        return {};

    const auto type = text.substr (at + 1, end - at - 1);
    return (type == "setlist" || type == "state" || type == "cue") ? type : std::string();
}

// Different lengths return at once. For equal lengths every byte pair is XORed into one
// accumulator with no early exit, so the time does not depend on where the texts differ.
bool sameSecret (const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;

    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= (unsigned char) (a[i] ^ b[i]);
    return difference == 0;
}

} // namespace vexora::cloud
