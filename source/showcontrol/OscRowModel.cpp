/*
 * Converts between a stored show-control target and the text fields of its editor row, and works
 * out what the row shows: which members are visible, the outline colour and the status dot.
 * rowFieldsFor fills a row from a target, rowFieldsWithPreset overwrites the row from a chosen
 * preset, and targetFromRow writes the edited row back onto a copy of the stored target.
 */
#include "OscRowModel.h"

#include "ShowLinkPresets.h"

namespace vexora
{

OscRowFields rowFieldsFor (const OscTarget& target)
{
    OscRowFields row;
    row.enabled = target.enabled;
    row.proPresenter = target.type == TargetType::proPresenter;
    row.name = target.label;
    row.ip = target.ip;
    row.port = juce::String (target.port);
    // An OSC target stored without an address shows the default one, so the address field never
    // starts empty.
    row.address = target.address.isNotEmpty() ? target.address : juce::String ("/vexora/cue");
    row.password = target.ppPass;
    row.path = target.ppPath;
    return row;
}

OscTarget targetFromRow (const OscRowFields& row, const OscTarget& current)
{
    // Starting from a copy keeps every field the row does not edit, including the other mode's
    // fields and the runtime flags.
    OscTarget t (current);
    t.enabled = row.enabled;
    t.label = row.name.trim();
    t.ip = row.ip.trim();
    t.port = targetPortFromText (row.port);
    t.type = row.proPresenter ? TargetType::proPresenter : TargetType::osc;

    if (row.proPresenter)
    {
        t.ppPass = row.password; // a password may begin or end with a blank
        t.ppPath = row.path.trim();
    }
    else
    {
        t.address = targetAddressFromText (row.address);
    }

    return t;
}

std::optional<OscRowFields> rowFieldsWithPreset (OscRowFields row, int presetIndex)
{
    // The lookup takes the index plus one, so presetIndex 0 asks for item 1; a null result means
    // the index names no preset.
    const auto* preset = presetForItemId (presetIndex + 1);
    if (preset == nullptr)
        return std::nullopt;

    row.name = preset->name;
    row.port = juce::String (preset->port);
    row.address = preset->addressTemplate;
    row.proPresenter = preset->type == (int) TargetType::proPresenter;
    return row;
}

bool isNamedApplicationPreset (int presetIndex) noexcept
{
    return presetIndex >= 0 && presetIndex < customPresetIndex;
}

OscRowVisibility oscRowVisibility (int presetIndex, bool proPresenterMode)
{
    // A named application gets the default visibility, with every optional member hidden.
    if (isNamedApplicationPreset (presetIndex))
        return {};

    OscRowVisibility v;
    v.modeSwitch = true;
    v.port = true;
    v.address = ! proPresenterMode;
    v.password = proPresenterMode;
    v.path = proPresenterMode;
    return v;
}

juce::uint32 oscRowOutlineColour (bool enabled, bool proPresenter) noexcept
{
    if (! enabled)
        return 0xff2a2a35;

    return proPresenter ? 0x40e8a84cu : 0x3300c9a7u;
}

std::optional<juce::uint32> oscRowDotColour (bool enabled, const OscRowProbeState& probe) noexcept
{
    if (! enabled)
        return std::nullopt;

    // Found or answered outranks set, so a row whose application answered is green even if only
    // its local address was filled in.
    if (probe.found || probe.answered)
        return 0xff00c9a7u;

    // With no answer, the dot is amber when only the local address was set and red otherwise; the
    // scanning flag is not consulted.
    return probe.set ? 0xffe8a84cu : 0xffff4444u;
}

} // namespace vexora
