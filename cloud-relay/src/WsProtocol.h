#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/** The server side of RFC 6455 as the gateway speaks it, as plain functions
    over bytes: the opening request, the frames both ways, and the rules for
    show codes, publisher keys and the three show messages. */
namespace vexora::cloud
{

/** What a client asked for in its opening request. */
struct UpgradeRequest
{
    std::string path;           ///< the path without its query ("/ws")
    std::string code;           ///< "code" query argument, upper-cased
    std::string role;           ///< "role" query argument ("sender" or "receiver")
    std::string key;            ///< Sec-WebSocket-Key
    std::string publisherKey;   ///< X-Vexora-Publisher-Key
    std::string forwardedProto; ///< X-Forwarded-Proto, lower-cased
    bool upgradeWebSocket = false;
};

/** Index just past the blank line ending the request, or npos. */
size_t findRequestEnd (const std::string& bytes);

/** Parses a complete opening request; nothing when it is not a GET with a key. */
std::optional<UpgradeRequest> parseUpgradeRequest (const std::string& text);

/** Base64 of SHA-1 (key + the RFC 6455 GUID). */
std::string acceptValueFor (const std::string& clientKey);

std::string switchingProtocolsResponse (const std::string& clientKey);
/** A short plain-text HTTP refusal, e.g. (403, "Forbidden", "show code owned by another key"). */
std::string refusalResponse (int status, const std::string& reason, const std::string& body);

enum Opcode : uint8_t
{
    opContinuation = 0x0,
    opText = 0x1,
    opBinary = 0x2,
    opClose = 0x8,
    opPing = 0x9,
    opPong = 0xA
};

/** One unmasked frame from the server, FIN set. */
std::string encodeFrame (Opcode opcode, const std::string& payload);
std::string encodeCloseFrame (uint16_t status, const std::string& reason);

/** One frame read from a client (the payload unmasked). */
struct ClientFrame
{
    uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
};

/** Takes bytes as they arrive and gives back whole frames. */
class FrameReader
{
public:
    explicit FrameReader (uint64_t maxPayload)
        : maxPayload (maxPayload)
    {
    }

    enum class Result
    {
        frame,    ///< a frame was taken from the buffer
        needMore, ///< the buffer holds no whole frame yet
        invalid   ///< the client broke the protocol (unmasked, too long, bad control frame)
    };

    /** Takes the first whole frame off the front of buffer. */
    Result next (std::string& buffer, ClientFrame& frame) const;

private:
    uint64_t maxPayload;
};

/** Letters and digits only, within the length limits (after upper-casing). */
bool isValidShowCode (const std::string& code);
bool isValidPublisherKey (const std::string& key);

/** Hex SHA-256 of a publisher key, bound to its show code: what the claim keeps. */
std::string claimHash (const std::string& code, const std::string& publisherKey);

/** The "type" of a show message ("setlist", "state" or "cue"), or empty when
    the text is not one of them. Only the first "type" member is looked at,
    which the instance always writes first. */
std::string showMessageType (const std::string& text);

/** Constant-time comparison of two equal-length texts. */
bool sameSecret (const std::string& a, const std::string& b);

} // namespace vexora::cloud
