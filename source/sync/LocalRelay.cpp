#include "LocalRelay.h"

#include "WebSocket.h"

#include <array>

namespace vexora
{

namespace
{
constexpr int acceptPollMs = 100; ///< how often the accept thread looks at its exit flag
constexpr int senderWaitMs = 500; ///< longest sleep of the sender between wake-ups
constexpr int stopWaitMs = 1500;  ///< how long the destructor waits for each thread

//==============================================================================
/** SHA-1 of a byte string, for the handshake's accept value only. */
class Sha1
{
public:
    void update (const void* data, size_t size)
    {
        auto* bytes = static_cast<const juce::uint8*> (data);
        totalBytes += size;

        while (size > 0)
        {
            const auto n = juce::jmin (size, block.size() - used);
            std::memcpy (block.data() + used, bytes, n);
            used += n;
            bytes += n;
            size -= n;

            if (used == block.size())
            {
                processBlock (block.data());
                used = 0;
            }
        }
    }

    std::array<juce::uint8, 20> finish()
    {
        const auto bitLength = totalBytes * 8;

        const juce::uint8 marker = 0x80;
        update (&marker, 1);

        const juce::uint8 zero = 0;
        while (used != 56)
            update (&zero, 1);

        juce::uint8 length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = (juce::uint8) (bitLength >> (56 - 8 * i));
        update (length, 8);

        std::array<juce::uint8, 20> digest {};
        for (size_t i = 0; i < 5; ++i)
            for (size_t j = 0; j < 4; ++j)
                digest[i * 4 + j] = (juce::uint8) (h[i] >> (24 - 8 * j));

        return digest;
    }

