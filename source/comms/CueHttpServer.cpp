#include "CueHttpServer.h"

#include "WebAssets.h"
#include "engine/PluginProcessor.h"
#include "text/Utf8Text.h"

#include <algorithm>
#include <cstring>

#if ! JUCE_WINDOWS
#include <cerrno>
#include <sys/socket.h>
#endif

namespace vexora
{

namespace
{
/** Milliseconds from now until a deadline on the millisecond counter (negative once passed). */
int msUntil (juce::uint32 deadline) noexcept
{
    return (int) (deadline - juce::Time::getMillisecondCounter());
}

juce::uint32 msFromNow (int ms) noexcept
{
    return juce::Time::getMillisecondCounter() + (juce::uint32) ms;
}

/** Longest single wait, so that stopping the thread is never held up for long. */
constexpr int waitSliceMs = 100;

/** Sends without raising SIGPIPE when the client has gone: write errors are
    ignored, and a signal would end the host. */
int sendSome (juce::StreamingSocket& socket, const char* data, size_t size)
{
#if JUCE_WINDOWS
    return socket.write (data, (int) size);
#else
#ifdef MSG_NOSIGNAL
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0; // SO_NOSIGPIPE is set on the socket instead
#endif
    return (int) ::send (socket.getRawSocketHandle(), data, size, flags);
#endif
}

bool shouldRetrySend() noexcept
{
#if JUCE_WINDOWS
    return false;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

const char* findBytes (const char* begin, const char* end, const char* needle) noexcept
{
    const auto n = std::strlen (needle);
    const auto* found = std::search (begin, end, needle, needle + n);
    return found == end ? nullptr : found;
}

const char* findBytesIgnoringCase (const char* begin, const char* end, const char* lowerCaseNeedle) noexcept
{
    const auto n = std::strlen (lowerCaseNeedle);
    const auto* found = std::search (begin,
                                     end,
                                     lowerCaseNeedle,
                                     lowerCaseNeedle + n,
                                     [] (char a, char b)
                                     { return juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) a) == (juce::juce_wchar) (unsigned char) b; });
    return found == end ? nullptr : found;
}

/** Raises a flag for the life of a scope. */
struct ScopedFlag
{
    explicit ScopedFlag (std::atomic<bool>& f)
        : flag (f)
    {
        flag = true;
    }
    ~ScopedFlag() { flag = false; }
    std::atomic<bool>& flag;
};

struct Answer
{
    const char* contentType;
    const char* data;
    size_t size;
};

const char* const jsonType = "application/json; charset=utf-8";
const char* const okBody = "{\"ok\":true}";

juce::MemoryBlock frame (const Answer& a)
{
    const auto head = juce::String ("HTTP/1.0 200 OK\r\nContent-Type: ") + a.contentType
                      + "\r\nContent-Length: " + juce::String ((juce::uint64) a.size)
                      + "\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *"
                        "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
                        "\r\nAccess-Control-Allow-Headers: Content-Type\r\nConnection: close\r\n\r\n";

    juce::MemoryBlock out (head.getNumBytesAsUTF8() + a.size);
    out.copyFrom (head.toRawUTF8(), 0, head.getNumBytesAsUTF8());
    if (a.size > 0)
        out.copyFrom (a.data, (int) head.getNumBytesAsUTF8(), a.size);
    return out;
}

juce::MemoryBlock frameText (const char* contentType, const juce::String& body)
{
    return frame ({ contentType, body.toRawUTF8(), body.getNumBytesAsUTF8() });
}

juce::MemoryBlock frameAsset (const juce::String& route)
{
    const auto asset = getWebAsset (route);
    return frame ({ asset.contentType, asset.data, asset.size });
}
} // namespace

const char* const CueHttpServer::badRequestResponse = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

//==============================================================================
CueHttpServer::CueHttpServer (CommsModel& m, LiveStateSource source, int listenPort, int deadlineMs)
    : juce::Thread ("VexoraCueHttp")
    , model (m)
    , liveState (std::move (source))
    , port (listenPort)
    , requestDeadlineMs (std::max (1, deadlineMs))
{
}

