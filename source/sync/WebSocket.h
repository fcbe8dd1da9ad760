#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

/**
    The small part of the WebSocket protocol that instances speak to each
    other: the opening handshake on both sides, unmasked text frames from
    server to client, and the client's frame reader.

    The text and byte rules are plain functions so that they can be checked
    without a network; the socket-driving functions only move bytes and obey
    the time-outs they are given.
*/
namespace vexora::websocket
{

/** Returns true when the caller wants an operation to stop early (thread exit). */
using StopCheck = std::function<bool()>;

/** Sends every byte within the time limit, without raising SIGPIPE when the
    peer has gone. Returns false when the connection failed, the time ran out or
    the stop check fired; the stream is then unusable (a frame may be cut). */
bool sendWithin (juce::StreamingSocket& socket, const void* data, size_t size, int timeoutMs, const StopCheck& shouldStop);

/** Appended to a client's key before hashing it into the accept value. */
inline constexpr const char* guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/** A handshake text longer than this without its blank line is refused. */
inline constexpr int maxHandshakeChars = 4096;

/** Text frames with a longer payload are consumed and not delivered. */
inline constexpr juce::uint64 maxDeliveredPayload = 65536;

//==============================================================================
// Server side

/** The value of the first "Sec-WebSocket-Key:" line (name compared without
    regard to case), trimmed; empty when there is no such line. */
juce::String findClientKey (const juce::String& request);

/** The complete 101 response for a given accept value. */
juce::String buildServerResponse (const juce::String& acceptValue);

/** One unfragmented, unmasked text frame carrying the text's UTF-8 bytes. */
juce::MemoryBlock encodeTextFrame (const juce::String& text);

/** A close frame with a status code and a short reason (cut to fit the 125-byte control payload). */
juce::MemoryBlock encodeCloseFrame (int statusCode, const juce::String& reason);

/** The frame header (first byte, length byte, extended length) for a payload size. */
juce::MemoryBlock encodeTextFrameHeader (juce::uint64 payloadSize);

/** An unmasked ping control frame with no payload (the relay's liveness check). */
juce::MemoryBlock encodePingFrame();

/**
    Follows the frames a client sends (masked, as clients must) without
    keeping their payloads: the relay drops everything a slave says and only
    wants to know that it answered a ping, or that it closed.
*/
class ClientFrameScanner
{
public:
    struct Seen
    {
        int pongs = 0;      ///< pong frames completed in these bytes
        bool close = false; ///< a close frame began: the peer is leaving
    };

    /** Takes the next bytes of the stream, in any pieces. */
    Seen scan (const void* data, size_t size);

private:
    juce::uint8 header[14] {};
    size_t headerUsed = 0;
    juce::uint64 payloadLeft = 0;
    bool inPayload = false;
    int opcode = 0;
};

//==============================================================================
// Client side

/** How long the client waits for the server's response. */
struct ClientHandshakeTimeouts
{
    /** Number of reads tried; each waits at most readSliceMs for a byte. */
    int maxAttempts = 8000;
    int readSliceMs = 50;
    /** Limit for sending the request. */
    int sendTimeoutMs = 2000;
};

/** A new random key: 16 bytes in Base64 (24 characters). */
juce::String makeClientKey (juce::Random& random);

/** The opening request. The Host header names the host only, never the port. */
juce::String buildClientRequest (const juce::String& host, const juce::String& path, const juce::String& key);

/** Sends the opening request and reads the server's answer.

    Succeeds when the answer contains "101" once its blank line has arrived
    (other headers, including the accept value, are not checked). When the
    attempts run out or the stop check fires, the answer so far decides.
*/
bool performClientHandshake (juce::StreamingSocket& socket,
                             const juce::String& host,
                             const juce::String& path,
                             const ClientHandshakeTimeouts& timeouts,
                             const StopCheck& shouldStop,
                             juce::Random& random);

/** Fills the buffer with exactly numBytes bytes; false when they could not all be read. */
using ReadExactly = std::function<bool (void* destination, size_t numBytes)>;

/** What one frame turned out to be. */
struct Frame
{
    enum class Kind
    {
        text,    ///< a text message to deliver
        ping,    ///< a ping to answer with a pong carrying the same payload
        ignored, ///< a frame that was consumed and carries nothing to deliver
        end      ///< the connection is over (close frame or failed read)
    };

    Kind kind = Kind::end;
    juce::String text;
    juce::MemoryBlock payload; ///< a ping's application data (at most 125 bytes)
};

/** The client's answer to a ping: a masked pong frame echoing its payload. */
juce::MemoryBlock encodeClientPong (const juce::MemoryBlock& pingPayload, juce::Random& random);

/** Reads one frame from the server.

    Opcodes 0 and 1 deliver their payload as text unless it is empty or starts
    with a zero byte. A ping (9) is handed back with its payload for the
    answer. Close (8) ends the connection without reading its payload.
    Every other opcode is read and ignored, as is any payload longer than
    maxDeliveredPayload, which is read in pieces and dropped so that the next
    frame stays in step. A short read ends the connection.
*/
Frame readFrame (const ReadExactly& readExactly);

/** A reader that waits on the socket in short slices, so that the stop check
    can end a read that would otherwise block until the peer sends. */
ReadExactly makeSocketReader (juce::StreamingSocket& socket, StopCheck shouldStop, int sliceMs = 50);

} // namespace vexora::websocket
