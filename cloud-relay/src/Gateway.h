#pragma once

#include "JobQueue.h"
#include "ShowBus.h"
#include "WsProtocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexora::cloud
{

struct GatewaySettings
{
    std::string listenAddress = "0.0.0.0";
    int port = 8080;
    /** Addresses of TLS terminators whose "X-Forwarded-Proto: https" is believed. */
    std::vector<std::string> trustedProxies;
    /** Logs each show followed and left, and slow NATS answers. */
    bool verbose = false;
};

/** The WebSocket side of the relay: one thread that owns every socket, and
    two job queues for the blocking NATS calls (one for claims and feeds, one
    that stores senders' messages strictly in order).

    A sender's text messages go to NATS as they come. Receivers of one show
    on this gateway share one feed; a joining receiver first gets the show's
    latest setlist and state from the stream, then everything live. */
class Gateway
{
public:
    Gateway (GatewaySettings settings, ShowBus& bus);
    ~Gateway();

    /** Opens the listening socket; false with a reason on failure. */
    bool open (std::string& error);
    /** Serves until requestStop is called (from any thread or a signal handler). */
    void run();
    void requestStop();

    /** The port actually bound (for port 0). */
    int boundPort() const { return port; }

private:
    enum class Role
    {
        unknown,
        sender,
        receiver
    };

    enum class Phase
    {
        handshake,
        claiming,
        open,
        closing
    };

    struct LiveMessage
    {
        std::string type;
        uint64_t sequence = 0;
        std::shared_ptr<const std::string> frame;
    };

    struct Connection
    {
        uint64_t id = 0;
        int fd = -1;
        Phase phase = Phase::handshake;
        Role role = Role::unknown;
        std::string code;
        std::string keyHash;
        std::string clientKey;
        bool loopbackPeer = false;
        std::string peerAddress;
        int64_t acceptedAtMs = 0;
        int64_t lastPingMs = 0;
        int64_t lastClaimRenewMs = 0;
        std::string input;
        std::string fragments;
        std::deque<std::shared_ptr<const std::string>> output;
        size_t outputOffset = 0;
        size_t outputBytes = 0;
        bool wantsWrite = false;
        bool joining = false;
        std::vector<LiveMessage> pending;
    };

    struct Show
    {
        std::set<uint64_t> receivers;
        std::shared_ptr<ShowBus::Feed> feed;
        bool subscribing = false;
    };

    void post (std::function<void()> work);
    void runPosted();
    void acceptAll();
    void readFrom (Connection& connection);
    void writeTo (Connection& connection);
    void handleHandshake (Connection& connection);
    void handleFrames (Connection& connection);
    void handleSenderText (Connection& connection, const std::string& text);
    void openSender (uint64_t id, ShowBus::Claim claim);
    void openReceiver (Connection& connection);
    void deliver (const std::string& code, LiveMessage message);
    void finishJoin (uint64_t id, std::vector<LiveMessage> latest);
    void refuse (Connection& connection, int status, const std::string& reason, const std::string& body);
    void queue (Connection& connection, std::shared_ptr<const std::string> bytes);
    void closeAfterFlush (Connection& connection);
    void drop (uint64_t id);
    void leaveShow (Connection& connection);
    void tick (int64_t nowMs);
    bool senderTransportAllowed (const Connection& connection, const UpgradeRequest& request) const;
    std::string nextMessageId();
    Connection* find (uint64_t id);

    GatewaySettings settings;
    ShowBus& bus;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    int port = 0;
    std::atomic<bool> stopRequested { false };

    std::mutex postedLock;
    std::vector<std::function<void()>> posted;

    uint64_t nextConnectionId = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    std::map<std::string, Show> shows;

    std::string gatewayId;
    uint64_t messageCounter = 0;

    JobQueue control;
    JobQueue publisher;
};

} // namespace vexora::cloud
