/*
 * Connects the relay to NATS and JetStream, stores and reads show messages, grants show codes
 * through a key-value bucket, and runs live feeds. The other calls use the connection, JetStream
 * context and bucket handle that start fills. A feed reaches NATS as a heap-held shared pointer
 * used as callback closure; the completion callback marks the feed done and frees that pointer,
 * and stop waits on the mark. Connection loss and return are logged from NATS threads sharing one
 * atomic time stamp.
 */
#include "ShowBus.h"

#include "RelayLimits.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace vexora::cloud
{
namespace
{
constexpr int64_t nanosPerMs = 1000000;
constexpr int64_t nanosPerSecond = 1000000000;

// Readable NATS status, with the JetStream error number appended when the server gave a nonzero
// one.
std::string statusText (natsStatus status, jsErrCode code = (jsErrCode) 0)
{
    std::string text = natsStatus_GetText (status);
    if (code != 0)
        text += " (JetStream error " + std::to_string ((int) code) + ")";
    return text;
}

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

// Written by the disconnect callback and read by the reconnect callback, which NATS may run on its
// own threads.
std::atomic<int64_t> disconnectedAtMs { 0 };

void onDisconnected (natsConnection*, void*)
{
    disconnectedAtMs = steadyMs();
    std::cerr << "cloud-relay: NATS connection lost" << std::endl;
}

void onReconnected (natsConnection* connection, void*)
{
    // Zero-filled so the log prints an empty address if no URL is copied.
    char url[256] = {};
    natsConnection_GetConnectedUrl (connection, url, sizeof (url));
    std::cerr << "cloud-relay: NATS reconnected to " << url << " after " << (steadyMs() - disconnectedAtMs.load()) << " ms"
              << std::endl;
}

// Kind of a message from its subject, the text after the last dot: "vexora.show.AB12.cue" gives
// "cue"; null or dotless subjects give an empty string.
std::string typeOfSubject (const char* subject)
{
    const std::string text = subject != nullptr ? subject : "";
    const auto dot = text.rfind ('.');
    return dot == std::string::npos ? std::string() : text.substr (dot + 1);
}
} // namespace

class ShowBus::Feed
{
public:
    explicit Feed (MessageHandler h)
        : handler (std::move (h))
    {
    }

    MessageHandler handler;
    // Checked by onFeedMessage for each message; while false a message is freed without calling
    // the handler.
    std::atomic<bool> active { true };
    natsSubscription* subscription = nullptr;

    /** Set once NATS has made its last call for this feed. */
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
};

namespace
{
// Runs on a NATS thread for each delivered message; the closure is the heap shared pointer made in
// follow.
void onFeedMessage (natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    auto& feed = **static_cast<std::shared_ptr<ShowBus::Feed>*> (closure);
    if (feed.active.load())
    {
        // Stays 0 when the metadata cannot be read; otherwise the stream sequence, the same scale
        // latest reports for a stored message.
        uint64_t sequence = 0;
        jsMsgMetaData* meta = nullptr;
        if (natsMsg_GetMetaData (&meta, message) == NATS_OK)
        {
            sequence = meta->Sequence.Stream;
            jsMsgMetaData_Destroy (meta);
        }

        // Copied with its stated length, so payloads need no terminator; a null payload becomes
        // empty.
        const char* data = natsMsg_GetData (message);
        feed.handler (typeOfSubject (natsMsg_GetSubject (message)),
                      sequence,
                      std::string (data != nullptr ? data : "", (size_t) natsMsg_GetDataLength (message)));
    }
    natsMsg_Destroy (message);
}

// The last call NATS makes for a subscription: marks the feed done for stop, then frees the
// closure and its reference to the feed.
void onFeedComplete (void* closure)
{
    auto* feed = static_cast<std::shared_ptr<ShowBus::Feed>*> (closure);
    {
        std::lock_guard<std::mutex> guard ((*feed)->doneLock);
        (*feed)->done = true;
    }
    (*feed)->doneSignal.notify_all();
    delete feed;
}
} // namespace

ShowBus::ShowBus (BusSettings s)
    : settings (std::move (s))
{
}

// Released in reverse order of creation, the connection last, so nothing outlives what it was made
// from.
ShowBus::~ShowBus()
{
    if (claims != nullptr)
        kvStore_Destroy (claims);
    if (jetStream != nullptr)
        jsCtx_Destroy (jetStream);
    if (connection != nullptr)
    {
        natsConnection_Close (connection);
        natsConnection_Destroy (connection);
    }
}

bool ShowBus::start (int deadlineMs, std::string& error)
{
    natsOptions* options = nullptr;
    if (natsOptions_Create (&options) != NATS_OK)
    {
        error = "cannot create NATS options";
        return false;
    }

    std::vector<const char*> urls;
    for (const auto& server : settings.servers)
        urls.push_back (server.c_str());

    natsOptions_SetServers (options, urls.data(), (int) urls.size());
    natsOptions_SetName (options, settings.clientName.c_str());
    natsOptions_SetNoRandomize (options, settings.serversInOrder);
    // -1 retries reconnection without limit after start has succeeded.
    natsOptions_SetMaxReconnect (options, -1);
    natsOptions_SetReconnectWait (options, settings.reconnectWaitMs);
    natsOptions_SetReconnectJitter (options, settings.reconnectWaitMs / 2, settings.reconnectWaitMs);
    natsOptions_SetTimeout (options, 1000);
    // A ping each second with at most two unanswered marks a silent server dead after about two to
    // three seconds.
    natsOptions_SetPingInterval (options, 1000);
    natsOptions_SetMaxPingsOut (options, 2);
    natsOptions_SetDisconnectedCB (options, onDisconnected, nullptr);
    natsOptions_SetReconnectedCB (options, onReconnected, nullptr);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (deadlineMs);
    natsStatus status = NATS_OK;
    for (;;)
    {
        // The deadline is checked after each attempt, so even a deadline of 0 gets one try;
        // failures are retried every 200 ms.
        status = natsConnection_Connect (&connection, options);
        if (status == NATS_OK || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
    }
    natsOptions_Destroy (options);

    if (status != NATS_OK)
    {
        connection = nullptr;
        error = "cannot reach NATS: " + statusText (status);
        return false;
    }

    jsOptions jsOpts;
    jsOptions_Init (&jsOpts);
    // Default wait for requests on this context; publish and follow set their own.
    jsOpts.Wait = limits::natsRequestTimeoutMs;
    if ((status = natsConnection_JetStream (&jetStream, connection, &jsOpts)) != NATS_OK)
    {
        error = "no JetStream: " + statusText (status);
        return false;
    }

    // The cluster may still be electing its meta leader when the gateway starts.
    for (;;)
    {
        // The bucket is tried only after the stream succeeds; the error kept is that of the last
        // failed attempt.
        if (ensureStream (error) && ensureClaimBucket (error))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (250));
    }
}

bool ShowBus::ensureStream (std::string& error)
{
    // Two wildcard tokens: the show code and the message kind.
    const std::string subjects = "vexora.show.*.*";
    const char* subjectList[] = { subjects.c_str() };

    jsStreamConfig config;
    jsStreamConfig_Init (&config);
    config.Name = settings.streamName.c_str();
    config.Subjects = subjectList;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Replicas = settings.replicas;
    config.MaxMsgsPerSubject = limits::keptMessagesPerSubject;
    config.MaxAge = limits::keptMessageSeconds * nanosPerSecond;
    config.MaxMsgSize = (int32_t) limits::maxSenderPayload;
    // Messages with the same id within this window are stored once, so a repeated publish does not
    // store twice.
    config.Duplicates = limits::duplicateWindowSeconds * nanosPerSecond;
    // Reads go to the leader: a replica may lag behind what was just stored.
    config.AllowDirect = false;

    jsStreamInfo* info = nullptr;
    jsErrCode code = (jsErrCode) 0;
    // Adding fails when the stream exists with other settings; the update then brings it to this
    // configuration, and its result decides.
    auto status = js_AddStream (&info, jetStream, &config, nullptr, &code);
    if (status != NATS_OK)
        status = js_UpdateStream (&info, jetStream, &config, nullptr, &code);

    if (info != nullptr)
        jsStreamInfo_Destroy (info);

    if (status != NATS_OK)
    {
        error = "cannot set up the show stream: " + statusText (status, code);
        return false;
    }
    return true;
}

bool ShowBus::ensureClaimBucket (std::string& error)
{
    if (claims != nullptr)
        return true;

    kvConfig config;
    kvConfig_Init (&config);
    config.Bucket = settings.claimBucket.c_str();
    // History 1 keeps only the current owner; the TTL drops a claim a day after its last write.
    config.History = 1;
    config.TTL = limits::claimLifetimeSeconds * nanosPerSecond;
    config.StorageType = js_FileStorage;
    config.Replicas = settings.replicas;

    // Creating fails when the bucket already exists; it is then bound by name.
    auto status = js_CreateKeyValue (&claims, jetStream, &config);
    if (status != NATS_OK)
        status = js_KeyValue (&claims, jetStream, settings.claimBucket.c_str());

    if (status != NATS_OK)
    {
        claims = nullptr;
        error = "cannot set up the claim bucket: " + statusText (status);
        return false;
    }
    return true;
}

std::string ShowBus::subjectFor (const std::string& code, const std::string& type)
{
    return "vexora.show." + code + "." + type;
}

// Example: gateways A and B both find no entry; A's create succeeds and B's fails, so B's second
// pass reads A's hash and is refused unless the hashes match, in which case B renews the claim.
ShowBus::Claim ShowBus::claim (const std::string& code, const std::string& keyHash)
{
    // Two gateways may race for a new code: whoever creates the entry first
    // owns it, the other reads it on its second pass.
    for (int pass = 0; pass < 2; ++pass)
    {
        kvEntry* entry = nullptr;
        auto status = kvStore_Get (&entry, claims, code.c_str());

        if (status == NATS_NOT_FOUND)
        {
            uint64_t revision = 0;
            status = kvStore_Create (&revision, claims, code.c_str(), keyHash.data(), (int) keyHash.size());
            if (status == NATS_OK)
                return Claim::granted;
            continue;
        }

        // Any other failure, such as a timeout, leaves ownership unknown.
        if (status != NATS_OK)
            return Claim::unavailable;

        const std::string owner (static_cast<const char*> (kvEntry_Value (entry)), (size_t) kvEntry_ValueLen (entry));
        const auto revision = kvEntry_Revision (entry);
        kvEntry_Destroy (entry);

        if (owner.size() != keyHash.size() || owner != keyHash)
            return Claim::refused;

        // Writing the entry again starts its lifetime over.
        uint64_t newRevision = 0;
        // Succeeds only at the revision just read; a write in between fails it and the loop reads
        // the entry again.
        status = kvStore_Update (&newRevision, claims, code.c_str(), keyHash.data(), (int) keyHash.size(), revision);
        if (status == NATS_OK)
            return Claim::granted;
    }
    return Claim::unavailable;
}

// One attempt: the ack is discarded and only the status is returned; a repeat with the same
// messageId is stored once within the duplicate window.
bool ShowBus::publish (const std::string& code, const std::string& type, const std::string& text, const std::string& messageId)
{
    const auto subject = subjectFor (code, type);

    jsPubOptions options;
    jsPubOptions_Init (&options);
    options.MsgId = messageId.c_str();
    options.MaxWait = limits::publishWaitMs;
    options.ExpectStream = settings.streamName.c_str();

    jsPubAck* ack = nullptr;
    jsErrCode code2 = (jsErrCode) 0;
    const auto status = js_Publish (&ack, jetStream, subject.c_str(), text.data(), (int) text.size(), &options, &code2);
    if (ack != nullptr)
        jsPubAck_Destroy (ack);

    return status == NATS_OK;
}

// Found gives the message with ok true; NATS_NOT_FOUND gives nothing with ok true; any other
// status gives nothing with ok false.
std::optional<ShowBus::Stored> ShowBus::latest (const std::string& code, const std::string& type, bool& ok)
{
    const auto subject = subjectFor (code, type);
    natsMsg* message = nullptr;
    jsErrCode errorCode = (jsErrCode) 0;
    const auto status = js_GetLastMsg (&message, jetStream, settings.streamName.c_str(), subject.c_str(), nullptr, &errorCode);

    ok = status == NATS_OK || status == NATS_NOT_FOUND;
    if (status != NATS_OK)
        return std::nullopt;

    Stored stored;
    const char* data = natsMsg_GetData (message);
    stored.text.assign (data != nullptr ? data : "", (size_t) natsMsg_GetDataLength (message));
    stored.sequence = natsMsg_GetSequence (message);
    natsMsg_Destroy (message);
    return stored;
}

std::shared_ptr<ShowBus::Feed> ShowBus::follow (const std::string& code, MessageHandler handler, std::string& error)
{
    auto feed = std::make_shared<Feed> (std::move (handler));
    const auto subject = subjectFor (code, "*");

    jsSubOptions options;
    jsSubOptions_Init (&options);
    options.Stream = settings.streamName.c_str();
    // Ordered consumer that delivers only messages stored after it starts, one show's kinds in
    // stream order.
    options.Ordered = true;
    options.Config.DeliverPolicy = js_DeliverNew;
    // Converted to nanoseconds: 250 ms becomes 250,000,000.
    options.Config.Heartbeat = settings.consumerHeartbeatMs * nanosPerMs;

    // A short wait: a try that went to a lost node is better given up early
    // and made again.
    jsOptions requestOptions;
    jsOptions_Init (&requestOptions);
    requestOptions.Wait = limits::followWaitMs;

    // NATS holds this copy from here; onFeedComplete deletes it, keeping the Feed alive while
    // callbacks can run.
    auto* closure = new std::shared_ptr<Feed> (feed);
    jsErrCode errorCode = (jsErrCode) 0;
    const auto status = js_Subscribe (&feed->subscription, jetStream, subject.c_str(), onFeedMessage, closure, &requestOptions, &options, &errorCode);

    if (status != NATS_OK)
    {
        // No subscription exists, so no callback will free it.
        delete closure;
        error = statusText (status, errorCode);
        return nullptr;
    }

    if (natsSubscription_SetOnCompleteCB (feed->subscription, onFeedComplete, closure) != NATS_OK)
    {
        // Without the completion call the closure must outlive every callback.
        feed->active = false;
        natsSubscription_Unsubscribe (feed->subscription);
        natsSubscription_Destroy (feed->subscription);
        error = "cannot watch the subscription's end";
        return nullptr;
    }

    return feed;
}

// Null or already stopped feeds return at once, so a repeated call does nothing.
void ShowBus::stop (const std::shared_ptr<Feed>& feed)
{
    if (feed == nullptr || feed->subscription == nullptr)
        return;

    // Set first so messages racing with the unsubscribe skip the handler.
    feed->active = false;
    natsSubscription_Unsubscribe (feed->subscription);
    natsSubscription_Destroy (feed->subscription);
    feed->subscription = nullptr;

    // A handler that was running when the feed stopped finishes first, so
    // that nothing calls into the gateway once it is gone.
    std::unique_lock<std::mutex> guard (feed->doneLock);
    const auto finished = [&feed]
    { return feed->done; };
    // Waits up to feedStopWaitMs (2000 ms) for onFeedComplete; after that it logs and returns
    // anyway.
    if (! feed->doneSignal.wait_for (guard, std::chrono::milliseconds (limits::feedStopWaitMs), finished))
        std::cerr << "cloud-relay: NATS did not finish with a stopped feed in time" << std::endl;
}

// False before a successful start and while NATS is reconnecting or closed.
bool ShowBus::isConnected() const
{
    return connection != nullptr && natsConnection_Status (connection) == NATS_CONN_STATUS_CONNECTED;
}

} // namespace vexora::cloud
