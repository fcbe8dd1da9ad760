#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace vexora
{

//==============================================================================
/** A timer on the message thread that calls one function on every tick. The
    processor services the requests the audio thread leaves in atomics with
    it, whether or not a window is open. */
class RequestTimer : private juce::Timer
{
public:
    explicit RequestTimer (std::function<void()> onTickToUse)
        : onTick (std::move (onTickToUse))
    {
    }

    ~RequestTimer() override { stopTimer(); }

    void start (int periodMs) { startTimer (periodMs); }
    void stop() { stopTimer(); }
    bool isRunning() const noexcept { return isTimerRunning(); }
    int getPeriod() const noexcept { return getTimerInterval(); }

private:
    void timerCallback() override { onTick(); }

    std::function<void()> onTick;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RequestTimer)
};

} // namespace vexora
