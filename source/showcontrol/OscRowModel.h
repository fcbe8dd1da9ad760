#pragma once

#include "model/ShowModel.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace vexora
{

//==============================================================================
/** What the fields and switches of one target row hold, as the user left them. */
struct OscRowFields
{
    bool enabled = false;
    bool proPresenter = false; ///< the mode switch: on for a ProPresenter link
    juce::String name;
    juce::String ip;
    juce::String port;
    juce::String address;
    juce::String password;
    juce::String path;

    bool operator== (const OscRowFields& other) const
    {
        return enabled == other.enabled && proPresenter == other.proPresenter && name == other.name && ip == other.ip
               && port == other.port && address == other.address && password == other.password && path == other.path;
    }
};

/** The row for a stored target: an OSC target with no address shows "/vexora/cue". */
OscRowFields rowFieldsFor (const OscTarget& target);

/** The target after applying the row to it: the name and IP trimmed, the port
    read from its text (8000 when it names none), the type from the mode
    switch. A ProPresenter row sets the password (as typed) and the
    presentation path (trimmed) and keeps the stored OSC address; an OSC row
    sets the address (a "/" put in front) and keeps the ProPresenter fields.
    The runtime flags are not touched. */
OscTarget targetFromRow (const OscRowFields& row, const OscTarget& current);

/** The row after choosing preset p (0 to 49): its name, port and address
    template, and the mode switch on for a ProPresenter preset. Nothing for an
    index that names no preset. */
std::optional<OscRowFields> rowFieldsWithPreset (OscRowFields row, int presetIndex);

//==============================================================================
/** Which of a row's optional members the user sees. A named application
    (presets 0 to 48) shows only the switch, the preset box, the IP field and
    Scan; with no preset or "Custom" the mode switch and port show, and either
    the OSC address or the ProPresenter password and path. The name field is
    never shown: it carries a preset's name into the target's label. */
struct OscRowVisibility
{
    bool modeSwitch = false;
    bool port = false;
    bool address = false;
    bool password = false;
    bool path = false;

    bool operator== (const OscRowVisibility& o) const
    {
        return modeSwitch == o.modeSwitch && port == o.port && address == o.address && password == o.password && path == o.path;
    }
};

OscRowVisibility oscRowVisibility (int presetIndex, bool proPresenterMode);

/** Whether a preset index names an application whose row is collapsed (0 to 48). */
bool isNamedApplicationPreset (int presetIndex) noexcept;

//==============================================================================
/** What the last probe left in a row. */
struct OscRowProbeState
{
    bool found = false;    ///< the application answered
    bool set = false;      ///< only the local address was filled in
    bool scanning = false; ///< a probe is running
    bool answered = false; ///< a ProPresenter link answered its last request
};

/** The row's outline colour (ARGB): grey when disabled, faint amber for an
    enabled ProPresenter link, faint green for an enabled OSC target. */
juce::uint32 oscRowOutlineColour (bool enabled, bool proPresenter) noexcept;

/** The status dot's colour (ARGB), or nothing for a disabled row: green when
    the application was found (or a ProPresenter link answers), amber when
    only the local address was set, red otherwise. */
std::optional<juce::uint32> oscRowDotColour (bool enabled, const OscRowProbeState& probe) noexcept;

} // namespace vexora
