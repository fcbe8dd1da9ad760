#include "CueSyncClient.h"

#include "MasterSetlist.h"
#include "WebSocket.h"
#include "text/JsonText.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

/** Lets the system notice a peer that vanished while the link is idle, and
    keeps the entries of routers and NATs on the way alive. */
void enableKeepAlive (juce::StreamingSocket& socket, const CueSyncClientOptions& options)
{
    const auto fd = socket.getRawSocketHandle();
    if (fd < 0)
        return;

    int one = 1;
    ::setsockopt (fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof (one));

    const int idle = options.keepAliveIdleSeconds, interval = options.keepAliveIntervalSeconds, probes = options.keepAliveProbes;
#if defined(TCP_KEEPIDLE)
    ::setsockopt (fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof (idle));
#elif defined(TCP_KEEPALIVE)
    ::setsockopt (fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof (idle));
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt (fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof (interval));
#endif
#if defined(TCP_KEEPCNT)
    ::setsockopt (fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof (probes));
#endif
    juce::ignoreUnused (idle, interval, probes);
}

/** A state member: absent reads as the fallback, a refused value keeps the last one. */
template <typename T>
T stateMember (const juce::var& value, std::optional<T> taken, T absent, T& last)
{
    if (value.isVoid() || value.isUndefined())
        return last = absent;

    if (taken.has_value())
        return last = *taken;

    return last;
}

std::optional<int> masterInt (const juce::var& value, int limit)
{
    if (const auto number = masterNumber (value, -(double) limit, (double) limit))
        return (int) *number;
    return std::nullopt;
}

/** A text member: absent reads as "", anything but a JSON string is refused. */
std::optional<juce::String> textMember (const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return juce::String();
    return masterString (value);
}

std::optional<bool> masterBool (const juce::var& value)
{
    if (value.isBool())
        return (bool) value;
    return std::nullopt;
}
} // namespace

//==============================================================================
CueSyncClient::CueSyncClient (Options optionsToUse)
    : juce::Thread ("CueSyncClient")
    , options (std::move (optionsToUse))
    , resolver (options.lookUp)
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

    // Leave the old connection first, so that its end is not taken for a
    // lost master; nothing of the old master is lost, nor already applied.
    shouldConnect = true;
    reconnectRequested = true;
    masterLost = false;
    applied.forget();
    notify();

    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);
}

void CueSyncClient::disable()
{
    shouldConnect = false;
    connected = false;
    reconnectRequested = false;
    masterLost = false; // after shouldConnect: the connection's end is not a loss
    notify();
}

