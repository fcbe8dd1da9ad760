#pragma once

#include "showcontrol/StageCommands.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <optional>

namespace vexora
{

//==============================================================================
/**
    The bandleader's control view on the crew's HTTP server: routes under
    /md/ that show the setlist, the active song's sections and the play head,
    and carry out NEXT, PREVIOUS, GO, MUTE, PLAY and STOP.

    Every route but /md/status needs the PIN set in the window, sent in the
    X-Vexora-Pin header (never in the address, which logs keep). Without a
    PIN set the view is off. A wrong or missing PIN gets 403 and changes
    nothing; after maxWrongPins within a minute from one address, that address
    is refused (429) for a minute. The PIN is never sent back.

    Commands are carried out on the message thread through the actions; the
    server thread waits for the outcome up to commandWaitMs.
*/
class StageControlRoutes
{
public:
    static constexpr int commandWaitMs = 1000;
    static constexpr const char* pinHeader = "X-Vexora-Pin";

    /** Runs a call on the message thread (juce::MessageManager::callAsync by default). */
    using Post = std::function<void (std::function<void()>)>;

    explicit StageControlRoutes (StageActions& actions,
                                 Post post = {},
                                 int wrongPinWindowMs = stageaccess::AttemptLimiter::defaultWindowMs,
                                 int lockOutMs = stageaccess::AttemptLimiter::defaultLockMs);
    ~StageControlRoutes();

    /** "" turns the view off. Any thread. */
    void setPin (const juce::String& pin);

    /** The full answer to a request under /md/, or nothing for any other
        request. Server thread. */
    std::optional<juce::MemoryBlock> answer (const juce::String& method, const juce::String& target, const juce::String& request, const juce::String& peer);

    /** The request as a log may show it: the PIN header's value blanked. */
    static juce::String withoutSecrets (const juce::String& request);

    /** The view as the page reads it. */
    static juce::String viewJson (const StageView& view);

    /** The command a POST /md/command body asks for, or nothing. */
    static std::optional<StageCommand> parseCommand (const juce::String& body);

private:
    struct AliveToken
    {
        juce::CriticalSection lock;
        bool alive = true;
    };

    juce::MemoryBlock runCommand (const StageCommand& command);

    StageActions& actions;
    const Post post;

    juce::CriticalSection pinLock;
    juce::String pin;                      ///< guarded by pinLock; never logged or sent
    stageaccess::AttemptLimiter wrongPins; ///< guarded by pinLock

    std::shared_ptr<AliveToken> aliveToken = std::make_shared<AliveToken>();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StageControlRoutes)
};

} // namespace vexora