    /** Folds one 64-byte block into the running state. */
    void processBlock (const juce::uint8* data)
    {
        juce::uint32 w[80];

        for (size_t t = 0; t < 16; ++t)
            w[t] = ((juce::uint32) data[t * 4] << 24) | ((juce::uint32) data[t * 4 + 1] << 16)
                   | ((juce::uint32) data[t * 4 + 2] << 8) | (juce::uint32) data[t * 4 + 3];

        for (size_t t = 16; t < 80; ++t)
            w[t] = rotl (w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

        auto a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

        for (size_t t = 0; t < 80; ++t)
        {
            juce::uint32 f, k;

            if (t < 20)
            {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            }
            else if (t < 40)
            {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            }
            else if (t < 60)
            {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            }
            else
            {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }

            const auto temp = rotl (a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl (b, 30);
            b = a;
            a = temp;
        }

        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }

private:
    static juce::uint32 rotl (juce::uint32 x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

    juce::uint32 h[5] { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0 };
    std::array<juce::uint8, 64> block {};
    size_t used = 0;
    juce::uint64 totalBytes = 0;
};
} // namespace

/** Test seam: the digest of a byte string, so that the hash can be checked
    against published vectors without exposing the class. */
std::array<juce::uint8, 20> sha1DigestForTests (const void* data, size_t size)
{
    Sha1 sha;
    sha.update (data, size);
    return sha.finish();
}

//==============================================================================
LocalRelay::LocalRelay (int portToUse, Timeouts timeoutsToUse)
    : port (portToUse)
    , timeouts (timeoutsToUse)
{
}

LocalRelay::~LocalRelay()
{
    acceptThread.signalThreadShouldExit();
    senderThread.signalThreadShouldExit();
    wakeEvent.signal();

    acceptThread.stopThread (stopWaitMs);
    senderThread.stopThread (stopWaitMs);

    // The members then go in reverse order: threads, event, queue (unsent texts
    // are dropped), and the slaves' sockets, which close as they are destroyed.
}

void LocalRelay::start()
{
    if (! senderThread.isThreadRunning())
        senderThread.startThread (juce::Thread::Priority::low);

    if (! acceptThread.isThreadRunning())
        acceptThread.startThread (juce::Thread::Priority::low);
}

void LocalRelay::enqueueMessage (const juce::String& text)
{
    {
        const juce::ScopedLock sl (queueLock);
        outgoing.push_back (text);
    }

    wakeEvent.signal();
}

void LocalRelay::broadcastSetlist (const juce::String& setlistJson)
{
    enqueueMessage (makeSetlistMessage (setlistJson));
}

juce::String LocalRelay::makeSetlistMessage (const juce::String& setlistJson)
{
    auto* message = new juce::DynamicObject();
    message->setProperty ("type", "setlist");
    message->setProperty ("payload", setlistJson);
    return juce::JSON::toString (juce::var (message), false);
}

juce::String LocalRelay::computeAcceptValue (const juce::String& key)
{
    const auto text = key + websocket::guid;

    Sha1 sha;
    sha.update (text.toRawUTF8(), text.getNumBytesAsUTF8());
    const auto digest = sha.finish();

    return juce::Base64::toBase64 (digest.data(), digest.size());
}

juce::String LocalRelay::getStartFailure() const
{
    if (! portUnavailable.load())
        return {};

    return "Slave relay off: TCP port " + juce::String (port) + " is taken (another instance or program)";
}

//==============================================================================
bool LocalRelay::performServerHandshake (juce::StreamingSocket& socket)
{
    const auto shouldStop = [this]
    { return acceptThread.threadShouldExit(); };

    websocket::ServerHandshakeTimeouts limits;
    limits.requestDeadlineMs = timeouts.handshakeMs;

    const auto request = websocket::readServerRequest (socket, limits, shouldStop);
    if (! request.has_value())
        return false;

    const auto key = websocket::findClientKey (*request);
    if (key.isEmpty())
        return false;

    const auto response = websocket::buildServerResponse (computeAcceptValue (key));
    return websocket::sendWithin (socket, response.toRawUTF8(), response.getNumBytesAsUTF8(), timeouts.sendMs, shouldStop);
}

void LocalRelay::AcceptThread::run()
{
    juce::StreamingSocket listener;

    // A port already taken (another instance on this machine) leaves this
    // instance without a relay; slaves simply cannot connect to it.
    if (! listener.createListener (relay.port))
    {
        relay.portUnavailable = true;
        return;
    }

    relay.portUnavailable = false;
    relay.listeningPort = listener.getBoundPort();

    while (! threadShouldExit())
    {
        const auto ready = listener.waitUntilReady (true, acceptPollMs);

        if (ready < 0)
        {
            wait (acceptPollMs);
            continue;
        }

        if (ready == 0)
            continue;

        std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
        if (client == nullptr)
            continue;

        if (relay.performServerHandshake (*client))
        {
            const juce::ScopedLock sl (relay.clientsLock);
            relay.clients.push_back (std::move (client));
            relay.clientCount = (int) relay.clients.size();
        }
        // A refused connection closes as its socket goes out of scope.
    }

    relay.listeningPort = 0;
    listener.close();
}

void LocalRelay::SenderThread::run()
{
    while (! threadShouldExit())
    {
        relay.wakeEvent.wait (senderWaitMs);

        std::vector<juce::String> batch;
        {
            const juce::ScopedLock sl (relay.queueLock);
            batch.swap (relay.outgoing);
        }

        if (! batch.empty())
            relay.sendBatch (batch);
    }
}

void LocalRelay::sendBatch (const std::vector<juce::String>& batch)
{
    const auto shouldStop = [this]
    { return senderThread.threadShouldExit(); };

    const juce::ScopedLock sl (clientsLock);

    for (const auto& text : batch)
    {
        // Texts queued while nobody listens are dropped.
        if (clients.empty() || shouldStop())
            break;

        const auto frame = websocket::encodeTextFrame (text);

        std::vector<std::unique_ptr<juce::StreamingSocket>> kept;
        kept.reserve (clients.size());

        for (auto& client : clients)
            if (client->isConnected()
                && websocket::sendWithin (*client, frame.getData(), frame.getSize(), timeouts.sendMs, shouldStop))
                kept.push_back (std::move (client));

        // Every slave not kept has gone, or could not take the whole frame in
        // time (its stream would be cut mid-frame anyway): its socket closes here.
        clients = std::move (kept);
        clientCount = (int) clients.size();
    }
}

} // namespace vexora
