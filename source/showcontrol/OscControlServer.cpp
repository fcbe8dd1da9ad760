/*
 * Listens for OSC commands over UDP on its own thread. start() binds a port that no other socket
 * holds, and run() reads datagrams, decodes them and passes each message to handle(). A client
 * must first send connect with the passcode; its IP then stays accepted while it keeps sending.
 * Valid commands are posted to the message thread, where performStageCommand runs them and the
 * result goes back as a reply. Subscribers, keyed by IP and port, receive state whenever it
 * changes or when a period has passed, plus heartbeats. sendLock guards the socket and start
 * state; clientsLock guards the passcode, the accepted IPs, the subscribers and the wrong-code
 * limiter.
 */
#include "OscControlServer.h"

#include <juce_events/juce_events.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexora
{
namespace
{
const juce::String prefix ("/vexora/");

oscwire::Message textMessage (const juce::String& address, const juce::String& text)
{
    return { address, { oscwire::Argument::ofString (text) } };
}

/** JUCE binds its datagram sockets with SO_REUSEADDR, which lets a second
    one share a UDP port: a plain bind without it tells whether any socket
    holds the port. */
bool isUdpPortFree (int port)
{
    const auto handle = ::socket (AF_INET, SOCK_DGRAM, 0);
    if (handle < 0)
        return false;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_ANY);
    address.sin_port = htons ((uint16_t) port);
    const bool free = ::bind (handle, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
    ::close (handle);
    return free;
}

/** The one argument of a command, as a number or a name. */
const oscwire::Argument* firstArgument (const oscwire::Message& m)
{
    return m.arguments.empty() ? nullptr : &m.arguments.front();
}
} // namespace

//==============================================================================
OscControlServer::OscControlServer (StageActions& a, Post p, Timing t)
    : juce::Thread ("VexoraOscControl")
    , actions (a)
    , post (p ? std::move (p) : Post ([] (std::function<void()> call)
                                      { juce::MessageManager::callAsync (std::move (call)); }))
    , timing (t)
    , wrongCodes (stageaccess::AttemptLimiter::defaultMaxFailures, t.wrongCodeWindowMs, t.wrongCodeLockMs)
{
}

OscControlServer::~OscControlServer()
{
    {
        // A call posted earlier that runs now is waited for; later ones do nothing.
        const juce::ScopedLock sl (aliveToken->lock);
        aliveToken->alive = false;
    }
    stop();
}

bool OscControlServer::start (int port)
{
    // Stopping first joins any running thread and drops the old socket before a new one is bound.
    stop();

    auto fresh = std::make_unique<juce::DatagramSocket> (false);
    // Port 0 skips the free-port check and lets the system choose; the port actually bound is read
    // back below.
    const bool bound = (port == 0 || isUdpPortFree (port)) && fresh->bindToPort (port);
    {
        const juce::ScopedLock sl (sendLock);
        startFailure = bound ? juce::String() : "OSC control port " + juce::String (port) + " is taken";
        if (! bound)
            return false;
        socket = std::move (fresh);
        boundPort = socket->getBoundPort();
    }

    // The thread starts only after the socket is in place, because run() uses it without a null
    // check.
    startThread (juce::Thread::Priority::low);
    return true;
}

void OscControlServer::stop()
{
    signalThreadShouldExit();
    // run() checks for exit at least once per poll interval, so the wait normally ends well before
    // 2000 ms.
    stopThread (2000);

    {
        const juce::ScopedLock sl (sendLock);
        socket.reset();
        boundPort = -1;
        startFailure = {};
    }

    const juce::ScopedLock sl (clientsLock);
    // Clearing the clients means that after a restart, everyone has to connect and subscribe
    // again.
    subscribers.clear();
    acceptedAt.clear();
}

juce::String OscControlServer::getStartFailure() const
{
    const juce::ScopedLock sl (sendLock);
    return startFailure;
}

void OscControlServer::setPasscode (const juce::String& code)
{
    const juce::ScopedLock sl (clientsLock);
    if (code == passcode)
        return;

    passcode = code;
    // Setting the same passcode again returns early above, so clients already accepted keep their
    // access.
    acceptedAt.clear(); // a new passcode asks everyone to connect again
}

int OscControlServer::getSubscriberCount() const
{
    const juce::ScopedLock sl (clientsLock);
    return (int) subscribers.size();
}

juce::int64 OscControlServer::nowMs()
{
    return (juce::int64) juce::Time::getMillisecondCounterHiRes();
}

//==============================================================================
void OscControlServer::run()
{
    std::vector<char> buffer ((size_t) maxDatagramBytes);

    while (! threadShouldExit())
    {
        // It waits up to pollMs for a datagram, then drains at most maxDatagramsPerRound of them.
        // A zero-time readiness check between reads keeps the loop from blocking.
        if (socket->waitUntilReady (true, timing.pollMs) == 1)
        {
            for (int i = 0; i < maxDatagramsPerRound && ! threadShouldExit(); ++i)
            {
                juce::String ip;
                int port = 0;
                const auto n = socket->read (buffer.data(), (int) buffer.size(), false, ip, port);
                if (n <= 0)
                    break;

                const auto now = nowMs();
                // One datagram may decode into several messages; all of them share the same
                // timestamp.
                for (const auto& message : oscwire::decode (buffer.data(), (size_t) n))
                    handle (message, { ip, port }, now);

                if (socket->waitUntilReady (true, 0) != 1)
                    break;
            }
        }

        // This runs after every wake-up, with or without traffic, so state and heartbeats go out
        // at least once per poll.
        serviceSubscribers (nowMs());
    }
}

bool OscControlServer::isAccepted (const Peer& from, juce::int64 now)
{
    // [clientsLock held]
    if (passcode.isEmpty())
        return true;

    const auto found = acceptedAt.find (from.ip);
    if (found == acceptedAt.end())
        return false;

    if (now - found->second >= timing.acceptedForMs)
    {
        acceptedAt.erase (found);
        return false;
    }

    // Acceptance is a sliding window. With acceptedForMs at 60000, messages at 10 s and 69 s are
    // both accepted, but a next message at 130 s is refused and the IP is forgotten.
    found->second = now; // accepted for a full period after each message
    return true;
}

void OscControlServer::handle (const oscwire::Message& message, const Peer& from, juce::int64 now)
{
    // Reply addresses are ignored, so replies that come back to this port cannot start a command.
    if (! message.address.startsWith (prefix) || message.address.startsWith (prefix + "reply/"))
        return;

    const auto command = message.address.substring (prefix.length());

    if (command == "connect")
    {
        const auto* argument = firstArgument (message);
        // A missing or non-string argument is compared as an empty passcode.
        const auto typed = argument != nullptr && argument->type == 's' ? argument->text : juce::String();
        juce::String status;
        {
            const juce::ScopedLock sl (clientsLock);
            if (passcode.isEmpty())
                status = "ok: no passcode needed";
            else if (wrongCodes.isLockedOut (from.ip, now))
                status = "error: too many wrong passcodes; try again later";
            else if (stageaccess::secretsMatch (typed, passcode))
            {
                wrongCodes.recordSuccess (from.ip);
                // New IPs are added only while fewer than maxClients are held. An IP already on
                // the list is refreshed in any case.
                if (acceptedAt.size() < maxClients || acceptedAt.count (from.ip) > 0)
                    acceptedAt[from.ip] = now;
                status = "ok: connected";
            }
            else
            {
                wrongCodes.recordFailure (from.ip, now);
                status = "error: wrong passcode";
            }
        }
        reply (from, command, status);
        return;
    }

    {
        const juce::ScopedLock sl (clientsLock);
        if (! isAccepted (from, now))
        {
            reply (from, command, "error: send /vexora/connect with the passcode first");
            return;
        }
    }

    if (command == "subscribe" || command == "unsubscribe")
    {
        {
            const juce::ScopedLock sl (clientsLock);
            if (command == "unsubscribe")
                subscribers.erase (from.key());
            else if (subscribers.size() < maxClients || subscribers.count (from.key()) > 0)
            {
                auto& s = subscribers[from.key()];
                s.peer = from;
                s.renewedAt = now;
            }
        }
        // The time is shown in seconds to one decimal place; for example, a subscriptionMs of
        // 10000 reads "10.0 s".
        reply (from, command, command == "subscribe" ? "ok: subscribed for " + juce::String (timing.subscriptionMs / 1000.0, 1) + " s" : "ok: unsubscribed");
        return;
    }

    juce::String problem;
    const auto parsed = parseCommand (message, problem);
    if (! parsed.has_value())
    {
        // Parse errors are replied to straight from the network thread; only commands that parsed
        // reach the message thread.
        reply (from, command, "error: " + problem);
        return;
    }

    // The token is captured by shared copy, so the posted call can still check it after the server
    // is gone.
    post ([this, token = aliveToken, cmd = *parsed, from, command]
          {
              const juce::ScopedLock sl (token->lock);
              if (! token->alive)
                  return;
              reply (from, command, performStageCommand (actions, cmd).text); });
}

std::optional<StageCommand> OscControlServer::parseCommand (const oscwire::Message& message, juce::String& problem)
{
    StageArgument argument;
    if (const auto* first = firstArgument (message))
    {
        argument.present = true;
        argument.isNumber = first->isNumber();
        // A float argument keeps its fraction; any other type is read through asInt. The text is
        // copied whatever the type.
        argument.number = first->type == 'f' ? (double) first->floatValue : (double) first->asInt();
        argument.text = first->text;
    }

    const auto command = makeStageCommand (message.address.substring (prefix.length()), argument, problem);
    if (! command.has_value() && problem.startsWith ("unknown command "))
        problem = "unknown command " + message.address;
    return command;
}

oscwire::Message OscControlServer::stateMessage (const LiveState& s)
{
    using A = oscwire::Argument;
    // A non-finite tempo or bar count is sent as 0 rather than being passed on as a float.
    const auto finite = [] (double v)
    { return std::isfinite (v) ? (float) v : 0.0f; };

    return { prefix + "state",
             { A::ofString (s.liveSong),
               A::ofString (s.liveSection),
               A::ofString (s.liveNextCue),
               A::ofInt (s.liveBar),
               A::ofInt (s.liveBeat),
               A::ofFloat (finite (s.liveBpm)),
               A::ofFloat (finite (s.liveBarsUntil)),
               A::ofInt (s.livePlaying ? 1 : 0) } };
}

//==============================================================================
void OscControlServer::serviceSubscribers (juce::int64 now)
{
    std::vector<Outgoing> out;
    {
        const juce::ScopedLock sl (clientsLock);
        for (auto it = subscribers.begin(); it != subscribers.end();)
        {
            // Expired subscriptions are dropped first; with none left, the live state is not read
            // at all.
            if (now - it->second.renewedAt >= timing.subscriptionMs)
                it = subscribers.erase (it);
            else
                ++it;
        }

        if (subscribers.empty())
            return;
    }

    // Read outside the clients' lock: the live state has a lock of its own.
    const auto state = oscwire::encode (stateMessage (actions.liveState()));
    const auto heartbeat = oscwire::encode ({ prefix + "heartbeat", {} });

    {
        const juce::ScopedLock sl (clientsLock);
        for (auto& [key, s] : subscribers)
        {
            // The encoded bytes are compared with the last bytes sent. Unchanged state is repeated
            // only every statePeriodMs, while a change goes out on the next pass.
            if (state != s.lastState || now - s.stateSentAt >= timing.statePeriodMs)
            {
                out.push_back ({ s.peer, state });
                s.lastState = state;
                s.stateSentAt = now;
            }
            if (now - s.heartbeatSentAt >= timing.heartbeatPeriodMs)
            {
                out.push_back ({ s.peer, heartbeat });
                s.heartbeatSentAt = now;
            }
        }
    }

    // Sending happens after clientsLock is released and takes sendLock on its own.
    send (out);
}

void OscControlServer::notifyFired (const juce::String& section, const juce::String& song, int markerIndex)
{
    const auto bytes = oscwire::encode ({ prefix + "fired",
                                          { oscwire::Argument::ofString (section),
                                            oscwire::Argument::ofString (song),
                                            oscwire::Argument::ofInt (markerIndex) } });
    std::vector<Outgoing> out;
    {
        const juce::ScopedLock sl (clientsLock);
        const auto now = nowMs();
        for (const auto& [key, s] : subscribers)
            if (now - s.renewedAt < timing.subscriptionMs)
                out.push_back ({ s.peer, bytes });
    }
    send (out);
}

void OscControlServer::reply (const Peer& to, const juce::String& command, const juce::String& status)
{
    send ({ { to, oscwire::encode (textMessage (prefix + "reply/" + command, status)) } });
}

void OscControlServer::send (const std::vector<Outgoing>& messages)
{
    if (messages.empty())
        return;

    const juce::ScopedLock sl (sendLock);
    // Messages are dropped without notice while no socket is bound, for example after stop().
    if (socket == nullptr)
        return;

    for (const auto& m : messages)
        socket->write (m.peer.ip, m.peer.port, m.bytes.getData(), (int) m.bytes.getSize());
}

} // namespace vexora
