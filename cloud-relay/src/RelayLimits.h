#pragma once

#include <cstddef>
#include <cstdint>

/** Every limit of the gateway in one place. The command line can change the
    ports, the NATS servers and the replication; these stay as built. */
namespace vexora::cloud::limits
{
/** A handshake longer than this without its blank line is refused. */
inline constexpr size_t maxHandshakeBytes = 8192;
/** A connection that has not finished its handshake by then is closed. */
inline constexpr int handshakeTimeoutMs = 5000;
/** Largest frame payload a sender may send (a long setlist fits). */
inline constexpr uint64_t maxSenderPayload = 1024 * 1024;
/** Largest frame a receiver may send; anything it sends is dropped anyway. */
inline constexpr uint64_t maxReceiverPayload = 4096;
/** A receiver whose unsent frames exceed this is too slow and is dropped. */
inline constexpr size_t maxQueuedBytesPerReceiver = 4 * 1024 * 1024;
/** Connections one gateway accepts at a time (each costs a descriptor). */
inline constexpr int maxConnections = 20000;
/** Every open receiver gets a ping this often, so that a follower sees its
    link alive while the master sends nothing. */
inline constexpr int receiverPingIntervalMs = 500;
/** A show code: letters and digits only, this long. */
inline constexpr size_t minShowCodeLength = 4;
inline constexpr size_t maxShowCodeLength = 16;
/** A publisher key must be at least this long (the instance makes 32 hex digits). */
inline constexpr size_t minPublisherKeyLength = 16;
inline constexpr size_t maxPublisherKeyLength = 256;
/** A show belongs to the key that claimed it until this long after its last message. */
inline constexpr int64_t claimLifetimeSeconds = 24 * 60 * 60;
/** A sender's claim is renewed at most this often while it sends. */
inline constexpr int claimRenewIntervalMs = 60 * 1000;
/** The stream keeps at most this many messages of one kind of one show. */
inline constexpr int64_t keptMessagesPerSubject = 64;
/** and none older than this. */
inline constexpr int64_t keptMessageSeconds = 24 * 60 * 60;
/** Window in which a republished message (same id) is stored once. */
inline constexpr int64_t duplicateWindowSeconds = 120;
/** A message that NATS has not taken after this long is given up. */
inline constexpr int publishGiveUpMs = 15000;
/** How long to wait for NATS to confirm a stored message before sending it
    again (the copy is recognised by its id and stored once): a request that
    went out just before the connection was lost gets no answer at all. */
inline constexpr int publishWaitMs = 500;
/** Pause between two attempts to store a message. */
inline constexpr int publishRetryMs = 50;
/** Tries at setting up a show's feed before its receivers are let go. */
inline constexpr int followAttempts = 6;
/** How long one try at setting up a feed may take. */
inline constexpr int followWaitMs = 750;
/** Tries at the latest setlist and state for a joining receiver. */
inline constexpr int latestAttempts = 5;
/** Longest wait for NATS to finish with a stopped feed. */
inline constexpr int feedStopWaitMs = 2000;
/** How long one NATS request (publish, lookup) may take. */
inline constexpr int natsRequestTimeoutMs = 1000;
} // namespace vexora::cloud::limits
