/*
 * Tests CommsModel, a chat and presence store. It covers rising message ids, the 400-message cap,
 * the 500-character text cut, filtering by channel and since, the exact JSON of the messages,
 * users and unread documents, reuse of built documents, field limits and the user cap. The fixture
 * drives the model with a clock the test moves by hand, so timestamps and presence windows are
 * exact. The last test checks the fixed decimals and escaping of buildStateJson.
 */
#include "comms/CommsModel.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace vexora;

namespace
{
// The clock's starting reading in milliseconds; the expected JSON below embeds it and offsets from
// it.
constexpr juce::int64 startMs = 1'760'000'000'000;

/** A model on a clock the test moves by hand. */
struct CommsModelTest : public ::testing::Test
{
    // The model reads this through the lambda it is built with; tests move the clock by assigning
    // to it or adding to it.
    std::atomic<juce::int64> nowMs { startMs };
    CommsModel model { [this]
                       { return nowMs.load(); } };

    // Posts as a7, FOH, Sam by default; the last argument is the preset flag, which appears as
    // "preset" in the JSON.
    void post (const juce::String& text, const juce::String& channel = "general", const juce::String& fromId = "a7")
    {
        model.postMessage (fromId, "FOH", "Sam", channel, text, false);
    }

    // getUsers keeps everyone ever seen, while buildUsersJson lists only present users. Keeping
    // the stored users whose id appears in the document therefore yields who is present, in join
    // order.
    std::vector<juce::String> usersOnline() const
    {
        std::vector<juce::String> ids;
        const auto json = model.buildUsersJson();
        for (const auto& u : model.getUsers())
            if (json.contains ("\"id\":\"" + u.id + "\""))
                ids.push_back (u.id);
        return ids;
    }
};

// Repeats one UTF-8 character, so limits can be tested with characters of one, two and four bytes.
juce::String repeated (const char* utf8Character, int times)
{
    juce::String s;
    const auto c = juce::String::fromUTF8 (utf8Character);
    for (int i = 0; i < times; ++i)
        s += c;
    return s;
}
} // namespace

//==============================================================================
TEST_F (CommsModelTest, IdsRiseFromOneAndOnlyTheNewest400AreKept)
{
    post ("first");
    ASSERT_EQ (model.getChatMessages ({}, 0).size(), 1u);
    EXPECT_EQ (model.getChatMessages ({}, 0).front().id, 1);

    // Ids 2 to 401 make 401 messages, one over the cap, so id 1 is dropped.
    for (int i = 2; i <= 401; ++i)
        post ("message " + juce::String (i));

    const auto all = model.getChatMessages ({}, 0);
    ASSERT_EQ (all.size(), 400u);
    EXPECT_EQ (all.front().id, 2);
    EXPECT_EQ (all.front().text, "message 2");
    EXPECT_EQ (all.back().id, 401);

    // Ids are never reused after the oldest are dropped.
    post ("next");
    // since 401 returns only messages with a higher id.
    EXPECT_EQ (model.getChatMessages ({}, 401).front().id, 402);
}

TEST_F (CommsModelTest, TextIsCutToItsFirst500CharactersNotBytes)
{
    struct Case
    {
        juce::String posted;
        juce::String stored;
    };

    // Each row pairs the posted text with what must be stored. 600 or 500 "a" keep 500. Two-byte
    // and four-byte characters are cut by count, not bytes. Leading spaces count toward the limit,
    // so 2 spaces plus 510 "b" keep 2 spaces and 498 "b".
    const Case cases[] = {
        { repeated ("a", 600), repeated ("a", 500) },
        { repeated ("a", 500), repeated ("a", 500) },
        { repeated ("\xc3\xa9", 600), repeated ("\xc3\xa9", 500) },                 // two bytes each
        { repeated ("\xf0\x9f\x8e\xb8", 501), repeated ("\xf0\x9f\x8e\xb8", 500) }, // four bytes each
        { "  " + repeated ("b", 510), "  " + repeated ("b", 498) },                 // not trimmed
    };

    for (const auto& c : cases)
    {
        post (c.posted);
        // back() is the newest message, the one just posted.
        const auto stored = model.getChatMessages ({}, 0).back().text;
        EXPECT_EQ (stored, c.stored);
        // The cut never splits a multi-byte character.
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (stored.toRawUTF8(), (int) stored.getNumBytesAsUTF8()));
    }
}

