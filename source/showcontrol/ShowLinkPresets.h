#pragma once

#include "model/ShowModel.h"

#include <array>

namespace vexora
{

/** A receiving application or console the user can pick for a target. */
struct ShowLinkPreset
{
    const char* name;
    int port;
    const char* addressTemplate; ///< "%d": cue number, "%s": section name
    int type;                    ///< 0 OSC, 1 ProPresenter network link
    bool tcpProbe;               ///< found by a TCP connection rather than a UDP exchange
    const char* probeAddress;    ///< OSC address of the UDP probe, "" for none
};

/** The fifty presets, in the order of the preset box (item ID = index + 1). */
extern const std::array<ShowLinkPreset, 50> kShowLinkPresets;

/** Index of the "Custom" preset, the one whose fields stay editable. */
constexpr int customPresetIndex = 49;

/** The preset behind a preset box item ID (index + 1), or nullptr for an ID
    that names none (0 is "nothing chosen"). */
const ShowLinkPreset* presetForItemId (int itemId);

/** The port a row's port text stands for: leading blanks skipped, the digits
    up to the first other character; no digits, or a value outside 1 to 65535,
    gives 8000. */
int targetPortFromText (const juce::String& text);

/** The OSC address template a row's address text stands for: trimmed, with a
    "/" put in front when it has none; empty text stays empty. */
juce::String targetAddressFromText (const juce::String& text);

/** Fills a target's empty label and address and a port below 1 with the
    defaults for its index (Screens, Lyrics, Lights, Mixer); target 1 labelled
    "Lyrics" that is an OSC target becomes a ProPresenter link. */
void applyTargetDefaults (OscTarget& target, int index);

} // namespace vexora
