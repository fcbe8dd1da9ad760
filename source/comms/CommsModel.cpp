/*
 * Keeps the crew chat in memory and turns it, and the live show state, into JSON answers.
 * postMessage checks and cuts a post, escapes its object once outside commsLock, then appends it
 * under the lock with the next id. joinUser refreshes or adds users, and evicts the one unseen the
 * longest once maxUsers is reached. Every change bumps a generation counter. channelDocument and
 * usersBody build their documents outside the lock and keep them only if that counter has not
 * moved meanwhile, so later polls share the same bytes until the next change.
 */
#include "CommsModel.h"

#include "CueHttpServer.h"
#include "model/LiveState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexora
{

namespace
{
void writeEscaped (juce::MemoryOutputStream& out, const juce::String& text)
{
    // Every piece of user text written into an answer passes through here, so the escaping rules
    // live in one place.
    out << CueHttpServer::jsonEscape (text);
}

const char* boolText (bool b) noexcept
{
    return b ? "true" : "false";
}

/** Writes the text that opens a member, then the value escaped. */
void writeStringMember (juce::MemoryOutputStream& out, const char* opening, const juce::String& value)
{
    // The opening holds the previous member's closing quote, the key and this value's opening
    // quote; the caller writes the last closing quote itself.
    out << opening;
    writeEscaped (out, value);
}

/** {"key":[item,item,...]}, each item written by writeItem. */
template <typename Item, typename WriteItem>
juce::String jsonList (const char* key, const std::vector<Item>& items, size_t bytesPerItem, WriteItem&& writeItem)
{
    // The size is only a first allocation; the stream grows if the items turn out longer.
    juce::MemoryOutputStream out (64 + items.size() * bytesPerItem);
    out << "{\"" << key << "\":[";

    for (size_t i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            out << ",";
        writeItem (out, items[i]);
    }

    out << "]}";
    return out.toUTF8();
}

/** The members of a message's object after its id and time, escaped. */
std::string messageTail (const ChatMessage& m)
{
    // 128 bytes covers the keys and short fields; the text's UTF-8 size is added because it is the
    // one field that can be long.
    juce::MemoryOutputStream out (128 + (size_t) m.text.getNumBytesAsUTF8());
    writeStringMember (out, ",\"fromId\":\"", m.fromId);
    writeStringMember (out, "\",\"role\":\"", m.role);
    writeStringMember (out, "\",\"name\":\"", m.name);
    writeStringMember (out, "\",\"channel\":\"", m.channel);
    writeStringMember (out, "\",\"text\":\"", m.text);
    out << "\",\"preset\":" << boolText (m.preset) << "}";
    // The string is built from the stream's bytes and their size, so it needs no terminating zero.
    return { static_cast<const char*> (out.getData()), out.getDataSize() };
}

// Both pieces are wrapped with sizeof minus 1, which leaves out the terminating zero.
const char messagesOpening[] = "{\"messages\":[";
const char listClosing[] = "]}";

/** Splits at every ","; an empty text is an empty list. */
juce::StringArray splitAtCommas (const juce::String& text)
{
    juce::StringArray items;
    if (text.isEmpty())
        return items;

    auto rest = text.getCharPointer();
    for (;;)
    {
        // find stops at the comma or at the end of the text. So "a,,b" gives "a", "" and "b", and
        // "a," ends with an empty item.
        const auto comma = juce::CharacterFunctions::find (rest, (juce::juce_wchar) ',');
        if (comma.isEmpty())
        {
            items.add (juce::String (rest));
            return items;
        }

        items.add (juce::String (rest, comma));
        rest = comma + 1;
    }
}
} // namespace

//==============================================================================
SharedText SharedText::of (std::string text)
{
    // data points into the string the shared pointer owns, so it stays valid as long as any copy
    // of the view lives.
    auto owned = std::make_shared<const std::string> (std::move (text));
    return { owned, owned->data(), owned->size() };
}

juce::String joinBody (const SharedBody& body)
{
    juce::MemoryOutputStream out;
    for (const auto& piece : body)
        out.write (piece.data, piece.size);
    return out.toUTF8();
}

//==============================================================================
juce::int64 parseDecimal (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (p.isWhitespace())
        ++p;

    // One optional sign is taken, and reading stops at the first non-digit. "12abc" gives 12,
    // "abc" gives 0, and " -7" gives -7.
    const bool negative = *p == '-';
    if (negative || *p == '+')
        ++p;

    // Saturates instead of overflowing on absurdly long digit strings.
    constexpr auto limit = std::numeric_limits<juce::int64>::max();
    juce::int64 value = 0;
    while (p.isDigit())
    {
        const auto digit = (juce::int64) (*p - '0');
        // value > (limit - digit) / 10 means value * 10 + digit would pass the limit. With value
        // 922337203685477580, digit 7 just reaches the limit, while digit 8 exceeds (limit - 8) /
        // 10 = 922337203685477579, so the result sticks at the limit.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
        ++p;
    }

    // A negative saturated number is -max, not the int64 minimum.
    return negative ? -value : value;
}

//==============================================================================
CommsModel::CommsModel (Clock c, size_t maxUserCount)
    : clock (std::move (c))
    , maxUsers (std::max<size_t> (1, maxUserCount))
{
}

juce::int64 CommsModel::now() const
{
    // An empty clock falls back to the system's wall clock in milliseconds.
    return clock ? clock() : juce::Time::currentTimeMillis();
}

bool CommsModel::isAcceptableField (const juce::String& text, int maxLength)
{
    int length = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Each code point is checked. Below 0x20, 0x7f and 0x80 to 0x9f are refused. length is
        // counted only for allowed characters, so with maxLength 3, "abcd" fails at the fourth. An
        // empty text passes.
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || ++length > maxLength)
            return false;
    }

    return true;
}

