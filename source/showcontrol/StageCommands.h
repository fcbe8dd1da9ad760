#pragma once

#include "model/LiveState.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace vexora
{

//==============================================================================
/** What a command did: ok, or why not, in a short status text. */
struct StageReply
{
    bool ok = false;
    juce::String text;

    static StageReply done (const juce::String& what) { return { true, "ok: " + what }; }
    static StageReply refused (const juce::String& why) { return { false, "error: " + why }; }
};

//==============================================================================
/** One command from a control surface or the bandleader's phone. */
struct StageCommand
{
    enum class Kind
    {
        songNext,
        songPrevious,
        songSelect, ///< by number (from 0) or by name
        go,         ///< a marker of the active song, at the next bar
        goNext,     ///< the section after the play head
        mute,
        lead,
        volume,
        transportPlay,
        transportStop,
        transportLocate, ///< to a section, by marker number or name
    };

    Kind kind = Kind::songNext;
    int number = 0;
    float amount = 0.0f;
    juce::String name; ///< for a selection by name; empty selects by number

    /** Commands that change what a master plays, which a slave refuses. */
    bool changesTheShow() const noexcept { return kind == Kind::songNext || kind == Kind::songPrevious || kind == Kind::songSelect || kind == Kind::go || kind == Kind::goNext; }
};

/** The one argument a command came with, from OSC or from the control view. */
struct StageArgument
{
    bool present = false;
    bool isNumber = false;
    double number = 0.0;
    juce::String text;
};

/** The command of that name ("song/next", "go", "transport/locate", ...)
    with its argument, or nothing with the reason in problem. */
std::optional<StageCommand> makeStageCommand (const juce::String& name, const StageArgument& argument, juce::String& problem);

//==============================================================================
/** The show as a control view shows it. */
struct StageView
{
    std::vector<juce::String> songs;
    int activeSong = 0;

    struct Section
    {
        juce::String name;
        double bars = 0.0; ///< zero-based, where the section starts
    };
    std::vector<Section> sections; ///< of the active song

    LiveState live;
    bool muted = false;
    bool slave = false;
    bool transportControl = false; ///< the play, stop and locate commands can move a transport
};

//==============================================================================
/**
    The narrow side of the processor that the control surfaces drive. Each
    call is made on the message thread, except liveState and view, which any
    thread may call.
*/
class StageActions
{
public:
    virtual ~StageActions() = default;

    virtual bool isSlave() const = 0;
    virtual LiveState liveState() const = 0;
    virtual StageView view() const = 0;

    /** Makes song i (from 0) active; false for a number that names no song. */
    virtual bool selectSong (int index) = 0;
    /** GO on marker i of the active song, as the marker row's GO does. */
    virtual bool goMarker (int index) = 0;
    virtual void setMuted (bool muted) = 0;
    /** Lead beats within the parameter's range; false outside it. */
    virtual bool setLeadBeats (int beats) = 0;
    /** Cue volume from 0 to 1; false outside it. */
    virtual bool setVolume (float gain) = 0;

    /** Whether a transport can be moved (the standalone following JACK). */
    virtual bool hasTransportControl() const = 0;
    virtual bool transportPlay() = 0;
    virtual bool transportStop() = 0;
    /** Moves the transport to where section i of the active song starts. */
    virtual bool transportLocate (int markerIndex) = 0;
};

/** Carries out a command through the actions (message thread). A slave
    refuses the commands that would change its master's show. */
StageReply performStageCommand (StageActions& actions, const StageCommand& command);

//==============================================================================
namespace stageaccess
{
/** Compares a typed secret with the stored one in a time that does not
        depend on where they first differ. */
bool secretsMatch (const juce::String& typed, const juce::String& stored) noexcept;

/**
        Counts wrong secrets per address: after maxFailures within windowMs an
        address is refused for lockMs. Not thread-safe: its owner guards it.
    */
class AttemptLimiter
{
public:
    static constexpr int defaultMaxFailures = 5;
    static constexpr int defaultWindowMs = 60000;
    static constexpr int defaultLockMs = 60000;
    /** Addresses remembered at most; the oldest record goes first. */
    static constexpr size_t maxAddresses = 1024;

    AttemptLimiter (int maxFailures = defaultMaxFailures, int windowMs = defaultWindowMs, int lockMs = defaultLockMs);

    bool isLockedOut (const juce::String& address, juce::int64 nowMs);
    void recordFailure (const juce::String& address, juce::int64 nowMs);
    void recordSuccess (const juce::String& address);

private:
    struct Record
    {
        juce::String address;
        std::vector<juce::int64> failures;
        juce::int64 lockedUntil = 0;
    };
    Record* find (const juce::String& address);

    const int maxFailures, windowMs, lockMs;
    std::vector<Record> records;
};
} // namespace stageaccess

} // namespace vexora
