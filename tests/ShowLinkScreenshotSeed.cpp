#include "ProcessorFixture.h"

#include <gtest/gtest.h>

using namespace vexora;
using namespace vexora::test;

// Run by tests/showlink_rows_screenshot.sh with HOME pointing at its own
// folder: writes the standalone's settings file with four configured targets
// (all on loopback addresses), so that the window opens with them.
TEST (DISABLED_ShowLinkScreenshot, WritesTheStandalonesSettingsWithFourTargets)
{
    // Never over a user's own settings: only the script, in its own HOME, asks for it.
    if (juce::SystemStats::getEnvironmentVariable ("VEXORA_SCREENSHOT_SEED", {}) != "1")
        GTEST_SKIP() << "run by tests/showlink_rows_screenshot.sh";

    TempolisAudioProcessor processor { isolatedOptions() };
    auto& links = processor.getShowLinks();

    auto target = [] (bool enabled, const char* label, TargetType type, const char* ip, int port, const char* address)
    {
        OscTarget t;
        t.enabled = enabled;
        t.label = label;
        t.type = type;
        t.ip = ip;
        t.port = port;
        t.address = address;
        return t;
    };

    auto lyrics = target (true, "Lyrics", TargetType::proPresenter, "127.0.0.12", 51442, "/vexora/cue");
    lyrics.ppPass = "stagepass";
    lyrics.ppPath = "0:0";

    links.setTarget (0, target (true, "Screens", TargetType::osc, "127.0.0.11", 7001, "/composition/layers/1/clips/%d/connect"));
    links.setTarget (1, lyrics);
    links.setTarget (2, target (true, "Lights", TargetType::osc, "127.0.0.13", 21600, "/live/Manual_Control/cue/%s/activate"));
    links.setTarget (3, target (false, "Mixer", TargetType::osc, "127.0.0.14", 10023, "/-stat/scene/%d/select"));

    juce::MemoryBlock state;
    processor.getStateInformation (state);

    // Where and how the standalone keeps its settings.
    juce::PropertiesFile::Options options;
    options.applicationName = "Vexora Tempolis";
    options.filenameSuffix = ".settings";
    options.folderName = "~/.config";
    juce::PropertiesFile settings (options);
    settings.setValue ("filterState", state.toBase64Encoding());
    ASSERT_TRUE (settings.save()) << settings.getFile().getFullPathName();
}