bool CommsModel::isAcceptableJoin (const juce::String& id, const juce::String& role, const juce::String& name)
{
    return isAcceptableField (id, maxIdLength)
           && isAcceptableField (role, maxRoleLength)
           && isAcceptableField (name, maxNameLength);
}

bool CommsModel::isAcceptablePost (const juce::String& fromId,
                                   const juce::String& role,
                                   const juce::String& name,
                                   const juce::String& channel)
{
    return isAcceptableJoin (fromId, role, name) && isAcceptableField (channel, maxChannelLength);
}

void CommsModel::joinUser (const juce::String& id, const juce::String& role, const juce::String& name)
{
    // The fields are checked before the lock is taken, so refused input never touches the users.
    if (id.isEmpty() || ! isAcceptableJoin (id, role, name))
        return;

    const juce::ScopedLock sl (commsLock);
    const auto seen = now();

    // The count rises on a refresh too, because a new lastSeen changes who is present; this makes
    // usersBody rebuild.
    ++usersGeneration;

    for (auto& u : chatUsers)
    {
        if (u.id == id)
        {
            u.role = role;
            u.name = name;
            u.lastSeen = seen;
            return;
        }
    }

    // maxUsers is at least 1, so the vector is never empty here and min_element has a user to
    // erase. On a tie, the earliest in the vector goes.
    if (chatUsers.size() >= maxUsers)
    {
        // The first of the users unseen the longest goes.
        const auto oldest = std::min_element (chatUsers.begin(),
                                              chatUsers.end(),
                                              [] (const ChatUser& a, const ChatUser& b)
                                              { return a.lastSeen < b.lastSeen; });
        chatUsers.erase (oldest);
    }

    chatUsers.push_back ({ id, role, name, seen });
}

void CommsModel::postMessage (const juce::String& fromId,
                              const juce::String& role,
                              const juce::String& name,
                              const juce::String& channel,
                              const juce::String& text,
                              bool preset)
{
    // An empty fromId passes, since an empty field is acceptable; the text itself is not checked
    // for control characters.
    if (! isAcceptablePost (fromId, role, name, channel))
        return;

    // JUCE strings count characters, so the cut never splits a multi-byte one.
    const auto stored = text.length() > maxTextLength ? text.substring (0, maxTextLength) : text;

    // joinUser takes commsLock itself, and is called here before this method takes it.
    if (fromId.isNotEmpty())
        joinUser (fromId, role, name);

    // A blank text stores nothing, but the sender has already been marked as seen above.
    if (stored.trim().isEmpty())
        return;

    ChatMessage m;
    m.fromId = fromId;
    // The defaults are set before messageTail, so the escaped object carries "?" and "general"
    // too.
    m.role = role.isEmpty() ? juce::String ("?") : role;
    m.name = name;
    m.channel = channel.isEmpty() ? juce::String ("general") : channel;
    m.text = stored;
    m.preset = preset;

    // Escaped once, here: every answer that lists the message reuses it.
    const auto tail = messageTail (m);

    const juce::ScopedLock sl (commsLock);
    // The id and time are assigned under the lock, so ids rise with the position in chatMessages.
    // The partition_point searches depend on that order.
    m.id = nextMessageId++;
    m.ts = now();
    auto json = std::make_shared<const std::string> ("{\"id\":" + std::to_string (m.id) + ",\"ts\":" + std::to_string (m.ts) + tail);
    chatMessages.push_back ({ std::move (m), std::move (json) });

    // A post adds one message, so past 400 this trims the front back to maxMessages, usually one
    // message.
    if (chatMessages.size() > maxMessages)
        chatMessages.erase (chatMessages.begin(),
                            chatMessages.begin() + (std::ptrdiff_t) (chatMessages.size() - maxMessages));

    ++messagesGeneration;
    // Every cached document is dropped, including the "" one that spans all channels, since any of
    // them may now be stale.
    channelDocuments.clear();
}

