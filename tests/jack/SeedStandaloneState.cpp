// Writes a plug-in state document into the standalone app's settings file,
// where the app reads its state at start: the way a test hands the app a show.
//
//   SeedStandaloneState STATE.xml SETTINGS_FILE

#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: SeedStandaloneState STATE.xml SETTINGS_FILE\n";
        return 2;
    }

    const juce::File stateFile (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::File settingsFile (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    const auto state = juce::parseXML (stateFile);
    if (state == nullptr)
    {
        std::cerr << "SeedStandaloneState: " << stateFile.getFullPathName() << " is not XML\n";
        return 1;
    }

    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*state, block);

    settingsFile.getParentDirectory().createDirectory();
    juce::PropertiesFile settings (settingsFile, {});
    settings.setValue ("filterState", block.toBase64Encoding());

    if (! settings.save())
    {
        std::cerr << "SeedStandaloneState: cannot write " << settingsFile.getFullPathName() << "\n";
        return 1;
    }

    return 0;
}
