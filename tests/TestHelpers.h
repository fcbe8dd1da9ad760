#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace vexora::test
{

/** Pumps the message loop until the condition holds or the deadline passes.
    Returns whether the condition held. */
inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return condition();

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

/** Waits, without pumping messages, until the condition holds or the deadline passes. */
inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return condition();

        juce::Thread::yield();
        juce::WaitableEvent().wait (1);
    }

    return true;
}

} // namespace vexora::test
