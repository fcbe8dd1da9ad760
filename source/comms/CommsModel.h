#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexora
{

struct LiveState;

//==============================================================================
/** A crew member's phone as the server last heard from it. */
struct ChatUser
{
    juce::String id;          ///< chosen by the phone; the key of the user
    juce::String role;        ///< role key chosen on the phone
    juce::String name;        ///< display name, may be empty
    juce::int64 lastSeen = 0; ///< wall-clock ms of the last join or message
};

/** One stored chat message. */
struct ChatMessage
{
    juce::int64 id = 0; ///< 1, 2, 3 ... in posting order, never reused
    juce::int64 ts = 0; ///< wall-clock ms when stored
    juce::String fromId;
    juce::String role; ///< "?" when the post gave none
    juce::String name;
    juce::String channel; ///< "general" when the post gave none
    juce::String text;    ///< at most maxTextLength characters
    bool preset = false;  ///< the text came from a quick-reply chip
};

//==============================================================================
/** Bytes of an answer that are built once and shared by every answer that
    sends them: a view into text kept alive by owner (or static, without one). */
struct SharedText
{
    std::shared_ptr<const void> owner;
    const char* data = "";
    size_t size = 0;

    /** Text built now, owned by the view. */
    static SharedText of (std::string text);
    /** Text that lives as long as the program. */
    static SharedText ofStatic (const char* data, size_t size) noexcept { return { {}, data, size }; }
};

/** The pieces of one answer body, sent one after the other. */
using SharedBody = std::vector<SharedText>;

/** The body's pieces joined, as one text (for tests and the fuzz targets). */
juce::String joinBody (const SharedBody& body);

//==============================================================================
/**
    The crew chat: who is online and the recent messages of every channel,
    kept in memory for the life of the processor.

    Every call takes commsLock only long enough to read or change the vectors;
    the JSON documents are built outside it. Called from the HTTP server thread.

    The /messages and /users documents are built once per change and then
    shared by every answer until the next change: each message is escaped once
    when it is posted, each channel's list is joined once after a post (and
    sliced for a later "since"), and the users' list is kept until a user joins
    or one of those listed falls out of the presence window. So a poll costs
    little more than sending what it asked for, however many phones (or
    scripts) ask.
*/
class CommsModel
{
public:
    /** Wall-clock milliseconds since 1970. */
    using Clock = std::function<juce::int64()>;

    static constexpr size_t maxMessages = 400;
    static constexpr int maxTextLength = 500;              ///< characters, not bytes
    static constexpr juce::int64 presenceWindowMs = 30000; ///< /users lists users seen this recently
    /** Users kept in memory; a new id beyond this replaces the one unseen the longest,
        so that a script inventing ids cannot grow memory without limit. */
    static constexpr size_t defaultMaxUsers = 2000;

    /** Longest accepted fields, in characters. A "dm:" channel of two ids fits. */
    static constexpr int maxIdLength = 64; ///< a user id and a message's fromId
    static constexpr int maxRoleLength = 16;
    static constexpr int maxNameLength = 40;
    static constexpr int maxChannelLength = 140;

    /** Whether a field is at most maxLength characters and holds no control
        character (C0, DEL or C1). */
    static bool isAcceptableField (const juce::String& text, int maxLength);

    /** Whether a join with these fields is accepted (joinUser ignores others). */
    static bool isAcceptableJoin (const juce::String& id, const juce::String& role, const juce::String& name);

    /** Whether a post with these fields is accepted (postMessage ignores others).
        The text is not limited here: it is cut to maxTextLength. */
    static bool isAcceptablePost (const juce::String& fromId,
                                  const juce::String& role,
                                  const juce::String& name,
                                  const juce::String& channel);

    /** An empty clock uses juce::Time::currentTimeMillis. */
    explicit CommsModel (Clock clock = {}, size_t maxUsers = defaultMaxUsers);

    //==============================================================================
    /** Adds a user or refreshes its role, name and lastSeen. An empty id, or a
        field that isAcceptableJoin refuses, does nothing. */
    void joinUser (const juce::String& id, const juce::String& role, const juce::String& name);

    /** Stores a posted message: the text is cut to maxTextLength characters, a
        non-empty fromId counts as being seen, and a text of only white space
        stores nothing; fields that isAcceptablePost refuses store nothing at
        all. The oldest messages go beyond maxMessages. */
    void postMessage (const juce::String& fromId,
                      const juce::String& role,
                      const juce::String& name,
                      const juce::String& channel,
                      const juce::String& text,
                      bool preset);

    /** Copies of the stored messages, oldest first, with an id above since and,
        unless channel is empty, in exactly that channel. */
    std::vector<ChatMessage> getChatMessages (const juce::String& channel, juce::int64 since) const;

    /** Copies of every stored user in order of first join. */
    std::vector<ChatUser> getUsers() const;

    //==============================================================================
    /** {"messages":[...]} for getChatMessages (channel, since), in shared pieces. */
    SharedBody messagesBody (const juce::String& channel, juce::int64 since) const;

    /** {"users":[...]} with the users seen within presenceWindowMs, shared. */
    SharedText usersBody() const;

    /** messagesBody as one text. */
    juce::String buildMessagesJson (const juce::String& channel, juce::int64 since) const;

    /** usersBody as one text. */
    juce::String buildUsersJson() const;

    /** {"counts":{...}}: for each comma-separated channel, the messages above the
        matching comma-separated since value that fromId did not write. */
    juce::String buildUnreadJson (const juce::String& fromId,
                                  const juce::String& channels,
                                  const juce::String& sinceList) const;

private:
    /** A stored message with its JSON object, escaped once when posted. */
    struct StoredMessage
    {
        ChatMessage message;
        std::shared_ptr<const std::string> json;
    };

    /** One channel's messages as JSON objects joined by ",", with where each starts. */
    struct ChannelDocument
    {
        std::string items;
        std::vector<std::pair<juce::int64, size_t>> starts; ///< message id, offset in items
    };

    /** The users' document, and until when it holds without a join. */
    struct UsersDocument
    {
        SharedText text;
        juce::int64 builtAt = 0, validUntil = 0;
        juce::uint64 generation = 0;
    };

    juce::int64 now() const;
    std::shared_ptr<const ChannelDocument> channelDocument (const juce::String& channel) const;

    const Clock clock;
    const size_t maxUsers;

    mutable juce::CriticalSection commsLock;
    std::vector<StoredMessage> chatMessages; ///< oldest first; guarded by commsLock
    std::vector<ChatUser> chatUsers;         ///< in order of first join; guarded by commsLock
    juce::int64 nextMessageId = 1;           ///< guarded by commsLock

    // Documents built since the last change; guarded by commsLock. A channel
    // without messages has no entry, so the map holds at most maxMessages + 1.
    juce::uint64 messagesGeneration = 0, usersGeneration = 0;
    mutable std::map<juce::String, std::shared_ptr<const ChannelDocument>> channelDocuments; ///< "" is every channel
    mutable UsersDocument usersDocument;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CommsModel)
};

//==============================================================================
/** The live show state as phones poll it from /state. */
juce::String buildStateJson (const LiveState& state);

/**
    Keeps the live state's numbers finite on their way to phones. A tempo or
    distance that is not finite (a master may send 1e999, which parses as
    infinity) is replaced by the last finite value seen for it, so phones keep
    showing the show instead of failing to read the answer. Any thread.
*/
class LastFiniteLiveNumbers
{
public:
    LastFiniteLiveNumbers();

    /** Replaces the numbers of state that are not finite; remembers the others. */
    void apply (LiveState& state);

private:
    juce::SpinLock lock;
    double bpm, barsUntil, beatsUntil; // guarded by lock; start as a fresh snapshot's

    JUCE_DECLARE_NON_COPYABLE (LastFiniteLiveNumbers)
};

/** Reads a decimal 64-bit integer as the API's query and body fields carry it;
    0 when the text is not a number. */
juce::int64 parseDecimal (const juce::String& text);

} // namespace vexora
