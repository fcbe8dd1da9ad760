// The standalone application: JUCE's standard standalone window around the
// processor, plus a clean shutdown on SIGTERM and SIGINT so that every
// destructor runs (goodbye datagrams, withdrawn network names), and a
// timeline: the transport of a running JACK server.

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#if JucePlugin_Build_Standalone

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>
#include <juce_audio_plugin_client/utility/juce_CreatePluginFilter.h>

#include "engine/display/StartFailures.h"
#include "host/StandaloneTimeline.h"
#include "plugin/PluginProcessor.h"

#include <csignal>
#include <iostream>

namespace vexora
{
namespace
{
volatile std::sig_atomic_t quitSignalReceived = 0;

extern "C" void onQuitSignal (int)
{
    quitSignalReceived = 1;
}
} // namespace

//==============================================================================
class StandaloneApp : public juce::JUCEApplication
    , private juce::Timer
{
public:
    StandaloneApp()
    {
        juce::PropertiesFile::Options opts;
        opts.applicationName = getApplicationName();
        opts.filenameSuffix = ".settings";
        opts.osxLibrarySubFolder = "Application Support";
        // JUCE's location for settings on Linux: ~/.config/Vexora Tempolis.settings
        opts.folderName = "~/.config";
        appProperties.setStorageParameters (opts);
    }

    const juce::String getApplicationName() override { return "Vexora Tempolis"; }
    const juce::String getApplicationVersion() override { return "2.8.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        installSignalHandlers();

        // Before the window: it sets up the audio devices, and libjack should
        // already be quiet when JUCE looks for a JACK server.
        timeline = std::make_unique<vexora::StandaloneTimeline>();

        mainWindow = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            appProperties.getUserSettings(),
            false);

        mainWindow->setVisible (true);

        // A read-only settings folder: the show runs, but will not be saved.
        // (The processor writes it to standard error with its other start failures.)
        if (const auto text = vexora::display::unsavedSettingsText (appProperties.getUserSettings()->getFile()); text.isNotEmpty())
            if (auto* processor = dynamic_cast<TempolisAudioProcessor*> (mainWindow->getAudioProcessor()))
                processor->addStartFailure (text);
        timeline->attach (mainWindow->getDeviceManager(), [this]
                          { return mainWindow != nullptr ? mainWindow->getAudioProcessor() : nullptr; });
        startTimer (100);
    }

    void shutdown() override
    {
        stopTimer();
        if (timeline != nullptr)
            timeline->detach();
        mainWindow = nullptr;
        timeline = nullptr;

        // A failed save replaces nothing: the show saved before stays.
        if (! appProperties.saveIfNeeded())
            std::cerr << "Vexora Tempolis: the show could not be saved to "
                      << appProperties.getUserSettings()->getFile().getFullPathName() << std::endl;
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
                                         {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit(); });
        }
        else
        {
            quit();
        }
    }

private:
    static void installSignalHandlers()
    {
        struct sigaction action
        {
        };
        action.sa_handler = onQuitSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction (SIGTERM, &action, nullptr);
        sigaction (SIGINT, &action, nullptr);
    }

    void timerCallback() override
    {
        if (quitSignalReceived != 0)
        {
            quitSignalReceived = 0;
            systemRequestedQuit();
        }
    }

    juce::ApplicationProperties appProperties;
    std::unique_ptr<vexora::StandaloneTimeline> timeline; // outlives the window, whose audio uses its play head
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
};

} // namespace vexora

START_JUCE_APPLICATION (vexora::StandaloneApp)

#endif
