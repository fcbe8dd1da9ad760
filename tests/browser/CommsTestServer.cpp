// The comms server as phones see it, for the browser tests: a real
// CueHttpServer and CommsModel on a loopback port, driven by lines on stdin.
//
//   VexoraCommsTestServer [port]        (port 0 or none: any free port)
//
// Standard input, one command per line:
//   state {"playing":true,...}  sets the live-state snapshot; keys as /state names them
//   crew {"url":...,"lanUrl":...,"showChat":...}  sets the crew address the server hands out
//   stop                        stops the server (the chat model is kept)
//   start                       starts it again on the same port
//   quit (or end of input)      exits
// Standard output, one line each:
//   LISTENING <port> | STOPPED | OK state | OK crew | ERROR <text>
//   REQUEST {"method":...,"target":...,"body":...}   for every request served

#include "comms/CommsModel.h"
#include "comms/CueHttpServer.h"
#include "model/LiveState.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace
{
std::mutex outputLock;

void say (const juce::String& line)
{
    const std::lock_guard<std::mutex> lock (outputLock);
    std::cout << line.toStdString() << std::endl;
}

juce::String requestLine (const juce::String& text)
{
    const auto firstSpace = text.indexOfChar (' ');
    const auto secondSpace = firstSpace < 0 ? -1 : text.indexOfChar (firstSpace + 1, ' ');
    const auto blankLine = text.indexOf ("\r\n\r\n");

    auto* entry = new juce::DynamicObject();
    entry->setProperty ("method", firstSpace < 0 ? text : text.substring (0, firstSpace));
    entry->setProperty ("target", secondSpace < 0 ? juce::String() : text.substring (firstSpace + 1, secondSpace));
    entry->setProperty ("body", blankLine < 0 ? juce::String() : text.substring (blankLine + 4));
    return "REQUEST " + juce::JSON::toString (juce::var (entry), true);
}

/** Applies the keys present in a /state-shaped object to the snapshot. */
bool applyState (const juce::String& json, vexora::LiveState& s)
{
    const auto v = juce::JSON::parse (json);
    auto* o = v.getDynamicObject();
    if (o == nullptr)
        return false;

    auto set = [o] (const char* key, auto& field)
    {
        if (o->hasProperty (key))
            field = static_cast<std::remove_reference_t<decltype (field)>> (o->getProperty (key));
    };

    set ("playing", s.livePlaying);
    set ("cuePlaying", s.liveCueSounding);
    set ("songName", s.liveSong);
    set ("songIndex", s.liveSongIndex);
    set ("currentSection", s.liveSection);
    set ("currentBar", s.liveBar);
    set ("currentBeat", s.liveBeat);
    set ("bpm", s.liveBpm);
    set ("nextCueName", s.liveNextCue);
    set ("barsUntilSection", s.liveBarsUntil);
    set ("beatsUntilSection", s.liveBeatsUntil);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    const auto requestedPort = argc > 1 ? std::stoi (argv[1]) : 0;

    vexora::CommsModel model;
    std::mutex liveLock;
    vexora::LiveState live;
    vexora::CrewAddress crew;

    std::unique_ptr<vexora::CueHttpServer> server;
    int port = requestedPort;

    auto start = [&]
    {
        server = std::make_unique<vexora::CueHttpServer> (
            model,
            [&]
            {
                const std::lock_guard<std::mutex> lock (liveLock);
                return live;
            },
            port);
        server->onRequest = [] (const juce::String& text)
        { say (requestLine (text)); };
        server->crewAddress = [&]
        {
            const std::lock_guard<std::mutex> lock (liveLock);
            return crew;
        };
        server->startThread();

        const auto deadline = juce::Time::getMillisecondCounter() + 5000;
        while (server->getBoundPort() <= 0 && server->isThreadRunning() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (2);

        if (server->getBoundPort() <= 0)
        {
            say ("ERROR could not listen on port " + juce::String (port));
            return false;
        }

        port = server->getBoundPort();
        say ("LISTENING " + juce::String (port));
        return true;
    };

    if (! start())
        return 1;

    std::string line;
    while (std::getline (std::cin, line))
    {
        const auto command = juce::String (line).trim();

        if (command == "quit")
            break;

        if (command == "stop")
        {
            server.reset();
            say ("STOPPED");
        }
        else if (command == "start")
        {
            if (server != nullptr)
                say ("LISTENING " + juce::String (port));
            else if (! start())
                return 1;
        }
        else if (command.startsWith ("state "))
        {
            bool ok = false;
            {
                const std::lock_guard<std::mutex> lock (liveLock);
                ok = applyState (command.fromFirstOccurrenceOf ("state ", false, false), live);
            }
            say (ok ? "OK state" : "ERROR state wants a JSON object");
        }
        else if (command.startsWith ("crew "))
        {
            const auto v = juce::JSON::parse (command.fromFirstOccurrenceOf ("crew ", false, false));
            {
                const std::lock_guard<std::mutex> lock (liveLock);
                crew = { v["url"].toString(), v["lanUrl"].toString(), v["showChat"].toString() };
            }
            say ("OK crew");
        }
        else if (command.isNotEmpty())
        {
            say ("ERROR unknown command " + command);
        }
    }

    server.reset();
    return 0;
}
