#pragma once

#include "sync/WebSocket.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <optional>

namespace vexora::test
{

/** A slave's view of a relay: our own client handshake and frame reader.
    It answers the relay's pings whenever it reads, as a slave does. */
struct RelayReader
{
    juce::StreamingSocket socket;
    bool open = false;
    int pings = 0;
    juce::Random pongMasks;

    explicit RelayReader (int port)
    {
        juce::Random random;
        open = socket.connect ("127.0.0.1", port, 1000)
               && websocket::performClientHandshake (
                   socket,
                   "127.0.0.1",
                   "/relay",
                   {},
                   []
                   { return false; },
                   random);
    }

    /** Reads text messages for the given time, pumping the message loop. */
    juce::StringArray readFor (int ms)
    {
        juce::StringArray texts;
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        while (juce::Time::getMillisecondCounter() < end)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            while (socket.waitUntilReady (true, 0) == 1)
            {
                auto reader = websocket::makeSocketReader (socket, []
                                                           { return false; });
                const auto frame = websocket::readFrame (reader);
                answerPing (frame);
                if (frame.kind == websocket::Frame::Kind::text)
                    texts.add (frame.text);
                else if (frame.kind == websocket::Frame::Kind::end)
                    return texts;
            }
        }
        return texts;
    }

    void answerPing (const websocket::Frame& frame)
    {
        if (frame.kind != websocket::Frame::Kind::ping)
            return;

        ++pings;
        const auto pong = websocket::encodeClientPong (frame.payload, pongMasks);
        websocket::sendWithin (socket, pong.getData(), pong.getSize(), 1000, nullptr);
    }

    /** The next text message that satisfies the condition, skipping others,
        or nothing by the deadline or when the relay closes. Pumps the message
        loop while waiting. */
    std::optional<juce::String> nextMatching (const std::function<bool (const juce::String&)>& wanted, int timeoutMs = 5000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < end)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
            while (socket.waitUntilReady (true, 0) == 1)
            {
                auto reader = websocket::makeSocketReader (socket, []
                                                           { return false; });
                const auto frame = websocket::readFrame (reader);
                answerPing (frame);
                if (frame.kind == websocket::Frame::Kind::end)
                    return std::nullopt;
                if (frame.kind == websocket::Frame::Kind::text && wanted (frame.text))
                    return frame.text;
            }
        }
        return std::nullopt;
    }
};

} // namespace vexora::test