CueHttpServer::~CueHttpServer()
{
    stopThread (stopTimeoutMs);

    if (onStopped)
        onStopped();
}

//==============================================================================
void CueHttpServer::run()
{
    juce::StreamingSocket listener;
    if (! listener.createListener (port, {}))
    {
        portUnavailable = true; // port in use: nothing is served
        return;
    }

    portUnavailable = false;
    boundPort = listener.getBoundPort();

    if (onListening)
        onListening (boundPort.load());

    auto nextAddressCheck = msFromNow (addressCheckIntervalMs);

    while (! threadShouldExit())
    {
        if (msUntil (nextAddressCheck) <= 0)
        {
            if (onAddressCheck)
                onAddressCheck();
            nextAddressCheck = msFromNow (addressCheckIntervalMs);
        }

        if (! listener.isConnected())
            break;

        const auto ready = listener.waitUntilReady (true, acceptPollMs);
        if (ready < 0)
            break;

        // The next connection is accepted only once this one is answered.
        if (ready > 0)
            handleClient (std::unique_ptr<juce::StreamingSocket> (listener.waitForNextConnection()));
    }

    boundPort = -1;
}

juce::String CueHttpServer::getStartFailure() const
{
    if (! portUnavailable.load())
        return {};

    return "Crew app off: TCP port " + juce::String (port) + " is taken (another instance or program)";
}

