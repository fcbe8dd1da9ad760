/*
 * Holds the fixed table of selectable receiver presets and turns a preset box item ID, a row's
 * port text and a row's address text into usable target values. It also supplies the per-index
 * defaults for the four targets. Item IDs map to table indexes one below them. Both text parsers
 * fall back rather than fail: bad port text gives 8000, and blank address text stays empty.
 */
#include "ShowLinkPresets.h"

namespace vexora
{

// clang-format off
const std::array<ShowLinkPreset, 50> kShowLinkPresets { {
    { "Resolume",              7001,  "/composition/layers/1/clips/%d/connect", 0, false, "/composition/name" },
    { "ProVideoPlayer",        53000, "/pvp/cue/%d",                            0, false, "" },
    { "Millumin",              5000,  "/millumin/action/launchColumn/%d",       0, false, "" },
    { "TouchDesigner",         7000,  "/vexora/cue",                            0, false, "" },
    { "MadMapper",             8010,  "/vexora/cue",                            0, false, "" },
    { "VDMX",                  1234,  "/vexora/cue",                            0, false, "" },
    { "Depence",               9000,  "/vexora/cue",                            0, false, "" },
    { "Disguise (d3)",         8000,  "/vexora/cue",                            0, false, "" },
    { "Notch",                 7000,  "/vexora/cue",                            0, false, "" },
    { "ProPresenter",          51442, "/vexora/cue",                            1, true,  "" },
    { "EasyWorship",           5050,  "/vexora/cue",                            0, true,  "" },
    { "MediaShout",            5060,  "/vexora/cue",                            0, true,  "" },
    { "OpenLP",                4316,  "/vexora/cue",                            0, true,  "" },
    { "Proclaim",              5070,  "/vexora/cue",                            0, true,  "" },
    { "Lightkey",              21600, "/live/Manual_Control/cue/%s/activate",   0, false, "" },
    { "QLC+",                  7700,  "/vexora/cue",                            0, false, "" },
    { "Chamsys MagicQ",        6553,  "/vexora/cue",                            0, false, "" },
    { "Chamsys QuickQ",        8000,  "/vexora/cue",                            0, false, "" },
    { "ETC Eos",               3032,  "/eos/cue/1/%d/fire",                     0, true,  "" },
    { "ETC ColorSource",       3032,  "/eos/cue/1/%d/fire",                     0, true,  "" },
    { "grandMA2",              8000,  "/vexora/cue",                            0, false, "" },
    { "grandMA3",              8000,  "/vexora/cue",                            0, false, "" },
    { "Vista (Chroma-Q)",      4777,  "/vexora/cue",                            0, true,  "" },
    { "Onyx",                  8000,  "/vexora/cue",                            0, false, "" },
    { "ShowXpress",            7000,  "/vexora/cue",                            0, false, "" },
    { "ADJ myDMX",             7000,  "/vexora/cue",                            0, false, "" },
    { "DMXIS",                 7000,  "/vexora/cue",                            0, false, "" },
    { "LightShark",            8000,  "/vexora/cue",                            0, false, "" },
    { "Behringer X32",         10023, "/-stat/scene/%d/select",                 0, false, "/info" },
    { "Behringer XR18",        10024, "/-stat/scene/%d/select",                 0, false, "/info" },
    { "Behringer Wing",        2223,  "/vexora/cue",                            0, false, "/?" },
    { "Midas M32",             10023, "/-stat/scene/%d/select",                 0, false, "/info" },
    { "Midas MR18",            10024, "/-stat/scene/%d/select",                 0, false, "/info" },
    { "Allen & Heath dLive",   51325, "/vexora/cue",                            0, true,  "" },
    { "Allen & Heath SQ",      51326, "/vexora/cue",                            0, true,  "" },
    { "Allen & Heath CQ",      51326, "/vexora/cue",                            0, true,  "" },
    { "Allen & Heath Avantis", 51325, "/vexora/cue",                            0, true,  "" },
    { "Yamaha TF",             49280, "/vexora/cue",                            0, false, "" },
    { "Yamaha CL/QL",          49280, "/vexora/cue",                            0, false, "" },
    { "Yamaha DM7",            49280, "/vexora/cue",                            0, false, "" },
    { "PreSonus StudioLive",   53000, "/vexora/cue",                            0, false, "" },
    { "Roland M-5000",         8000,  "/vexora/cue",                            0, false, "" },
    { "Soundcraft Ui",         5000,  "/vexora/cue",                            0, false, "" },
    { "Companion",             12321, "/vexora/cue",                            0, true,  "" },
    { "QLab",                  53535, "/cue/%d/go",                             0, true,  "" },
    { "OBS Studio",            4455,  "/vexora/cue",                            0, true,  "" },
    { "vMix",                  8088,  "/vexora/cue",                            0, true,  "" },
    { "PlaybackPro",           7000,  "/vexora/cue",                            0, false, "" },
    { "Ableton Live",          11000, "/vexora/cue",                            0, false, "" },
    { "Custom",                8000,  "/vexora/cue",                            0, false, "" },
} };
// clang-format on

const ShowLinkPreset* presetForItemId (int itemId)
{
    // Item IDs start at 1, so ID 1 is row 0; ID 0 and ID 51 give nullptr.
    const int index = itemId - 1;
    if (index < 0 || index >= (int) kShowLinkPresets.size())
        return nullptr;

    return &kShowLinkPresets[(size_t) index];
}

int targetPortFromText (const juce::String& text)
{
    // Returned for every text that does not name a port in 1 to 65535.
    constexpr int fallbackPort = 8000;

    auto p = text.getCharPointer();
    // Only spaces and tabs are skipped; any other leading character ends the digits at once.
    while (*p == ' ' || *p == '\t')
        ++p;

    juce::int64 value = 0;
    bool anyDigit = false;
    // Digits stop at the first non-digit, so "8080x" and "8080 9" both give 8080.
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        anyDigit = true;
        value = value * 10 + (*p - '0');
        // Bailing out as soon as the value passes 65535 also keeps a long digit run from
        // overflowing: "70000" returns 8000 at its fifth digit.
        if (value > 65535)
            return fallbackPort;
    }

