#include "CueSyncClient.h"

#include "MasterSetlist.h"
#include "WebSocket.h"
#include "text/JsonText.h"

namespace vexora
{

namespace
{
/** Passes without a text message after which the reader pauses once more. */
constexpr int idlePassesBeforePause = 19;

/** A host that could never be connected to, and would put line breaks or
    spaces into the handshake's Host header, is treated like no host at all. */
bool isUsableHost (const juce::String& host)
{
    if (host.isEmpty())
        return false;

    for (auto p = host.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p <= ' ' || *p == 0x7f)
            return false;

    return true;
}

bool isUnreservedInUrl (juce::uint8 c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~';
}

juce::String normaliseShowCode (const juce::String& showCode)
{
    return showCode.trim().toUpperCase();
}
} // namespace

//==============================================================================
CueSyncClient::CueSyncClient (Options optionsToUse)
    : juce::Thread ("CueSyncClient")
    , options (std::move (optionsToUse))
    , port (options.masterPort)
    , cloudHost (options.cloudHost)
{
}

CueSyncClient::~CueSyncClient()
{
    signalThreadShouldExit();
    notify();
    stopThread (options.stopTimeoutMs);
}

//==============================================================================
void CueSyncClient::connectToMaster (const juce::String& address)
{
    const auto trimmed = address.trim();
    setTarget ({ trimmed, options.masterPort, relayPath, trimmed + ":" + juce::String (options.masterPort) });
}

void CueSyncClient::connectToCloud (const juce::String& showCode)
{
    setTarget ({ getCloudHost(), options.cloudPort, cloudPathForCode (showCode), "cloud:" + normaliseShowCode (showCode) });
}

void CueSyncClient::setTarget (const Target& target)
{
    {
        const juce::ScopedLock sl (targetLock);
        host = target.host;
        port = target.port;
        path = target.path;
        masterText = target.masterText;
    }

    shouldConnect = true;
    reconnectRequested = true;
    notify();

    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);
}

void CueSyncClient::disable()
{
    shouldConnect = false;
    connected = false;
    reconnectRequested = false;
    notify();
}

CueSyncClient::Target CueSyncClient::getTarget() const
{
    const juce::ScopedLock sl (targetLock);
    return { host, port, path, masterText };
}

juce::String CueSyncClient::getMasterText() const
{
    const juce::ScopedLock sl (targetLock);
    return masterText;
}

juce::String CueSyncClient::getCloudHost() const
{
    const juce::ScopedLock sl (targetLock);
    return cloudHost;
}

void CueSyncClient::setCloudHost (const juce::String& hostName)
{
    const juce::ScopedLock sl (targetLock);
    cloudHost = hostName.trim();
}

juce::String CueSyncClient::cloudPathForCode (const juce::String& showCode)
{
    // The code goes into the request line: anything but letters, digits and
    // "-._~" is percent-encoded, so that a typed space or line break cannot
    // end the line or add a header.
    const auto code = normaliseShowCode (showCode);
    juce::String escaped;

    for (const auto* p = code.toRawUTF8(); *p != 0; ++p)
    {
        const auto c = (juce::uint8) *p;
        if (isUnreservedInUrl (c))
            escaped << (char) c;
        else
            escaped << "%" << juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
    }

    return "/ws?code=" + escaped + "&role=receiver";
}

//==============================================================================
void CueSyncClient::dispatchMessage (const juce::String& text)
{
    const auto message = parseJson (text);
    if (! message.isObject())
        return;

    const auto type = message["type"].toString();

    if (type == "cue")
    {
        const auto& meta = message["meta"];
        const auto section = meta["section"].toString();
        const auto song = meta["song"].toString();
        const int index = jsonInt (meta["index"]);

        ++cuesReceived;
        if (onCue)
            onCue (section, song, index);
    }
    else if (type == "state")
    {
        if (onState)
            onState (message["nextCue"].toString(),
                     message["currentSection"].toString(),
                     message["song"].toString(),
                     jsonInt (message["bar"]),
                     jsonInt (message["beat"]),
                     jsonDouble (message["bpm"]),
                     jsonDouble (message["barsUntil"]),
                     jsonBool (message["playing"]));
    }
    else if (type == "setlist")
    {
        const auto payload = message["payload"].toString();
        if (payload.isNotEmpty() && onSetlist)
            onSetlist (payload);
    }
}

//==============================================================================
void CueSyncClient::run()
{
    juce::Random random; // randomly seeded: handshake keys differ per connection

    while (! threadShouldExit())
    {
        if (! shouldConnect)
        {
            connected = false;
            wait (options.idlePollMs);
            continue;
        }

        reconnectRequested = false;
        const auto target = getTarget();

        if (! isUsableHost (target.host))
        {
            wait (options.noTargetPollMs);
            continue;
        }

        juce::StreamingSocket socket;

        if (! socket.connect (target.host, target.port, options.connectTimeoutMs))
        {
            connected = false;
            if (! reconnectRequested && shouldConnect)
                backOff (options.failedConnectBackoffMs);
            continue;
        }

        const websocket::StopCheck leave = [this]
        { return mustLeaveConnection(); };

        // A handshake cut short by a new target or by disabling is not used,
        // even when the answer so far looked like an upgrade.
        if (websocket::performClientHandshake (socket, target.host, target.path, {}, leave, random) && ! mustLeaveConnection())
        {
            connected = true;
            readUntilDropped (socket);
        }

        connected = false;
        socket.close();

        if (shouldConnect && ! reconnectRequested && ! threadShouldExit())
            backOff (options.lostConnectionBackoffMs);
    }

    connected = false;
}

void CueSyncClient::readUntilDropped (juce::StreamingSocket& socket)
{
    const auto reader = websocket::makeSocketReader (
        socket,
        [this]
        { return mustLeaveConnection(); },
        options.frameWaitMs);
    int idlePasses = 0;

    const auto passWithoutMessage = [this, &idlePasses]
    {
        if (idlePasses > idlePassesBeforePause)
        {
            wait (options.frameWaitMs);
            idlePasses = 0;
        }
        else
        {
            ++idlePasses;
        }
    };

    while (! mustLeaveConnection())
    {
        const auto ready = socket.waitUntilReady (true, options.frameWaitMs);
        if (ready < 0)
            return;

        if (ready == 0)
        {
            passWithoutMessage();
            continue;
        }

        const auto frame = websocket::readFrame (reader);

        if (frame.kind == websocket::Frame::Kind::end)
            return;

        if (frame.kind == websocket::Frame::Kind::text)
        {
            dispatchMessage (frame.text);
            idlePasses = 0;
        }
        else
        {
            passWithoutMessage();
        }
    }
}

bool CueSyncClient::mustLeaveConnection() const
{
    return threadShouldExit() || ! shouldConnect || reconnectRequested;
}

void CueSyncClient::backOff (int totalMs)
{
    const auto step = juce::jmax (1, options.backoffStepMs);

    // A wake-up left over from an earlier configuration call must not cut the
    // first step short; a new one is caught by the flags checked below.
    wait (0);

    for (int waited = 0; waited < totalMs; waited += step)
    {
        if (threadShouldExit() || ! shouldConnect || reconnectRequested)
            return;

        wait (juce::jmin (step, totalMs - waited));
    }
}

} // namespace vexora