TEST_F (CommsModelTest, BlankTextStoresNothingButThePosterIsSeen)
{
    // Whitespace-only text stores no message but still records a7 as seen; the post with an empty
    // id records nobody.
    model.postMessage ("a7", "DRUMS", "Kim", "general", "   \t ", false);
    model.postMessage ("", "DRUMS", "Nobody", "general", "", false);

    EXPECT_TRUE (model.getChatMessages ({}, 0).empty());

    const auto users = model.getUsers();
    ASSERT_EQ (users.size(), 1u);
    EXPECT_EQ (users[0].id, "a7");
    EXPECT_EQ (users[0].role, "DRUMS");
    EXPECT_EQ (users[0].name, "Kim");
    // lastSeen is the clock reading at the post.
    EXPECT_EQ (users[0].lastSeen, startMs);

    // The next real message still gets id 1.
    post ("hello");
    // Ignored posts consume no id.
    EXPECT_EQ (model.getChatMessages ({}, 0).front().id, 1);
}

TEST_F (CommsModelTest, EmptyChannelAndRoleFallBack)
{
    // An empty channel becomes general and an empty role becomes "?"; an empty sender is stored on
    // the message but not as a user.
    model.postMessage ("", "", "", "", "anonymous", true);

    const auto m = model.getChatMessages ("general", 0);
    ASSERT_EQ (m.size(), 1u);
    EXPECT_EQ (m[0].channel, "general");
    EXPECT_EQ (m[0].role, "?");
    EXPECT_EQ (m[0].fromId, "");
    EXPECT_TRUE (m[0].preset);
    EXPECT_EQ (m[0].ts, startMs);
    EXPECT_TRUE (model.getUsers().empty());
}

TEST_F (CommsModelTest, MessagesFilterByExactChannelAndSince)
{
    // Channel matching is exact and case-sensitive, so General is a separate channel.
    post ("g1", "general");
    post ("m2", "musicians");
    post ("g3", "general");
    post ("d4", "dm:a7_b1");
    post ("G5", "General");

    auto texts = [this] (const juce::String& channel, juce::int64 since)
    {
        juce::StringArray t;
        for (const auto& m : model.getChatMessages (channel, since))
            t.add (m.text);
        return t.joinIntoString (",");
    };

    // since is an exclusive lower bound on the id; an empty channel means every channel; a
    // negative since returns everything.
    EXPECT_EQ (texts ("general", 0), "g1,g3");
    EXPECT_EQ (texts ("general", 1), "g3");
    EXPECT_EQ (texts ("general", 3), "");
    EXPECT_EQ (texts ("dm:a7_b1", 0), "d4");
    EXPECT_EQ (texts ("", 2), "g3,d4,G5");
    EXPECT_EQ (texts ("", -5), "g1,m2,g3,d4,G5");

    // An empty result is still a document with an empty array.
    EXPECT_EQ (model.buildMessagesJson ("general", 5), "{\"messages\":[]}");
}

TEST_F (CommsModelTest, MessagesDocumentIsExact)
{
    // Quotes in the name and a newline in the text must be escaped; the non-ASCII character stays
    // as raw UTF-8.
    model.postMessage ("a7", "FOH", "Sam \"the\" tech", "general", juce::CharPointer_UTF8 ("Vocals up\nplease \xe2\x9c\x93"), true);
    // The second message is stamped 250 ms after the first.
    nowMs += 250;
    model.postMessage ("b1", "", "", "", "ok", false);

    // Fixes the field order and the fallbacks "?" for role and general for channel.
    EXPECT_EQ (model.buildMessagesJson ("general", 0),
               juce::String::fromUTF8 (
                   "{\"messages\":["
                   "{\"id\":1,\"ts\":1760000000000,\"fromId\":\"a7\",\"role\":\"FOH\",\"name\":\"Sam \\\"the\\\" tech\","
                   "\"channel\":\"general\",\"text\":\"Vocals up\\nplease \xe2\x9c\x93\",\"preset\":true},"
                   "{\"id\":2,\"ts\":1760000000250,\"fromId\":\"b1\",\"role\":\"?\",\"name\":\"\","
                   "\"channel\":\"general\",\"text\":\"ok\",\"preset\":false}"
                   "]}"));
}