    // "0" and text with no leading digit both land here.
    if (! anyDigit || value < 1)
        return fallbackPort;

    return (int) value;
}

juce::String targetAddressFromText (const juce::String& text)
{
    // " cue/1 " becomes "/cue/1"; blank text trims to empty and is returned as is, never as a lone
    // "/".
    const auto address = text.trim();
    if (address.isNotEmpty() && ! address.startsWithChar ('/'))
        return "/" + address;

    return address;
}

void applyTargetDefaults (OscTarget& target, int index)
{
    struct Defaults
    {
        const char* label;
        int port;
        const char* address;
    };

    // Target 3 shares port 10023 with some table rows but uses the generic "/vexora/cue" template,
    // not their scene template.
    static constexpr Defaults byIndex[] = {
        { "Screens", 7001, "/composition/layers/1/clips/%d/connect" },
        { "Lyrics", 51442, "/vexora/cue" },
        { "Lights", 21600, "/live/Manual_Control/cue/%s/activate" },
        { "Mixer", 10023, "/vexora/cue" },
    };

    // Indexes outside 0 to 3 leave the target untouched.
    if (index < 0 || index > 3)
        return;

    const auto& d = byIndex[index];

    // Each field is filled only when empty or invalid, so values the user set survive repeated
    // calls.
    if (target.label.isEmpty())
        target.label = d.label;

    // A port of 0 or below counts as unset; any port of 1 or more, even above 65535, is kept.
    if (target.port < 1)
        target.port = d.port;

    if (target.address.isEmpty())
        target.address = d.address;

    // This runs after the label fill, so an empty label on target 1 becomes "Lyrics" and then
    // switches an OSC target to the link type. A renamed target 1, or one already of another type,
    // is left alone.
    if (index == 1 && target.label == "Lyrics" && target.type == TargetType::osc)
        target.type = TargetType::proPresenter;
}

} // namespace vexora
