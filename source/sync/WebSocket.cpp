/*
 * Provides WebSocket pieces over juce::StreamingSocket for both ends of a link: the server's
 * handshake answer and its text, close and ping frames, and the client's request, handshake and
 * masked pongs. Sending goes through sendWithin, which writes without blocking and waits for room
 * only until a deadline. Reading goes through a ReadExactly callable, usually from
 * makeSocketReader, from which readFrame pulls whole headers and payloads. ClientFrameScanner
 * keeps a partial header between calls, so chunks of any size can be fed to it in order. Each wait
 * is sliced so that a StopCheck can end it.
 */
#include "WebSocket.h"

#include "text/Utf8Text.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vexora::websocket
{

namespace
{
constexpr const char* blankLine = "\r\n\r\n";
constexpr size_t skipChunkBytes = 16384; ///< piece size used to drop an oversized payload

juce::uint32 now() noexcept
{
    return juce::Time::getMillisecondCounter();
}

/** Reads one byte after the socket reported it readable; false on EOF or error. */
bool readOneByte (juce::StreamingSocket& socket, char& byte)
{
    return socket.isConnected() && socket.read (&byte, 1, false) == 1;
}
} // namespace

//==============================================================================
juce::String findClientKey (const juce::String& request)
{
    // The header name is matched without regard to case. The value is what follows the first
    // colon, trimmed; nothing is returned when no line carries the header.
    static const juce::String header ("Sec-WebSocket-Key:");

    for (const auto& line : juce::StringArray::fromLines (request))
        if (line.startsWithIgnoreCase (header))
            return line.fromFirstOccurrenceOf (":", false, false).trim();

    return {};
}

juce::String buildServerResponse (const juce::String& acceptValue)
{
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: "
           + acceptValue + "\r\n\r\n";
}

juce::MemoryBlock encodeTextFrameHeader (juce::uint64 payloadSize)
{
    juce::MemoryOutputStream out (10);
    // 0x81 is FIN plus the text opcode, so each message goes out as one unfragmented, unmasked
    // frame.
    out.writeByte ((char) 0x81);

    // The length takes one of three forms: up to 125 in the second byte, or 126 then 16 bits, or
    // 127 then 64 bits, all big-endian. A 200-byte text gives 81 7E 00 C8 ahead of the payload.
    if (payloadSize <= 125)
    {
        out.writeByte ((char) payloadSize);
    }
    else if (payloadSize <= 65535)
    {
        out.writeByte ((char) 126);
        out.writeShortBigEndian ((short) (juce::uint16) payloadSize);
    }
    else
    {
        out.writeByte ((char) 127);
        out.writeInt64BigEndian ((juce::int64) payloadSize);
    }

    return out.getMemoryBlock();
}

juce::MemoryBlock encodeCloseFrame (int statusCode, const juce::String& reason)
{
    constexpr size_t maxControlPayload = 125;
    // A control payload may not exceed 125 bytes and two of them hold the status code, so at most
    // 123 reason bytes are kept.
    const auto reasonBytes = juce::jmin (reason.getNumBytesAsUTF8(), maxControlPayload - 2);

    juce::MemoryOutputStream out (4 + reasonBytes);
    out.writeByte ((char) 0x88);
    out.writeByte ((char) (2 + reasonBytes));
    out.writeShortBigEndian ((short) (juce::uint16) statusCode);
    out.write (reason.toRawUTF8(), reasonBytes);
    return out.getMemoryBlock();
}

juce::MemoryBlock encodeTextFrame (const juce::String& text)
{
    const auto payloadSize = text.getNumBytesAsUTF8();
    auto frame = encodeTextFrameHeader ((juce::uint64) payloadSize);
    frame.append (text.toRawUTF8(), payloadSize);
    return frame;
}

juce::MemoryBlock encodePingFrame()
{
    // 0x89 is a final ping frame; a second byte of 0 means unmasked and empty.
    const juce::uint8 frame[] { 0x89, 0x00 };
    return { frame, sizeof (frame) };
}

juce::MemoryBlock encodeClientPong (const juce::MemoryBlock& pingPayload, juce::Random& random)
{
    constexpr size_t maxControlPayload = 125;
    // A pong echoes the ping's payload, cut to the 125-byte control limit.
    const auto size = juce::jmin (pingPayload.getSize(), maxControlPayload);

    juce::uint8 mask[4];
    for (auto& m : mask)
        m = (juce::uint8) random.nextInt (256);

    juce::MemoryOutputStream out (6 + size);
    out.writeByte ((char) 0x8a);
    // A client's frames must be masked, so the mask bit is set beside the length, and each payload
    // byte i is XORed with mask byte i mod 4.
    out.writeByte ((char) (0x80 | size));
    out.write (mask, sizeof (mask));

    const auto* bytes = static_cast<const juce::uint8*> (pingPayload.getData());
    for (size_t i = 0; i < size; ++i)
        out.writeByte ((char) (bytes[i] ^ mask[i % 4]));

    return out.getMemoryBlock();
}

ClientFrameScanner::Seen ClientFrameScanner::scan (const void* data, size_t size)
{
    Seen seen;
    auto* bytes = static_cast<const juce::uint8*> (data);

    // Runs once a frame's payload has been skipped: it counts the frame as a pong when the opcode
    // is 10, then resets so that the next byte starts a header.
    const auto frameDone = [this, &seen]
    {
        if (opcode == 0x0a)
            ++seen.pongs;
        inPayload = false;
        headerUsed = 0;
    };

    while (size > 0)
    {
        if (inPayload)
        {
            const auto n = (size_t) juce::jmin ((juce::uint64) size, payloadLeft);
            bytes += n;
            size -= n;
            payloadLeft -= n;

            if (payloadLeft == 0)
                frameDone();

            continue;
        }

        // The header is gathered byte by byte because a chunk may end anywhere inside it;
        // headerUsed and inPayload carry that position into the next call.
        header[headerUsed++] = *bytes++;
        --size;

        if (headerUsed < 2)
            continue;

        const auto lengthCode = (juce::uint64) (header[1] & 0x7f);
        const size_t lengthBytes = lengthCode == 126 ? 2 : (lengthCode == 127 ? 8 : 0);
        const size_t maskBytes = (header[1] & 0x80) != 0 ? 4 : 0;

        // A complete header is 2 bytes, plus 2 or 8 extended length bytes, plus 4 mask bytes when
        // masked; a masked frame with a 16-bit length needs 2 + 2 + 4 = 8.
        if (headerUsed < 2 + lengthBytes + maskBytes)
            continue;

        opcode = header[0] & 0x0f;
        if (opcode == 8)
            seen.close = true;

        payloadLeft = lengthCode;
        if (lengthBytes > 0)
        {
            payloadLeft = 0;
            for (size_t i = 0; i < lengthBytes; ++i)
                payloadLeft = (payloadLeft << 8) | header[2 + i];
        }

        inPayload = true;
        // An empty frame, such as a bare pong, finishes at once without waiting for more bytes.
        if (payloadLeft == 0)
            frameDone();
    }

    return seen;
}

//==============================================================================
bool sendWithin (juce::StreamingSocket& socket, const void* data, size_t size, int timeoutMs, const StopCheck& shouldStop)
{
#if defined(MSG_NOSIGNAL)
    // Sending without blocking makes a full buffer return EAGAIN instead of stalling past the
    // deadline.
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT; // a vanished peer gives EPIPE, not a signal
#else
    constexpr int flags = MSG_DONTWAIT; // Apple: the descriptor carries SO_NOSIGPIPE
#endif
    constexpr int sliceMs = 50;

    const auto fd = socket.getRawSocketHandle();
    if (fd < 0 || ! socket.isConnected())
        return false;

#if defined(SO_NOSIGPIPE)
    int one = 1;
    setsockopt (fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof (one));
#endif

    // The deadline is on the wrapping millisecond counter; the int cast of deadline minus now
    // below still gives the time left across a wrap. With timeoutMs 120, the waits are at most 50,
    // 50 and 20 ms.
    const auto deadline = now() + (juce::uint32) juce::jmax (0, timeoutMs);
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto sent = ::send (fd, bytes, size, flags);

        if (sent > 0)
        {
            bytes += sent;
            size -= (size_t) sent;
            continue;
        }

        if (sent < 0 && errno == EINTR)
            continue;

        // errno is read only after a negative return. Any error other than a full buffer, or a
        // return of 0, ends the send as a failure.
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;

        // The peer's receive window and our send buffer are full: wait for room,
        // but only until the deadline.
        const auto remaining = (int) (deadline - now());
        if (remaining <= 0 || (shouldStop != nullptr && shouldStop()))
            return false;

        pollfd pfd { fd, POLLOUT, 0 };
        // After a ready or timed-out slice, or a poll interrupted by a signal, the loop tries send
        // again.
        if (::poll (&pfd, 1, juce::jmin (sliceMs, remaining)) < 0 && errno != EINTR)
            return false;
    }

    return true;
}