TEST_F (CommsModelTest, UsersSeenMoreThan30SecondsAgoAreLeftOutUntilTheyJoinAgain)
{
    model.joinUser ("a7", "FOH", "Sam");
    nowMs += 10'000;
    model.joinUser ("b1", "DRUMS", "");
    // A join with an empty id adds no one.
    model.joinUser ("", "LX", "ignored");

    // Users are listed in join order with the clock value at their join.
    EXPECT_EQ (model.buildUsersJson(),
               "{\"users\":[{\"id\":\"a7\",\"role\":\"FOH\",\"name\":\"Sam\",\"lastSeen\":1760000000000},"
               "{\"id\":\"b1\",\"role\":\"DRUMS\",\"name\":\"\",\"lastSeen\":1760000010000}]}");

    nowMs = startMs + 30'000; // exactly 30 s: still present
    EXPECT_EQ (usersOnline(), (std::vector<juce::String> { "a7", "b1" }));

    // At 31 s a7 is past the window, while b1, joined 10 s later, is still inside.
    nowMs = startMs + 31'000;
    EXPECT_EQ (usersOnline(), (std::vector<juce::String> { "b1" }));
    EXPECT_EQ (model.getUsers().size(), 2u); // still stored

    // A repeat join refreshes lastSeen and updates role and name in place.
    model.joinUser ("a7", "MON", "Sam M");
    EXPECT_EQ (usersOnline(), (std::vector<juce::String> { "a7", "b1" }));
    EXPECT_EQ (model.getUsers()[0].role, "MON"); // keeps its place in join order
    EXPECT_EQ (model.getUsers()[0].name, "Sam M");

    // Posting counts as being seen.
    nowMs = startMs + 62'000;
    // At 62 s a7, last seen at 31 s, is 31 s old and drops out; b1 would too, but its post
    // refreshes it.
    model.postMessage ("b1", "DRUMS", "", "general", "here", false);
    EXPECT_EQ (usersOnline(), (std::vector<juce::String> { "b1" }));
}

TEST_F (CommsModelTest, DocumentsAreBuiltOncePerChangeAndAlwaysMatchTheMessages)
{
    // The messages' texts and the users' ids as the documents list them.
    const auto listed = [] (const juce::String& json, const char* key)
    {
        juce::StringArray items;
        // Takes the text up to the next quote after each occurrence of the key, so it reads only
        // values without escaped quotes.
        for (auto rest = json; rest.contains (key);)
        {
            rest = rest.fromFirstOccurrenceOf (key, false, false);
            items.add (rest.upToFirstOccurrenceOf ("\"", false, false));
        }
        return items.joinIntoString (",");
    };
    const auto texts = [&] (const juce::String& channel, juce::int64 since)
    { return listed (model.buildMessagesJson (channel, since), "\"text\":\""); };
    // Compares the owner pointer of element 1 of messagesBody; an equal pointer means the same
    // buffer was reused rather than rebuilt.
    const auto owner = [&] (const juce::String& channel)
    { return model.messagesBody (channel, 0)[1].owner.get(); };

    post ("g1", "general");
    post ("m2", "musicians");
    post ("g3", "general");

    // Asked again without a change: the very same bytes, for any since.
    const auto* general = owner ("general");
    // A different since reuses the same body, so since is applied to the cached build.
    EXPECT_EQ (owner ("general"), general);
    EXPECT_EQ (model.messagesBody ("general", 1)[1].owner.get(), general);
    EXPECT_EQ (texts ("general", 0), "g1,g3");
    EXPECT_EQ (texts ("general", 1), "g3");
    EXPECT_EQ (texts ("general", 3), "");
    EXPECT_EQ (texts ("", 1), "m2,g3");
    EXPECT_EQ (texts ("nobody", 0), "");

    // A post in another channel still makes every list new, and each shows it where it belongs.
    post ("m4", "musicians");
    // The posted message rebuilt the general body even though it went to musicians.
    EXPECT_NE (owner ("general"), general);
    EXPECT_EQ (texts ("general", 0), "g1,g3");
    EXPECT_EQ (texts ("musicians", 0), "m2,m4");
    EXPECT_EQ (texts ("", 3), "m4");

    // Dropping the oldest beyond 400 shows in every list at once.
    for (int i = 5; i <= 402; ++i)
        post ("x" + juce::String (i), "general");
    // Four earlier posts plus x5 to x402 make 402, so ids 1 and 2 (g1 and m2) are dropped, while
    // m4 survives.
    EXPECT_EQ (texts ("musicians", 0), "m4");
    EXPECT_TRUE (texts ("general", 0).startsWith ("g3,x5,x6,")) << "g1 and m2 dropped";
    EXPECT_EQ (texts ("general", 401), "x402");

    // Users: the same list until someone joins or the first listed one falls out of the window.
    model.joinUser ("a7", "FOH", "Sam");
    nowMs += 10'000;
    model.joinUser ("b1", "DRUMS", "");
    // Taken after both joins, with the clock still inside both windows.
    const auto users = model.usersBody().owner.get();
    nowMs += 5'000;
    // Time passing inside the window does not by itself rebuild the users document.
    EXPECT_EQ (model.usersBody().owner.get(), users);
    EXPECT_EQ (listed (model.buildUsersJson(), "\"id\":\""), "a7,b1");

    // One millisecond past a7's window leaves only b1.
    nowMs = model.getUsers()[0].lastSeen + CommsModel::presenceWindowMs + 1;
    EXPECT_EQ (listed (model.buildUsersJson(), "\"id\":\""), "b1");

    nowMs = model.getUsers()[0].lastSeen; // the clock set back: a7 is present again
    EXPECT_EQ (listed (model.buildUsersJson(), "\"id\":\""), "a7,b1");
}

