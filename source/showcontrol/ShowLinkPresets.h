#pragma once

#include "engine/ShowModel.h"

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

/** Fills a target's empty label and address and a port below 1 with the
    defaults for its index (Screens, Lyrics, Lights, Mixer); target 1 labelled
    "Lyrics" that is an OSC target becomes a ProPresenter link. */
void applyTargetDefaults (OscTarget& target, int index);

} // namespace vexora