//==============================================================================
juce::String makeClientKey (juce::Random& random)
{
    juce::uint8 bytes[16];
    for (auto& b : bytes)
        b = (juce::uint8) random.nextInt (256);

    // Sixteen random bytes, which Base64 turns into the 24-character key the handshake calls for.
    return juce::Base64::toBase64 (bytes, sizeof (bytes));
}

juce::String buildClientRequest (const juce::String& host, const juce::String& path, const juce::String& key)
{
    return "GET " + path + " HTTP/1.1\r\n"
           + "Host: " + host + "\r\n"
           + "Upgrade: websocket\r\n"
           + "Connection: Upgrade\r\n"
           + "Sec-WebSocket-Key: " + key + "\r\n"
           + "Sec-WebSocket-Version: 13\r\n\r\n";
}

bool performClientHandshake (juce::StreamingSocket& socket,
                             const juce::String& host,
                             const juce::String& path,
                             const ClientHandshakeTimeouts& timeouts,
                             const StopCheck& shouldStop,
                             juce::Random& random)
{
    const auto request = buildClientRequest (host, path, makeClientKey (random));

    if (! sendWithin (socket, request.toRawUTF8(), request.getNumBytesAsUTF8(), timeouts.sendTimeoutMs, shouldStop))
        return false;

    juce::MemoryOutputStream response;
    const auto answered = [&response]
    { return textFromUtf8 (response.getData(), response.getDataSize()).contains ("101"); };

    // Each attempt is one read slice, used up whether it brings a byte or nothing, so maxAttempts
    // bounds both the bytes read and the idle time.
    for (int attempt = 0; attempt < timeouts.maxAttempts; ++attempt)
    {
        if (shouldStop != nullptr && shouldStop())
            break;

        const auto ready = socket.waitUntilReady (true, timeouts.readSliceMs);
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;

        // The answer is read one byte at a time, so nothing after the blank line, such as a first
        // frame, is taken off the socket.
        char byte = 0;
        if (! readOneByte (socket, byte))
            return false;

        if (byte == 0)
            continue;

        response.writeByte (byte);

        const auto size = response.getDataSize();
        // The blank line ends the headers; the handshake counts as accepted when the text contains
        // "101" anywhere.
        if (size >= 4 && std::memcmp (static_cast<const char*> (response.getData()) + size - 4, blankLine, 4) == 0)
            return answered();

        if (size > (size_t) maxHandshakeChars)
            return false;
    }

    // Running out of attempts or being stopped still judges whatever has arrived.
    return answered();
}