std::vector<ChatMessage> CommsModel::getChatMessages (const juce::String& channel, juce::int64 since) const
{
    std::vector<ChatMessage> result;

    const juce::ScopedLock sl (commsLock);

    // Ids rise with the position, so the messages above since are a tail.
    const auto first = std::partition_point (chatMessages.begin(),
                                             chatMessages.end(),
                                             [since] (const StoredMessage& m)
                                             { return m.message.id <= since; });

    for (auto it = first; it != chatMessages.end(); ++it)
        if (channel.isEmpty() || it->message.channel == channel)
            result.push_back (it->message);

    return result;
}

std::vector<ChatUser> CommsModel::getUsers() const
{
    const juce::ScopedLock sl (commsLock);
    return chatUsers;
}

//==============================================================================
std::shared_ptr<const CommsModel::ChannelDocument> CommsModel::channelDocument (const juce::String& channel) const
{
    // Only shared pointers are copied under the lock; the joining happens outside it.
    std::vector<std::shared_ptr<const std::string>> objects;
    std::vector<juce::int64> ids;
    juce::uint64 generation = 0;
    {
        const juce::ScopedLock sl (commsLock);
        if (const auto built = channelDocuments.find (channel); built != channelDocuments.end())
            return built->second;

        for (const auto& m : chatMessages)
        {
            if (channel.isEmpty() || m.message.channel == channel)
            {
                objects.push_back (m.json);
                ids.push_back (m.message.id);
            }
        }

        generation = messagesGeneration;
    }

    // An empty channel is not cached, so each call for it scans the messages again.
    if (objects.empty())
        return {}; // nothing to keep for a channel without messages

    // The count of objects allows one byte per separating comma, one more than needed.
    size_t bytes = objects.size();
    for (const auto& o : objects)
        bytes += o->size();

    auto document = std::make_shared<ChannelDocument>();
    document->items.reserve (bytes);
    document->starts.reserve (objects.size());

    for (size_t i = 0; i < objects.size(); ++i)
    {
        if (i > 0)
            document->items += ',';
        // The offset is recorded after the comma, so a slice from it starts at an object. With a
        // first object of 10 bytes, the starts are (id1, 0) and (id2, 11).
        document->starts.emplace_back (ids[i], document->items.size());
        document->items += *objects[i];
    }

    const juce::ScopedLock sl (commsLock);
    // The caller still gets this document, which matches its snapshot. It is just not cached if a
    // post has changed the messages since.
    if (generation == messagesGeneration)
        channelDocuments[channel] = document; // unless a post came in meanwhile

    return document;
}

SharedBody CommsModel::messagesBody (const juce::String& channel, juce::int64 since) const
{
    SharedBody body { SharedText::ofStatic (messagesOpening, sizeof (messagesOpening) - 1) };

    if (const auto document = channelDocument (channel))
    {
        // Ids rise with the position: the messages above since are a tail.
        const auto first = std::partition_point (document->starts.begin(),
                                                 document->starts.end(),
                                                 [since] (const std::pair<juce::int64, size_t>& start)
                                                 { return start.first <= since; });

        // With no message above since, the body is only the opening and closing, giving an empty
        // list.
        if (first != document->starts.end())
            body.push_back ({ document, document->items.data() + first->second, document->items.size() - first->second });
    }

    body.push_back (SharedText::ofStatic (listClosing, sizeof (listClosing) - 1));
    return body;
}

