#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct __natsConnection;
struct __jsCtx;
struct __kvStore;

/** The gateway's way into NATS: every show's messages, the latest setlist
    and state, and who owns a show code. Nothing about a show is kept here;
    it all lives in JetStream, so that any gateway can serve any show.

    Subjects are "vexora.show.CODE.TYPE" (TYPE is setlist, state or cue) in
    one replicated stream that keeps the last few of each; show claims are a
    key-value bucket whose entries expire a day after their last renewal.
    Every call blocks on the network: call them off the socket loop.
*/
namespace vexora::cloud
{

struct BusSettings
{
    std::vector<std::string> servers { "nats://127.0.0.1:4222" };
    int replicas = 3;
    int consumerHeartbeatMs = 250;
    int reconnectWaitMs = 100;
    /** Try the servers in the order given instead of a random one first. */
    bool serversInOrder = false;
    std::string streamName = "VEXORA_SHOWS";
    std::string claimBucket = "vexora_show_claims";
    std::string clientName = "vexora-cloud-relay";
};

class ShowBus
{
public:
    explicit ShowBus (BusSettings settings);
    ~ShowBus();

    ShowBus (const ShowBus&) = delete;
    ShowBus& operator= (const ShowBus&) = delete;

    /** Connects (retrying until the deadline) and makes sure the stream and the
        claim bucket exist. False with a reason when that failed. */
    bool start (int deadlineMs, std::string& error);

    static std::string subjectFor (const std::string& code, const std::string& type);

    enum class Claim
    {
        granted,    ///< the key owns the code (now or already); its lifetime is renewed
        refused,    ///< another key owns it
        unavailable ///< NATS could not say
    };

    /** Claims a show code for a key's hash, or renews the key's claim. */
    Claim claim (const std::string& code, const std::string& keyHash);

    /** Stores one message (one attempt). The id makes a repeated attempt of the
        same message land once. */
    bool publish (const std::string& code, const std::string& type, const std::string& text, const std::string& messageId);

    struct Stored
    {
        std::string text;
        uint64_t sequence = 0;
    };

    /** The last stored message of a kind, nothing when there is none; ok is
        false when NATS could not answer. */
    std::optional<Stored> latest (const std::string& code, const std::string& type, bool& ok);

    using MessageHandler = std::function<void (const std::string& type, uint64_t sequence, std::string text)>;

    /** A live feed of one show's messages from now on, in stream order, that
        resumes where it stopped after a lost server. Its handler runs on a NATS
        thread. */
    class Feed;
    std::shared_ptr<Feed> follow (const std::string& code, MessageHandler handler, std::string& error);
    /** Stops a feed; its handler is not called once this returns. */
    static void stop (const std::shared_ptr<Feed>& feed);

    bool isConnected() const;

private:
    bool ensureStream (std::string& error);
    bool ensureClaimBucket (std::string& error);

    BusSettings settings;
    __natsConnection* connection = nullptr;
    __jsCtx* jetStream = nullptr;
    __kvStore* claims = nullptr;
};

} // namespace vexora::cloud