SyncLinkStatus CueSyncClient::getLinkStatus() const
{
    SyncLinkStatus status;
    status.connected = connected;
    status.masterLost = masterLost;
    status.masterBusy = masterBusy && ! masterLost;
    status.cuesReceived = cuesReceived;
    status.masterText = getMasterText();
    return status;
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
        const auto section = textMember (meta["section"]);
        const auto song = textMember (meta["song"]);
        const int index = jsonInt (meta["index"]);

        if (! section.has_value() || ! song.has_value())
            return; // a name that is not a text: refused

        ++cuesReceived;
        if (onCue)
            onCue (*section, *song, index);
    }
    else if (type == "state")
    {
        lastStateAt = juce::Time::getMillisecondCounter();
        masterBusy = false;

        int bar = 0, beat = 0;
        double bpm = 0.0, barsUntil = 0.0;
        bool playing = false;
        juce::String nextCue, section, song;
        {
            const juce::ScopedLock sl (lastStateLock);
            auto& last = lastState;
            bar = stateMember (message["bar"], masterInt (message["bar"], masterlimits::maxBar), 0, last.bar);
            beat = stateMember (message["beat"], masterInt (message["beat"], masterlimits::maxBeat), 0, last.beat);
            bpm = stateMember (message["bpm"], masterNumber (message["bpm"], masterlimits::minBpm, masterlimits::maxBpm), 0.0, last.bpm);
            barsUntil = stateMember (message["barsUntil"],
                                     masterNumber (message["barsUntil"], -masterlimits::maxBars, masterlimits::maxBars),
                                     0.0,
                                     last.barsUntil);
            playing = stateMember (message["playing"], masterBool (message["playing"]), false, last.playing);
            nextCue = stateMember (message["nextCue"], masterString (message["nextCue"]), {}, last.nextCue);
            section = stateMember (message["currentSection"], masterString (message["currentSection"]), {}, last.section);
            song = stateMember (message["song"], masterString (message["song"]), {}, last.song);
        }

        if (onState)
        {
            LiveState state;
            state.liveNextCue = nextCue;
            state.liveSection = section;
            state.liveSong = song;
            state.liveBar = bar;
            state.liveBeat = beat;
            state.liveBpm = bpm;
            state.liveBarsUntil = barsUntil;
            state.livePlaying = playing;
            onState (state);
        }
    }
    else if (type == "setlist")
    {
        const auto payload = masterString (message["payload"]).value_or (juce::String());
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

        const websocket::StopCheck leave = [this]
        { return mustLeaveConnection(); };

        // The look-up and the connection share the connect time-out; a name
        // server that does not answer costs no more than an unreachable master.
        const auto startedAt = juce::Time::getMillisecondCounter();
        const auto address = resolver.resolve (target.host, options.connectTimeoutMs, leave);
        const auto left = options.connectTimeoutMs - (int) (juce::Time::getMillisecondCounter() - startedAt);

        juce::StreamingSocket socket;

        if (! address.has_value() || mustLeaveConnection() || ! socket.connect (*address, target.port, juce::jmax (1, left)))
        {
            connected = false;
            if (! reconnectRequested && shouldConnect)
                backOff (masterLost ? options.lostMasterRetryMs : options.failedConnectBackoffMs);
            continue;
        }

        enableKeepAlive (socket, options);

        // A handshake cut short by a new target or by disabling is not used,
        // even when the answer so far looked like an upgrade.
        if (websocket::performClientHandshake (socket, target.host, target.path, {}, leave, random) && ! mustLeaveConnection())
        {
            connected = true;
            readUntilDropped (socket, random);
        }

        connected = false;
        following = false;
        masterBusy = false;
        socket.close();

        if (shouldConnect && ! reconnectRequested && ! threadShouldExit())
            backOff (masterLost ? options.lostMasterRetryMs : options.lostConnectionBackoffMs);
    }

    connected = false;
    following = false;
}

void CueSyncClient::loseMaster()
{
    following = false;
    masterBusy = false;
    masterLost = true;

    if (onMasterLost)
        onMasterLost();
}

void CueSyncClient::readUntilDropped (juce::StreamingSocket& socket, juce::Random& random)
{
    auto lastFrameAt = juce::Time::getMillisecondCounter();
    const auto silent = [this, &lastFrameAt]
    { return following && (int) (juce::Time::getMillisecondCounter() - lastFrameAt) >= options.masterSilenceMs; };

    // A frame cut off half-way is given up like a silent master.
    const auto reader = websocket::makeSocketReader (
        socket,
        [this, &silent]
        { return mustLeaveConnection() || silent(); },
        options.frameWaitMs);
    int idlePasses = 0;

    // The connection ended without this client choosing to leave it.
    const auto ended = [this]
    {
        if (following && ! mustLeaveConnection())
            loseMaster();
    };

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

    const websocket::StopCheck leaveNow = [this]
    { return mustLeaveConnection(); };

    while (! mustLeaveConnection())
    {
        masterBusy = following && (int) (juce::Time::getMillisecondCounter() - lastStateAt.load()) >= options.masterSilenceMs;

        if (silent())
        {
            // Powered off, unplugged or out of Wi-Fi range: nothing closes
            // the connection, the master just stops talking.
            loseMaster();
            return;
        }

        const auto ready = socket.waitUntilReady (true, options.frameWaitMs);
        if (ready < 0)
            return ended();

        if (ready == 0)
        {
            passWithoutMessage();
            continue;
        }

        const auto frame = websocket::readFrame (reader);

        if (frame.kind == websocket::Frame::Kind::end)
            return ended();

        lastFrameAt = juce::Time::getMillisecondCounter();

        if (frame.kind == websocket::Frame::Kind::ping)
        {
            // Answered at once; a pong that cannot go out means the link is gone.
            const auto pong = websocket::encodeClientPong (frame.payload, random);
            if (! websocket::sendWithin (socket, pong.getData(), pong.getSize(), options.masterSilenceMs, leaveNow))
                return ended();
        }

        if (frame.kind == websocket::Frame::Kind::text)
        {
            if (! following)
            {
                following = true;
                masterLost = false;
                lastStateAt = lastFrameAt; // busy only after a whole silence of its state
            }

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