SharedText CommsModel::usersBody() const
{
    std::vector<ChatUser> present;
    // validUntil stays at the maximum when nobody is present, so such a document holds until the
    // next join.
    juce::int64 builtAt = 0, validUntil = std::numeric_limits<juce::int64>::max();
    juce::uint64 generation = 0;
    {
        const juce::ScopedLock sl (commsLock);
        builtAt = now();
        generation = usersGeneration;

        // The list holds until a join, or until the first user listed falls
        // out of the window (or the clock is set back).
        if (usersDocument.text.owner != nullptr && usersDocument.generation == generation
            && builtAt >= usersDocument.builtAt && builtAt <= usersDocument.validUntil)
            return usersDocument.text;

        for (const auto& u : chatUsers)
        {
            // The window is inclusive. With lastSeen 1000 and now 31000 the user is listed and
            // validUntil becomes 31000; at 31001 the list is rebuilt.
            if (builtAt - u.lastSeen <= presenceWindowMs)
            {
                present.push_back (u);
                validUntil = std::min (validUntil, u.lastSeen + presenceWindowMs);
            }
        }
    }

    // 100 bytes per user is only the stream's first allocation.
    const auto json = jsonList ("users", present, 100, [] (juce::MemoryOutputStream& out, const ChatUser& u)
                                {
                                    writeStringMember (out, "{\"id\":\"", u.id);
                                    writeStringMember (out, "\",\"role\":\"", u.role);
                                    writeStringMember (out, "\",\"name\":\"", u.name);
                                    out << "\",\"lastSeen\":" << juce::String (u.lastSeen) << "}"; });
    auto text = SharedText::of (json.toStdString());

    const juce::ScopedLock sl (commsLock);
    // If a join has come in meanwhile, this text is returned but not kept.
    if (generation == usersGeneration)
        usersDocument = { text, builtAt, validUntil, generation };

    return text;
}

juce::String CommsModel::buildMessagesJson (const juce::String& channel, juce::int64 since) const
{
    return joinBody (messagesBody (channel, since));
}

juce::String CommsModel::buildUsersJson() const
{
    // The single shared piece becomes a one-piece body for joinBody.
    return joinBody ({ usersBody() });
}

juce::String CommsModel::buildUnreadJson (const juce::String& fromId,
                                          const juce::String& channels,
                                          const juce::String& sinceList) const
{
    const auto channelItems = splitAtCommas (channels);
    const auto sinceItems = splitAtCommas (sinceList);
    // All messages are copied once, then counted for each requested channel.
    const auto messages = getChatMessages ({}, 0);

    juce::MemoryOutputStream out;
    out << "{\"counts\":{";

    for (int i = 0; i < channelItems.size(); ++i)
    {
        const auto& channel = channelItems[i];
        // A channel without a matching since value counts all of its stored messages.
        const auto since = i < sinceItems.size() ? parseDecimal (sinceItems[i]) : 0;

        const auto count = std::count_if (messages.begin(),
                                          messages.end(),
                                          [&] (const ChatMessage& m)
                                          { return m.channel == channel && m.id > since && m.fromId != fromId; });

        if (i > 0)
            out << ",";
        out << "\"";
        writeEscaped (out, channel);
        out << "\":" << juce::String ((juce::int64) count);
    }

    out << "}}";
    return out.toUTF8();
}

//==============================================================================
LastFiniteLiveNumbers::LastFiniteLiveNumbers()
{
    // The starting values come from a default LiveState, so a number that is not finite at first
    // is replaced by that default.
    const LiveState fresh;
    bpm = fresh.liveBpm;
    barsUntil = fresh.liveBarsUntil;
    beatsUntil = fresh.liveBeatsUntil;
}

void LastFiniteLiveNumbers::apply (LiveState& state)
{
    const juce::SpinLock::ScopedLockType sl (lock);

    // Each pair links a number in the state to the last finite value remembered for it.
    for (auto [value, last] : { std::pair { &state.liveBpm, &bpm },
                                std::pair { &state.liveBarsUntil, &barsUntil },
                                std::pair { &state.liveBeatsUntil, &beatsUntil } })
    {
        // NaN and both infinities count as not finite and are overwritten.
        if (std::isfinite (*value))
            *last = *value;
        else
            *value = *last;
    }
}

juce::String buildStateJson (const LiveState& s)
{
    juce::MemoryOutputStream out (256);
    out << "{\"playing\":" << boolText (s.livePlaying)
        << ",\"cuePlaying\":" << boolText (s.liveCueSounding)
        << ",\"songName\":\"";
    writeEscaped (out, s.liveSong);
    out << "\",\"songIndex\":" << juce::String (s.liveSongIndex)
        << ",\"currentSection\":\"";
    writeEscaped (out, s.liveSection);
    out << "\",\"currentBar\":" << juce::String (s.liveBar)
        << ",\"currentBeat\":" << juce::String (s.liveBeat)
        << ",\"bpm\":" << juce::String (s.liveBpm, 1)
        << ",\"nextCueName\":\"";
    writeEscaped (out, s.liveNextCue);
    // Negative distances are written as 0, with 3 decimals for bars and 2 for beats.
    out << "\",\"barsUntilSection\":" << juce::String (std::max (s.liveBarsUntil, 0.0), 3)
        << ",\"beatsUntilSection\":" << juce::String (std::max (s.liveBeatsUntil, 0.0), 2)
        << "}";
    return out.toUTF8();
}

} // namespace vexora
