#pragma once

#include "model/ShowModel.h"
#include "model/StageControlSettings.h"
#include "model/SyncMode.h"

#include <juce_core/juce_core.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vexora
{

//==============================================================================
/** Everything the plug-in state carries, as it goes into the document. */
struct StateToSave
{
    const std::vector<Song>& songs;
    int activeSong = 0;
    const juce::XmlElement* parameters = nullptr; ///< the parameter state, written as it is
    const std::array<OscTarget, 4>& targets;
    bool slaveMode = false;
    juce::String slaveMaster;
    juce::String cloudHost; ///< the cloud relay's host name, saved next to the master
    bool backup = false;    ///< a slave that is a backup rig: saved as slaveMode 2
    StageControlSettings stageControl;
    juce::String cloudShowCode; ///< the code this master publishes under
    juce::String cloudKey;      ///< this master's publisher key (kept only here)
    int cloudMode = 1;          ///< 1 WiFi only, 2 cloud only, 3 both
};

/** What a state document held. Parts that were missing stay empty, so the
    caller leaves the matching part of its state as it was. */
struct LoadedState
{
    std::optional<std::vector<Song>> songs; ///< from "Setlist", or the legacy "Markers"
    int activeSong = 0;                     ///< already clamped to the songs read
    std::unique_ptr<juce::XmlElement> parameters;
    std::array<std::optional<OscTarget>, 4> targets;
    std::optional<bool> slaveMode;         ///< set for slaves and backups alike, as older versions read it
    std::optional<SyncMode> syncMode;      ///< the saved mode, backup included
    std::optional<juce::String> cloudHost; ///< only when saved and not empty
    std::optional<StageControlSettings> stageControl;
    juce::String cloudShowCode;
    juce::String cloudKey;
    int cloudMode = 1;
};

/** The "TempolisState" document. */
std::unique_ptr<juce::XmlElement> buildStateDocument (const StateToSave& state);

/** Reads a state document; the root's own name is not checked. */
LoadedState readStateDocument (const juce::XmlElement& root);

/** The document in a block framed as JUCE's AudioProcessor::copyXmlToBinary
    writes it, or nullptr when the block is too short, has the wrong magic or
    length, or does not hold valid UTF-8 XML. */
std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, int sizeInBytes);

} // namespace vexora