//==============================================================================
void CueHttpServer::handleClient (std::unique_ptr<juce::StreamingSocket> socket)
{
    if (socket == nullptr)
        return;

    const ScopedFlag busy (handlingClient);

#if ! JUCE_WINDOWS && ! defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    const int on = 1;
    setsockopt (socket->getRawSocketHandle(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof (on));
#endif

    const auto request = readRequest (*socket, msFromNow (requestDeadlineMs));

    if (threadShouldExit())
        return; // shutting down: close without an answer

    const auto requestText = textFromUtf8 (request.getData(), request.getSize());

    if (onRequest)
        onRequest (requestText);

    const auto answer = respond (requestText);

    // Written in full unless the client stops taking it for a whole deadline;
    // write errors are ignored.
    const auto* data = static_cast<const char*> (answer.getData());
    size_t written = 0;
    const auto deadline = msFromNow (requestDeadlineMs);

    while (written < answer.getSize() && ! threadShouldExit())
    {
        const auto n = sendSome (*socket, data + written, answer.getSize() - written);

        if (n > 0)
        {
            written += (size_t) n;
            continue;
        }

        const auto left = msUntil (deadline);
        if (n == 0 || ! shouldRetrySend() || left <= 0
            || socket->waitUntilReady (false, std::min (left, waitSliceMs)) < 0)
            break;
    }

    socket->close();
}

juce::MemoryBlock CueHttpServer::readRequest (juce::StreamingSocket& socket, juce::uint32 deadline)
{
    juce::MemoryBlock buffer;
    char chunk[readChunkBytes];
    size_t total = 0;

    for (;;)
    {
        if (! socket.isConnected())
            break;

        // Wait up to readWaitMs for data, but never past the request's deadline.
        const auto readDeadline = msUntil (deadline) < readWaitMs ? deadline : msFromNow (readWaitMs);
        int ready = 0;

        while (ready == 0 && ! threadShouldExit())
        {
            const auto left = msUntil (readDeadline);
            if (left <= 0)
                break;

            ready = socket.waitUntilReady (true, std::min (left, waitSliceMs));
        }

        if (ready <= 0)
            break;

        const auto n = socket.read (chunk, readChunkBytes, false);
        if (n <= 0)
            break;

        buffer.append (chunk, (size_t) n);

        if (isRequestComplete (static_cast<const char*> (buffer.getData()), buffer.getSize()))
            break;

        total += (size_t) n;
        if (total > (size_t) maxRequestBytes)
            break;
    }

    return buffer;
}

bool CueHttpServer::isRequestComplete (const char* data, size_t size)
{
    const auto* end = data + size;
    const auto* headEnd = findBytes (data, end, "\r\n\r\n");
    if (headEnd == nullptr)
        return false;

    juce::int64 contentLength = 0;
    static constexpr char header[] = "content-length:";

    if (const auto* found = findBytesIgnoringCase (data, headEnd, header))
    {
        const auto* valueStart = found + sizeof (header) - 1;
        const auto* lineEnd = findBytes (valueStart, headEnd, "\r\n");
        const auto* valueEnd = lineEnd != nullptr ? lineEnd : headEnd;
        contentLength = parseDecimal (textFromUtf8 (valueStart, (size_t) (valueEnd - valueStart)).trim());
    }

    const auto bodyBytes = (juce::int64) (end - (headEnd + 4));
    return bodyBytes >= contentLength;
}

//==============================================================================
juce::MemoryBlock CueHttpServer::respond (const juce::String& request)
{
    const auto firstSpace = request.indexOfChar (' ');
    const auto secondSpace = firstSpace < 0 ? -1 : request.indexOfChar (firstSpace + 1, ' ');

    if (secondSpace < 0)
        return juce::MemoryBlock (badRequestResponse, std::strlen (badRequestResponse));

    const auto method = request.substring (0, firstSpace);
    const auto target = request.substring (firstSpace + 1, secondSpace);

    if (method == "OPTIONS")
        return frame ({ "text/plain", "", 0 });

    if (method == "POST")
    {
        const auto blankLine = request.indexOf ("\r\n\r\n");
        const auto body = blankLine < 0 ? juce::String() : request.substring (blankLine + 4);

        if (target.startsWith ("/msg"))
        {
            model.postMessage (extractJsonField (body, "fromId"),
                               extractJsonField (body, "role"),
                               extractJsonField (body, "name"),
                               extractJsonField (body, "channel"),
                               extractJsonField (body, "text"),
                               extractJsonField (body, "preset") == "true");
            return frame ({ jsonType, okBody, std::strlen (okBody) });
        }

        if (target.startsWith ("/join"))
        {
            model.joinUser (extractJsonField (body, "id"),
                            extractJsonField (body, "role"),
                            extractJsonField (body, "name"));
            return frame ({ jsonType, okBody, std::strlen (okBody) });
        }

        if (target.startsWith ("/unread"))
            return frameText (jsonType,
                              model.buildUnreadJson (extractJsonField (body, "fromId"),
                                                     extractJsonField (body, "channels"),
                                                     extractJsonField (body, "since")));
    }
    else if (method == "GET")
    {
        for (const auto* asset : { "/manifest.json", "/icon.svg", "/sw.js", "/qrcode.js" })
            if (target.startsWith (asset))
                return frameAsset (asset);

        if (target.startsWith ("/messages"))
        {
            auto channel = urlDecode (extractQueryArg (target, "channel"));
            if (channel.isEmpty())
                channel = "general";

            return frameText (jsonType, buildMessagesJson (channel, parseDecimal (extractQueryArg (target, "since"))));
        }

        if (target.startsWith ("/users"))
            return frameText (jsonType, buildUsersJson());

        if (target.startsWith ("/state"))
            return frameText (jsonType, buildStateJson());
    }

    return frameAsset ("/");
}

juce::String CueHttpServer::buildMessagesJson (const juce::String& channel, juce::int64 since) const
{
    return model.buildMessagesJson (channel, since);
}

juce::String CueHttpServer::buildUsersJson() const
{
    return model.buildUsersJson();
}

juce::String CueHttpServer::buildStateJson() const
{
    return vexora::buildStateJson (liveState ? liveState() : LiveState {});
}

//==============================================================================
juce::String CueHttpServer::extractJsonField (const juce::String& json, const juce::String& key)
{
    const auto quotedKey = "\"" + key + "\"";
    const auto keyPos = json.indexOf (quotedKey);
    if (keyPos < 0)
        return {};

    const auto colon = json.indexOfChar (keyPos + quotedKey.length(), ':');
    if (colon < 0)
        return {};

    auto p = json.getCharPointer() + colon + 1;
    while (*p == ' ' || *p == '\t')
        ++p;

    if (p.isEmpty())
        return {};

    juce::String result;

    if (*p == '"')
    {
        ++p;
        const auto start = p;
        juce::MemoryOutputStream out;

        // Fast path: no escapes before the closing quote.
        while (! p.isEmpty() && *p != '"' && *p != '\\')
            ++p;

        if (p.isEmpty() || *p == '"')
            return juce::String (start, p);

        out << juce::String (start, p);

        while (! p.isEmpty())
        {
            const auto c = p.getAndAdvance();

            if (c == '"')
                break;

            if (c != '\\')
            {
                out.appendUTF8Char (c);
                continue;
            }

            if (p.isEmpty())
            {
                out << "\\"; // a backslash as the last character stays
                break;
            }

            const auto escaped = p.getAndAdvance();
            switch (escaped)
            {
                case 'n':
                    out << "\n";
                    break;
                case 'r':
                    out << "\r";
                    break;
                case 't':
                    out << "\t";
                    break;
                default:
                    out.appendUTF8Char (escaped); // \" \/ \\ and any other: the character itself
                    break;
            }
        }

        return out.toUTF8();
    }

    const auto start = p;
    while (! p.isEmpty() && *p != '\t' && *p != '\n' && *p != '\r' && *p != ' ' && *p != ',' && *p != '}')
        ++p;

    return juce::String (start, p);
}

juce::String CueHttpServer::extractQueryArg (const juce::String& target, const juce::String& name)
{
    const auto question = target.indexOfChar ('?');
    if (question < 0)
        return {};

    auto piece = target.getCharPointer() + question + 1;

    for (;;)
    {
        auto pieceEnd = piece;
        while (! pieceEnd.isEmpty() && *pieceEnd != '&')
            ++pieceEnd;

        auto equals = piece;
        while (equals != pieceEnd && *equals != '=')
            ++equals;

        if (equals != pieceEnd && juce::String (piece, equals) == name)
            return juce::String (equals + 1, pieceEnd);

        if (pieceEnd.isEmpty())
            return {};

        piece = pieceEnd + 1;
    }
}

juce::String CueHttpServer::urlDecode (const juce::String& text)
{
    juce::MemoryOutputStream bytes;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (c == '+')
        {
            bytes.writeByte (' ');
        }
        else if (c == '%' && ! p.isEmpty() && ! (p + 1).isEmpty())
        {
            int value = 0;
            for (int i = 0; i < 2; ++i)
            {
                const auto digit = juce::CharacterFunctions::getHexDigitValue (p.getAndAdvance());
                if (digit >= 0)
                    value = value * 16 + digit;
            }

            if (value != 0)
                bytes.writeByte ((char) value);
        }
        else
        {
            bytes.appendUTF8Char (c);
        }
    }

    // Escapes can spell any bytes, well-formed UTF-8 or not.
    return textFromUtf8 (bytes.getData(), bytes.getDataSize());
}

juce::String CueHttpServer::jsonEscape (const juce::String& text)
{
    auto needsEscape = [] (juce::juce_wchar c)
    { return c < 32 || c == '"' || c == '\\'; };

    auto p = text.getCharPointer();
    while (! p.isEmpty() && ! needsEscape (*p))
        ++p;

    if (p.isEmpty())
        return text;

    juce::MemoryOutputStream out ((size_t) text.getNumBytesAsUTF8() + 16);
    out << juce::String (text.getCharPointer(), p);

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '\t':
                out << "\\t";
                break;
            case '\n':
                out << "\\n";
                break;
            case '\r':
                out << "\\r";
                break;
            case '"':
                out << "\\\"";
                break;
            case '\\':
                out << "\\\\";
                break;
            default:
                if (c < 32)
                    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
                else
                    out.appendUTF8Char (c);
                break;
        }
    }

    return out.toUTF8();
}

} // namespace vexora
