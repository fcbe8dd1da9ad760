// A real processor serving the crew page, for the browser tests of the
// bandleader's control view: three songs of three sections, the crew server
// on a free loopback port, driven by lines on stdin.
//
//   VexoraControlViewTestServer
//
// Standard input, one command per line:
//   pin <PIN>      sets the control view's PIN ("pin" alone turns the view off)
//   show           prints the show as the processor holds it
//   quit (or end of input)
// Standard output, one line each:
//   LISTENING <port> | OK pin | SHOW {"activeSong":n,"muted":bool}

#include "plugin/PluginProcessor.h"

#include <iostream>
#include <thread>

namespace
{
void say (const juce::String& line)
{
    std::cout << line.toStdString() << std::endl;
}

std::vector<vexora::Song> threeSongs()
{
    std::vector<vexora::Song> songs;
    for (const auto* name : { "Opener", "Ballad", "Closer" })
    {
        vexora::Song song;
        song.name = name;
        int n = 0;
        for (const auto* section : { "Verse", "Chorus", "Bridge" })
        {
            vexora::CueMarker m;
            m.name = section;
            m.position = 4.0 * n;
            m.bars = 2.0 * n++;
            song.markers.push_back (m);
        }
        songs.push_back (song);
    }
    return songs;
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;

    vexora::ProcessorOptions options;
    options.httpPort = 0;
    options.relayPort = 0;
    options.libraryRoots = {};
    TempolisAudioProcessor processor (options);
    processor.getSession().replaceSetlist (threeSongs(), 0);

    auto& server = processor.getComms().getServer();
    for (int i = 0; i < 500 && server.getBoundPort() <= 0; ++i)
        juce::Thread::sleep (10);
    say ("LISTENING " + juce::String (server.getBoundPort()));

    std::thread input ([&processor]
                       {
        std::string line;
        while (std::getline (std::cin, line))
        {
            const auto command = juce::String (line).trim();
            if (command == "quit")
                break;

            juce::MessageManager::callAsync ([&processor, command]
                                             {
                if (command.startsWith ("pin"))
                {
                    auto settings = processor.getStageControl();
                    settings.mdPin = command.fromFirstOccurrenceOf ("pin", false, false).trim();
                    processor.setStageControl (settings);
                    say ("OK pin");
                }
                else if (command == "show")
                {
                    say ("SHOW {\"activeSong\":" + juce::String (processor.getSession().getActiveSongIndex())
                         + ",\"muted\":" + (processor.getShowLinks().isMuted() ? "true" : "false") + "}");
                } });
        }
        juce::MessageManager::callAsync ([]
                                         { juce::MessageManager::getInstance()->stopDispatchLoop(); }); });

    juce::MessageManager::getInstance()->runDispatchLoop();
    input.join();
    return 0;
}