//==============================================================================
Frame readFrame (const ReadExactly& readExactly)
{
    const auto end = Frame { Frame::Kind::end, {}, {} };
    const auto ignored = Frame { Frame::Kind::ignored, {}, {} };

    juce::uint8 header[2];
    if (! readExactly (header, 2))
        return end;

    const int opcode = header[0] & 0x0f;
    juce::uint64 length = header[1] & 0x7f;

    if (length == 126)
    {
        juce::uint8 ext[2];
        if (! readExactly (ext, 2))
            return end;
        length = ((juce::uint64) ext[0] << 8) | ext[1];
    }
    else if (length == 127)
    {
        juce::uint8 ext[8];
        if (! readExactly (ext, 8))
            return end;
        length = 0;
        for (auto b : ext)
            length = (length << 8) | b;
    }

    // A close frame ends the stream; its payload is left unread.
    if (opcode == 8)
        return end;

    // Pings are delivered with their payload for the pong. A ping over 125 bytes falls through and
    // is read and dropped like any other frame.
    if (opcode == 9 && length <= 125)
    {
        Frame ping { Frame::Kind::ping, {}, {} };
        ping.payload.setSize ((size_t) length);
        if (length > 0 && ! readExactly (ping.payload.getData(), (size_t) length))
            return end;
        return ping;
    }

    if (length == 0)
        return ignored;

    if (length > maxDeliveredPayload)
    {
        // Too big to deliver: read it in pieces and drop it, so that the next
        // frame header is where the reader expects it.
        juce::HeapBlock<char> scratch (skipChunkBytes);
        for (auto left = length; left > 0;)
        {
            const auto piece = (size_t) juce::jmin (left, (juce::uint64) skipChunkBytes);
            if (! readExactly (scratch.get(), piece))
                return end;
            left -= piece;
        }

        return ignored;
    }

    juce::HeapBlock<char> payload ((size_t) length);
    if (! readExactly (payload.get(), (size_t) length))
        return end;

    // Only text (1) and continuation (0) frames become text, each one on its own. Binary and other
    // opcodes are read and dropped, and so is a text frame whose first byte is zero.
    if ((opcode == 0 || opcode == 1) && payload[0] != 0)
        return { Frame::Kind::text, textFromUtf8 (payload.get(), (size_t) length), {} };

    return ignored;
}

ReadExactly makeSocketReader (juce::StreamingSocket& socket, StopCheck shouldStop, int sliceMs)
{
    // The socket is captured by reference and must outlive the reader; the stop check is moved in.
    return [&socket, stop = std::move (shouldStop), sliceMs] (void* destination, size_t numBytes)
    {
        auto* dest = static_cast<char*> (destination);
        size_t got = 0;

        while (got < numBytes)
        {
            if (stop != nullptr && stop())
                return false;

            const auto ready = socket.waitUntilReady (true, sliceMs);
            if (ready < 0)
                return false;
            if (ready == 0)
                continue;

            // read takes an int, so a single call asks for at most INT_MAX bytes and the loop
            // gathers the rest.
            const auto wanted = (int) juce::jmin (numBytes - got, (size_t) std::numeric_limits<int>::max());
            const auto n = socket.read (dest + got, wanted, false);
            // A return of 0 means the peer closed, and one below 0 an error; either fails the
            // whole read.
            if (n <= 0)
                return false;

            got += (size_t) n;
        }

        return true;
    };
}

} // namespace vexora::websocket