TEST_F (CommsModelTest, UnreadCountsSkipOwnMessagesAndCountAboveEachSince)
{
    // a7 wrote g1 and m6 and b1 wrote the rest, so for a7 general has 2 unread, musicians 1 and
    // the direct channel 1.
    post ("g1", "general", "a7");
    post ("g2", "general", "b1");
    post ("m3", "musicians", "b1");
    post ("g4", "general", "b1");
    post ("d5", "dm:a7_b1", "b1");
    post ("m6", "musicians", "a7");

    struct Case
    {
        const char* channels;
        const char* since;
        const char* expected;
    };

    // channels and since are comma lists paired by position. A missing since counts from 0, and so
    // does a non-numeric one. A repeated channel appears twice, a trailing comma adds an empty
    // channel, an empty list gives no counts, and quotes are escaped. For general with since 3, g4
    // (id 4) counts and g2 does not.
    const Case cases[] = {
        { "general,musicians", "0,0", R"({"counts":{"general":2,"musicians":1}})" },
        { "general,musicians", "2,0", R"({"counts":{"general":1,"musicians":1}})" },
        { "general,musicians,dm:a7_b1", "0", R"({"counts":{"general":2,"musicians":1,"dm:a7_b1":1}})" },
        { "general,general", "0,3", R"({"counts":{"general":2,"general":1}})" },
        { "general", "x", R"({"counts":{"general":2}})" },
        { "engineers,", "0,0", R"({"counts":{"engineers":0,"":0}})" },
        { "", "0", R"({"counts":{}})" },
        { "q\"uote", "", R"({"counts":{"q\"uote":0}})" },
    };

    // Afterwards, an empty id owns no message, so all three general posts count.
    for (const auto& c : cases)
        EXPECT_EQ (model.buildUnreadJson ("a7", c.channels, c.since), c.expected) << c.channels;

    // Someone who wrote nothing counts everything.
    EXPECT_EQ (model.buildUnreadJson ("", "general", "0"), R"({"counts":{"general":3}})");
}

TEST_F (CommsModelTest, RefusedFieldsStoreNothingWhicheverWayTheyArrive)
{
    // The model guards itself too: callers other than the HTTP server get the same rules.
    struct Case
    {
        juce::String id, role, name, channel;
        bool joinRefused; // the channel plays no part in a join
    };

    // Each row breaks one limit: an id over 64 characters, a role over 16, a name over 40
    // characters of two bytes each, a tab in the name, a channel over 140 characters, and the last
    // row's channel.
    const Case cases[] = {
        { repeated ("a", 65), "FOH", "Sam", "general", true },
        { "a7", repeated ("R", 17), "Sam", "general", true },
        { "a7", "FOH", repeated ("\xc3\xa9", 41), "general", true },
        { "a7", "FOH", "Sam\tSmith", "general", true },
        { "b1", "FOH", "Sam", repeated ("c", 141), false },
        { "c2", "FOH", "Sam", juce::String::fromUTF8 ("gen\xc2\x9f"), false },
    };

    for (const auto& c : cases)
    {
        model.postMessage (c.id, c.role, c.name, c.channel, "hello", false);
        // Joins are tried only for rows whose refused field takes part in a join.
        if (c.joinRefused)
            model.joinUser (c.id, c.role, c.name);
    }

    EXPECT_TRUE (model.getUsers().empty());
    EXPECT_TRUE (model.getChatMessages ({}, 0).empty());

    // At the limits everything is kept.
    model.postMessage (repeated ("a", 64), repeated ("R", 16), repeated ("\xc3\xa9", 40), repeated ("c", 140), "hello", false);
    // At exactly 64, 16, 40 and 140 characters both the message and the user are kept.
    EXPECT_EQ (model.getUsers().size(), 1u);
    EXPECT_EQ (model.getChatMessages ({}, 0).size(), 1u);
}

