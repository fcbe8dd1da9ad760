/*
 * Parses control-surface commands, carries them out and guards access by secret. makeStageCommand
 * turns a command name and its single argument into a StageCommand, or into a problem text.
 * performStageCommand takes one StageView snapshot, checks indexes against it, calls the matching
 * action and words the result as a StageReply. The stageaccess part compares secrets over the
 * whole typed text and limits wrong secrets per address.
 */
#include "StageCommands.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vexora
{
namespace
{
// Trims both sides and compares case-insensitively. The first match wins, so duplicate names
// resolve to the lowest index, and no match gives -1.
int findByName (const std::vector<juce::String>& names, const juce::String& name)
{
    const auto trimmed = name.trim();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].trim().equalsIgnoreCase (trimmed))
            return (int) i;
    return -1;
}

std::vector<juce::String> sectionNames (const StageView& view)
{
    std::vector<juce::String> names;
    for (const auto& s : view.sections)
        names.push_back (s.name);
    return names;
}

StageReply selectSong (StageActions& actions, const StageView& view, int index)
{
    // Checked against the snapshot first, so the refusal can give the setlist size and the success
    // can quote the song's name from the same view.
    if (index < 0 || index >= (int) view.songs.size())
        return StageReply::refused ("no song " + juce::String (index) + " (the setlist has " + juce::String (view.songs.size()) + ")");

    if (! actions.selectSong (index))
        return StageReply::refused ("song " + juce::String (index) + " could not be selected");

    return StageReply::done ("song " + juce::String (index) + " \"" + view.songs[(size_t) index] + "\"");
}

StageReply goMarker (StageActions& actions, const StageView& view, int index)
{
    if (index < 0 || index >= (int) view.sections.size())
        return StageReply::refused ("no section " + juce::String (index) + " in \"" + view.live.liveSong + "\"");

    if (! actions.goMarker (index))
        return StageReply::refused ("section " + juce::String (index) + " could not start");

    return StageReply::done ("GO \"" + view.sections[(size_t) index].name + "\" at the next bar");
}

/** The section a locate asks for: by name when one is given, else by number. */
int sectionFor (const StageCommand& command, const StageView& view)
{
    // A name takes priority; an unknown name gives -1 even though number then holds its default 0.
    if (command.name.isNotEmpty())
        return findByName (sectionNames (view), command.name);
    return command.number >= 0 && command.number < (int) view.sections.size() ? command.number : -1;
}
} // namespace

std::optional<StageCommand> makeStageCommand (const juce::String& name, const StageArgument& argument, juce::String& problem)
{
    using Kind = StageCommand::Kind;
    // Plain commands ignore any argument; numbered ones need a finite number; the last group takes
    // a number or non-blank text.
    static const std::map<juce::String, Kind> plain {
        { "song/next", Kind::songNext },
        { "song/previous", Kind::songPrevious },
        { "go/next", Kind::goNext },
        { "transport/play", Kind::transportPlay },
        { "transport/stop", Kind::transportStop },
    };
    static const std::map<juce::String, Kind> numbered {
        { "go", Kind::go },
        { "mute", Kind::mute },
        { "lead", Kind::lead },
        { "volume", Kind::volume },
    };
    static const std::map<juce::String, Kind> numberOrName {
        { "song/select", Kind::songSelect },
        { "transport/locate", Kind::transportLocate },
    };

    // NaN and infinities count as no number, and blank text counts as no text. Since isNumber
    // picks one, both can never hold at once.
    const bool hasNumber = argument.present && argument.isNumber && std::isfinite (argument.number);
    const bool hasText = argument.present && ! argument.isNumber && argument.text.trim().isNotEmpty();
    // Clamping to ±1e9 before llround keeps the cast to int in range; 2.5 rounds to 3 and -0.4 to
    // 0.
    const auto whole = [&]
    { return (int) std::llround (juce::jlimit (-1.0e9, 1.0e9, argument.number)); };

    StageCommand c;
    if (const auto found = plain.find (name); found != plain.end())
    {
        c.kind = found->second;
        return c;
    }

    if (const auto found = numbered.find (name); found != numbered.end())
    {
        if (! hasNumber)
        {
            problem = name + (name == "volume" ? " needs a number from 0.0 to 1.0" : " needs an int");
            return std::nullopt;
        }
        c.kind = found->second;
        // Both fields are kept: volume reads amount and the others read number, so volume 0.75
        // stores amount 0.75 and number 1.
        c.number = whole();
        c.amount = (float) argument.number;
        return c;
    }

    if (const auto found = numberOrName.find (name); found != numberOrName.end())
    {
        if (! hasNumber && ! hasText)
        {
            problem = name + " needs an int index (from 0) or a name";
            return std::nullopt;
        }
        c.kind = found->second;
        if (hasText)
            c.name = argument.text.trim();
        else
            c.number = whole();
        return c;
    }

    problem = "unknown command " + name;
    return std::nullopt;
}

