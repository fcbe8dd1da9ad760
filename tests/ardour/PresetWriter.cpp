// Writes a show as presets a DAW applies: the plug-in's own state block (from
// a processor that imported the show's setlist file), framed as a VST3
// .vstpreset and as an LV2 preset bundle.
//
//   VexoraPresetWriter SETLIST.xml NAME OUTPUT_FOLDER [--osc HOST:PORT]
//
// Writes OUTPUT_FOLDER/NAME.vstpreset, OUTPUT_FOLDER/NAME.lv2/{manifest.ttl,preset.ttl}
// and OUTPUT_FOLDER/NAME.state (the bare state block).

#include "plugin/PluginProcessor.h"

#include <iostream>

namespace
{
// The VST3 class ID of JUCE's component for this plug-in (its manufacturer and
// plug-in codes, "Vxra" and "Vxtp"), as .vstpreset files spell it.
constexpr const char* vst3ClassId = "ABCDEF019182FAEB5678726156787470";
constexpr const char* lv2PluginUri = "https://vexora.audio/plugins/tempolis";

/** A VST3 preset file: header, the component state chunk, the chunk list. */
juce::MemoryBlock vstPreset (const juce::MemoryBlock& componentState)
{
    juce::MemoryOutputStream out;
    const juce::int64 headerSize = 4 + 4 + 32 + 8;
    const auto stateSize = (juce::int64) componentState.getSize();

    out.write ("VST3", 4);
    out.writeInt (1); // version
    out.write (vst3ClassId, 32);
    out.writeInt64 (headerSize + stateSize); // where the chunk list starts

    out.write (componentState.getData(), componentState.getSize());

    out.write ("List", 4);
    out.writeInt (1);
    out.write ("Comp", 4);
    out.writeInt64 (headerSize);
    out.writeInt64 (stateSize);
    return out.getMemoryBlock();
}

/** An LV2 preset: JUCE's LV2 wrapper restores its state from one Base64 string,
    which must read back as an atom:String (a plain literal; a typed one reads
    as an atom:Literal and is refused). */
void writeLv2Preset (const juce::MemoryBlock& state, const juce::String& name, const juce::File& bundle)
{
    bundle.createDirectory();
    const auto presetUri = "urn:vexora:preset:" + name.replace (" ", "_");

    bundle.getChildFile ("manifest.ttl")
        .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                          "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
                          "<"
                          + presetUri + ">\n    a pset:Preset ;\n    lv2:appliesTo <" + lv2PluginUri
                          + "> ;\n    rdfs:seeAlso <preset.ttl> .\n");

    bundle.getChildFile ("preset.ttl")
        .replaceWithText ("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                          "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                          "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                          "<"
                          + presetUri + ">\n    a pset:Preset ;\n    lv2:appliesTo <" + lv2PluginUri + "> ;\n    rdfs:label \""
                          + name + "\" ;\n    state:state [\n        <" + lv2PluginUri + ":StateString> \""
                          + state.toBase64Encoding() + "\"\n    ] .\n");
}

int fail (const juce::String& message)
{
    std::cerr << "VexoraPresetWriter: " << message << std::endl;
    return 1;
}
} // namespace

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args.size() < 3)
        return fail ("usage: SETLIST.xml NAME OUTPUT_FOLDER [--osc HOST:PORT]");

    const auto setlist = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    const auto name = args[1];
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (args[2]);

    // No fixed ports and no recording library: only the state matters here.
    vexora::ProcessorOptions options;
    options.httpPort = 0;
    options.relayPort = 0;
    options.libraryRoots = {};
    TempolisAudioProcessor processor (options);

    const auto imported = processor.importSetlist (setlist);
    if (! imported.text.startsWith ("OK"))
        return fail (imported.text);

    for (int i = 3; i + 1 < args.size(); i += 2)
    {
        if (args[i] == "--osc")
        {
            auto target = processor.getShowLinks().getTarget (0);
            target.enabled = true;
            target.label = "Custom";
            target.ip = args[i + 1].upToLastOccurrenceOf (":", false, false);
            target.port = args[i + 1].fromLastOccurrenceOf (":", false, false).getIntValue();
            processor.getShowLinks().setTarget (0, target);
        }
        else
        {
            return fail ("unknown option " + args[i]);
        }
    }

    juce::MemoryBlock state;
    processor.getStateInformation (state);

    if (! folder.createDirectory()
        || ! folder.getChildFile (name + ".state").replaceWithData (state.getData(), state.getSize()))
        return fail ("cannot write into " + folder.getFullPathName());

    const auto preset = vstPreset (state);
    folder.getChildFile (name + ".vstpreset").replaceWithData (preset.getData(), preset.getSize());
    writeLv2Preset (state, name, folder.getChildFile (name.replace (" ", "_") + ".lv2"));

    std::cout << "VexoraPresetWriter: " << name << " (" << processor.getSession().getMarkers().size() << " sections, "
              << state.getSize() << " bytes of state) in " << folder.getFullPathName() << std::endl;
    return 0;
}
