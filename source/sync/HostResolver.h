#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vexora
{

//==============================================================================
/** Limits of a HostResolver. */
struct HostResolverOptions
{
    /** How long an answer is reused before the name is looked up again. */
    int answerKeptMs = 60000;
    /** Look-ups running at once; a name beyond these fails until one ends. */
    int maxRunning = 4;
    /** How often a wait looks at the caller's stop check. */
    int waitSliceMs = 20;
};

//==============================================================================
/**
    Turns a host name into an IPv4 address without letting a slow or absent
    name server hold up its caller.

    The system's look-up cannot be cancelled, so each one runs on a thread of
    its own; the caller waits for it only as long as it allows, and a later
    call for the same name picks up the look-up still running, or its answer.
    Answers are kept for a while, so that reconnecting to a known master costs
    no look-up at all. Numeric addresses are returned at once.

    Used from one thread at a time (the sync client's).
*/
class HostResolver
{
public:
    /** A blocking look-up: the IPv4 address as text, or nothing. */
    using LookUp = std::function<std::optional<juce::String> (const juce::String& host)>;

    using Options = HostResolverOptions;

    /** Uses the system's resolver unless a look-up is given (tests). */
    explicit HostResolver (LookUp lookUp = {}, Options options = {});
    ~HostResolver();

    /** The address of a host, waiting at most timeoutMs and returning early
        (with nothing) when the stop check fires. Nothing also when the name
        does not resolve, or too many look-ups are still running. */
    std::optional<juce::String> resolve (const juce::String& host, int timeoutMs, const std::function<bool()>& shouldStop);

    /** Look-ups started and not yet finished. */
    int getRunningCount() const;

    /** The system's look-up (getaddrinfo, IPv4). */
    static std::optional<juce::String> systemLookUp (const juce::String& host);

    /** The host when it already is a dotted IPv4 address, else nothing. */
    static std::optional<juce::String> numericAddress (const juce::String& host);

private:
    struct Running;

    struct Answer
    {
        juce::String address;
        juce::uint32 at = 0;
    };

    void collectFinished();

    const LookUp lookUp;
    const Options options;
    std::map<juce::String, std::shared_ptr<Running>> running;
    std::map<juce::String, Answer> answers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HostResolver)
};

} // namespace vexora