TEST (CommsModel, NewIdsBeyondTheCapReplaceTheUserUnseenTheLongest)
{
    juce::int64 now = 1000;
    // A cap of 3 users.
    CommsModel model ([&now]
                      { return now; },
                      3);

    model.joinUser ("a", "FOH", "");
    ++now;
    model.joinUser ("b", "FOH", "");
    ++now;
    model.joinUser ("c", "FOH", "");
    ++now;
    model.joinUser ("a", "MON", ""); // a is fresh again; b is now the oldest
    ++now;
    // d is beyond the cap, so b, unseen the longest, is replaced; d takes its place at the end.
    model.joinUser ("d", "FOH", "");

    auto ids = [&model]
    {
        juce::StringArray s;
        for (const auto& u : model.getUsers())
            s.add (u.id);
        return s.joinIntoString (",");
    };

    EXPECT_EQ (ids(), "a,c,d");

    // A script inventing ids keeps the list at the cap.
    for (int i = 0; i < 1000; ++i)
    {
        // Each new id replaces the oldest, leaving only the last three bots.
        ++now;
        model.joinUser ("bot" + juce::String (i), "?", "");
    }
    EXPECT_EQ (ids(), "bot997,bot998,bot999");
}

TEST (CommsModel, DefaultUserCapHoldsAFewThousand)
{
    CommsModel model;
    // 50 joins past the default cap must not grow the list.
    for (size_t i = 0; i < CommsModel::defaultMaxUsers + 50; ++i)
        model.joinUser ("id" + juce::String ((juce::int64) i), "FOH", "");

    EXPECT_EQ (model.getUsers().size(), CommsModel::defaultMaxUsers);
    EXPECT_GE (CommsModel::defaultMaxUsers, 1000u);
}

//==============================================================================
TEST (StateDocument, NumbersHaveTheirFixedDecimalsAndTextsAreEscaped)
{
    struct Case
    {
        std::function<void (LiveState&)> change;
        const char* expected;
    };

    // Booleans, escaped text and integers as given; bpm with one decimal, bars until with three
    // and beats until with two. The default state has bar 1, beat 1 and bpm 120.
    const Case cases[] = {
        { [] (LiveState&) {},
          R"({"playing":false,"cuePlaying":false,"songName":"","songIndex":0,"currentSection":"","currentBar":1,"currentBeat":1,"bpm":120.0,"nextCueName":"","barsUntilSection":0.000,"beatsUntilSection":0.00})" },
        { [] (LiveState& s)
          {
              s.livePlaying = true;
              s.liveCueSounding = true;
              s.liveSong = "Song \"2\"";
              s.liveSongIndex = 3;
              s.liveSection = "CHORUS";
              s.liveBar = 17;
              s.liveBeat = 4;
              s.liveBpm = 128.0;
              s.liveNextCue = "BRIDGE";
              s.liveBarsUntil = 2.5;
              s.liveBeatsUntil = 10.0;
          },
          R"({"playing":true,"cuePlaying":true,"songName":"Song \"2\"","songIndex":3,"currentSection":"CHORUS","currentBar":17,"currentBeat":4,"bpm":128.0,"nextCueName":"BRIDGE","barsUntilSection":2.500,"beatsUntilSection":10.00})" },
        { [] (LiveState& s)
          {
              // Rounded to the fixed decimals: 97.26 to 97.3, 0.33333 to 0.333 and 1.3333 to 1.33.
              s.liveBpm = 97.26;
              s.liveBarsUntil = 0.33333;
              s.liveBeatsUntil = 1.3333;
          },
          R"({"playing":false,"cuePlaying":false,"songName":"","songIndex":0,"currentSection":"","currentBar":1,"currentBeat":1,"bpm":97.3,"nextCueName":"","barsUntilSection":0.333,"beatsUntilSection":1.33})" },
    };

    for (const auto& c : cases)
    {
        // Each case starts from a default LiveState and changes only its own fields.
        LiveState s;
        c.change (s);
        EXPECT_EQ (buildStateJson (s), c.expected);
    }
}