StageReply performStageCommand (StageActions& actions, const StageCommand& command)
{
    using Kind = StageCommand::Kind;

    // The slave check comes before the view is taken, so a slave refuses these commands even when
    // the index would be invalid.
    if (command.changesTheShow() && actions.isSlave())
        return StageReply::refused ("this instance is a slave; change the show on its master");

    const auto view = actions.view();

    switch (command.kind)
    {
        case Kind::songNext:
            // With an empty setlist, activeSong 0 gives 1 >= 0, so the command is refused.
            if (view.activeSong + 1 >= (int) view.songs.size())
                return StageReply::refused ("already at the last song");
            return selectSong (actions, view, view.activeSong + 1);

        case Kind::songPrevious:
            if (view.activeSong <= 0)
                return StageReply::refused ("already at the first song");
            return selectSong (actions, view, view.activeSong - 1);

        case Kind::songSelect:
            if (command.name.isNotEmpty())
            {
                const auto index = findByName (view.songs, command.name);
                if (index < 0)
                    return StageReply::refused ("no song named \"" + command.name + "\"");
                return selectSong (actions, view, index);
            }
            return selectSong (actions, view, command.number);

        case Kind::go:
            return goMarker (actions, view, command.number);

        case Kind::goNext:
        {
            // A live index of -1, or any lower value, gives section 0; index 2 gives 3.
            const auto next = std::max (0, view.live.liveSectionIndex + 1);
            if (next >= (int) view.sections.size())
                return StageReply::refused ("no section after the play head");
            return goMarker (actions, view, next);
        }

        case Kind::mute:
            // number is already rounded, so 0.4 arrives as 0 and unmutes, while -1 mutes.
            actions.setMuted (command.number != 0);
            return StageReply::done (command.number != 0 ? "show links muted" : "show links live");

        case Kind::lead:
            if (! actions.setLeadBeats (command.number))
                return StageReply::refused ("lead beats go from 1 to 8");
            return StageReply::done ("lead " + juce::String (command.number) + " beats");

        case Kind::volume:
            // A non-finite amount is refused without calling setVolume; the range check itself is
            // left to setVolume.
            if (! std::isfinite (command.amount) || ! actions.setVolume (command.amount))
                return StageReply::refused ("volume goes from 0.0 to 1.0");
            return StageReply::done ("volume " + juce::String (command.amount, 2));

        case Kind::transportPlay:
        case Kind::transportStop:
        case Kind::transportLocate:
            // The three transport kinds leave the switch to share the transport-control check
            // below.
            break;
    }

    if (! actions.hasTransportControl())
        return StageReply::refused ("no transport to move (only the standalone following JACK has one)");

    if (command.kind == Kind::transportPlay)
        return actions.transportPlay() ? StageReply::done ("transport playing") : StageReply::refused ("the transport did not start");

    if (command.kind == Kind::transportStop)
        return actions.transportStop() ? StageReply::done ("transport stopped") : StageReply::refused ("the transport did not stop");

    const auto section = sectionFor (command, view);
    // Covers both an unknown name and a number outside the active song's sections.
    if (section < 0)
        return StageReply::refused ("no such section in \"" + view.live.liveSong + "\"");

    if (! actions.transportLocate (section))
        return StageReply::refused ("the transport did not move");

    return StageReply::done ("transport at \"" + view.sections[(size_t) section].name + "\"");
}

//==============================================================================
namespace stageaccess
{
// The loop runs over the typed length whatever the contents. Indexes into the stored text wrap
// modulo its length, so "abcabc" against "abc" gives zero XOR but still fails on the length flag.
bool secretsMatch (const juce::String& typed, const juce::String& stored) noexcept
{
    const auto* a = typed.toRawUTF8();
    const auto* b = stored.toRawUTF8();
    const auto lengthA = typed.getNumBytesAsUTF8();
    const auto lengthB = stored.getNumBytesAsUTF8();

    // Every byte of the typed text is compared, whatever matched before.
    unsigned int difference = lengthA == lengthB ? 0u : 1u;
    for (size_t i = 0; i < lengthA; ++i)
        difference |= (unsigned int) ((unsigned char) a[i] ^ (unsigned char) b[lengthB == 0 ? 0 : i % lengthB]);

    // An empty stored secret never matches, not even empty typed text.
    return difference == 0 && lengthB > 0;
}

// Each limit is raised to at least 1; with maxFailures 0, every failure locks.
AttemptLimiter::AttemptLimiter (int failures, int window, int lock)
    : maxFailures (std::max (1, failures))
    , windowMs (std::max (1, window))
    , lockMs (std::max (1, lock))
{
}

// Linear search over at most maxAddresses records.
AttemptLimiter::Record* AttemptLimiter::find (const juce::String& address)
{
    for (auto& r : records)
        if (r.address == address)
            return &r;
    return nullptr;
}

bool AttemptLimiter::isLockedOut (const juce::String& address, juce::int64 nowMs)
{
    const auto* r = find (address);
    // Strictly greater: at nowMs equal to lockedUntil, the address is free again.
    return r != nullptr && r->lockedUntil > nowMs;
}

void AttemptLimiter::recordFailure (const juce::String& address, juce::int64 nowMs)
{
    auto* r = find (address);
    if (r == nullptr)
    {
        // Records are appended, so the front one is the longest-held address; it is dropped to
        // make room.
        if (records.size() >= maxAddresses)
            records.erase (records.begin());
        records.push_back ({ address, {}, 0 });
        r = &records.back();
    }

    auto& f = r->failures;
    // Failures at least windowMs old are pruned before counting. With the defaults, failures at 0,
    // 10, 20, 30 and 40 s lock the address until 100 s.
    f.erase (std::remove_if (f.begin(), f.end(), [&] (juce::int64 t)
                             { return nowMs - t >= windowMs; }),
             f.end());
    f.push_back (nowMs);

    if ((int) f.size() >= maxFailures)
    {
        r->lockedUntil = nowMs + lockMs;
        // Clearing the list means the count starts over once the lock ends.
        f.clear();
    }
}

void AttemptLimiter::recordSuccess (const juce::String& address)
{
    // Dropping the whole record also clears any lock it held.
    records.erase (std::remove_if (records.begin(), records.end(), [&] (const Record& r)
                                   { return r.address == address; }),
                   records.end());
}
} // namespace stageaccess

} // namespace vexora
