#include "AppProbe.h"

#include <juce_events/juce_events.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vexora
{

namespace
{
const juce::String localHost { "127.0.0.1" };

bool tcpAnswers (const juce::String& host, int port, int timeoutMs)
{
    juce::StreamingSocket socket;
    // Only whether the connect succeeds within the time-out matters. The socket is closed right
    // away without sending anything.
    const bool connected = socket.connect (host, port, timeoutMs);
    socket.close();
    return connected;
}

bool oscAnswers (const juce::String& host, int port, const juce::MemoryBlock& packet, int timeoutMs)
{
    juce::DatagramSocket socket (false);
    // Binding to port 0 takes any free local port, which is where a reply will arrive.
    if (! socket.bindToPort (0))
        return false;

    if (socket.write (host, port, packet.getData(), (int) packet.getSize()) < 0)
        return false;

    // Any reply from anyone counts: consoles answer from their own port.
    if (socket.waitUntilReady (true, timeoutMs) != 1)
        return false;

    char reply[512];
    // A single non-blocking read of at least one byte is enough. The reply's content is not
    // examined.
    return socket.read (reply, (int) sizeof (reply), false) >= 1;
}
} // namespace

//==============================================================================
juce::String AppProbeResult::buttonText() const
{
    if (address.isEmpty())
        return "Not found";

    return found ? "Found" : "Set";
}

//==============================================================================
juce::String AppProbe::ownAddress (const juce::Array<juce::IPAddress>& addresses)
{
    for (const auto& a : addresses)
        if (! a.isIPv6 && a.toString() != localHost)
            return a.toString();

    return localHost;
}

juce::StringArray AppProbe::candidates (const juce::String& own)
{
    const auto prefix = own.upToLastOccurrenceOf (".", true, false);

    juce::StringArray list { localHost };
    for (int i = 1; i <= 254; ++i)
    {
        const auto candidate = prefix + juce::String (i);
        if (candidate != own)
            list.add (candidate);
    }

    return list;
}

juce::MemoryBlock AppProbe::oscProbePacket (const juce::String& address)
{
    juce::MemoryOutputStream out;
    out.write (address.toRawUTF8(), address.getNumBytesAsUTF8());
    out.writeByte (0);
    // The address is padded to a 4-byte boundary. For "/ping", 5 bytes plus the zero makes 6,
    // padded to 8, then the 4-byte type tag gives a 12-byte packet.
    while (out.getDataSize() % 4 != 0)
        out.writeByte (0);

    out.write (",\0\0\0", 4);
    return out.getMemoryBlock();
}

bool AppProbe::localUdpPortInUse (int port)
{
    // Ports outside 1 to 65535 are reported as free, as is a failure to create the socket.
    if (port < 1 || port > 65535)
        return false;

    // A plain socket without address reuse: the bind fails whenever anything
    // on this machine holds the port, reusable or not.
    const int fd = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons ((uint16_t) port);
    addr.sin_addr.s_addr = htonl (INADDR_ANY);

    // Any bind failure counts as in use.
    const bool inUse = ::bind (fd, reinterpret_cast<const sockaddr*> (&addr), sizeof (addr)) != 0;
    ::close (fd);
    return inUse;
}

AppProbeResult AppProbe::sweep (const AppProbeRequest& request, const juce::StringArray& list, const AppProbeOptions& options)
{
    const auto packet = oscProbePacket (request.probeAddress);

    for (const auto& candidate : list)
    {
        const bool local = candidate == localHost;
        const int timeout = local ? options.localTimeoutMs : options.remoteTimeoutMs;

        // A TCP request only ever tries TCP. There is no UDP fallback and no local port check.
        if (request.tcpProbe)
        {
            if (tcpAnswers (candidate, request.port, timeout))
                return { candidate, true };

            continue;
        }

        // With an empty probe address, no UDP packet is sent at all, so only the local port check
        // below can find anything.
        if (request.probeAddress.isNotEmpty() && oscAnswers (candidate, request.port, packet, timeout))
            return { candidate, true };

        if (local && localUdpPortInUse (request.port))
            return { candidate, true };
    }

    // With the default time-outs, a full TCP sweep can block for up to 150 + 253 × 40 = 10270 ms
    // before reaching here.
    if (request.tcpProbe)
        return { {}, false };

    return { localHost, false };
}

void AppProbe::postResult (const AppProbeResult& result,
                           std::weak_ptr<void> owner,
                           std::function<void (const AppProbeResult&)> onResult)
{
    // The lambda keeps only a weak reference to the owner. onResult runs on the message thread
    // only if lock() still yields the owner at that moment.
    juce::MessageManager::callAsync ([result, owner = std::move (owner), onResult = std::move (onResult)]
                                     {
                                         // Kept alive for the call: the row may only be
                                         // closed from the message thread anyway.
                                         if (const auto alive = owner.lock(); alive != nullptr && onResult != nullptr)
                                             onResult (result); });
}

void AppProbe::start (const AppProbeRequest& request,
                      std::weak_ptr<void> owner,
                      std::function<void (const AppProbeResult&)> onResult,
                      AppProbeOptions options)
{
    // Everything is captured by value, so the detached thread never refers to the caller's storage
    // once start() has returned.
    std::thread ([request, owner = std::move (owner), onResult = std::move (onResult), options = std::move (options)]
                 {
                     const auto own = options.ownAddress != nullptr ? options.ownAddress()
                                                                    : ownAddress (juce::IPAddress::getAllAddresses (false));
                     postResult (sweep (request, candidates (own), options), owner, onResult); })
        .detach();
}

} // namespace vexora
