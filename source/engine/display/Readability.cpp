/*
 * Measures how readable each information text of the window is, using the WCAG 2 contrast
 * formulas. A text colour, which may be translucent, is first blended over its opaque fill by
 * composite. Both colours are then reduced to relative luminance, and contrastRatio compares the
 * two. The look table gives every kind of text its font size, colour and fill, and
 * informationTexts gathers them into one list to hold against smallestTextPx and minimumContrast.
 */
#include "Readability.h"

#include "Palette.h"

#include <cmath>

namespace vexora::display
{

namespace
{
// Linearises only the low byte of value as an sRGB channel, so callers shift the wanted channel
// down first. A byte of 0 gives 0 and 255 gives 1.
double channel (juce::uint32 value) noexcept
{
    const double c = (double) (value & 0xffu) / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow ((c + 0.055) / 1.055, 2.4);
}
} // namespace

juce::uint32 composite (juce::uint32 argb, juce::uint32 opaqueBackground) noexcept
{
    // An alpha of 0 leaves the background unchanged, and 255 leaves the foreground unchanged.
    const auto alpha = (double) (argb >> 24) / 255.0;
    // The result is always opaque, whatever the text's alpha.
    juce::uint32 out = 0xff000000u;
    for (int shift : { 16, 8, 0 })
    {
        const auto fg = (double) ((argb >> shift) & 0xffu);
        const auto bg = (double) ((opaqueBackground >> shift) & 0xffu);
        // Each channel is blended linearly and rounded to the nearest value: white at alpha 128
        // over black gives 255 * 128/255 = 128.
        out |= (juce::uint32) std::lround (fg * alpha + bg * (1.0 - alpha)) << shift;
    }
    return out;
}

double relativeLuminance (juce::uint32 rgb) noexcept
{
    // channel reads only the low 8 bits of each shifted value, so the alpha byte never counts.
    return 0.2126 * channel (rgb >> 16) + 0.7152 * channel (rgb >> 8) + 0.0722 * channel (rgb);
}

double contrastRatio (juce::uint32 textArgb, juce::uint32 opaqueBackground) noexcept
{
    const auto a = relativeLuminance (composite (textArgb, opaqueBackground));
    const auto b = relativeLuminance (opaqueBackground);
    // The lighter luminance goes over the darker, each plus 0.05: white on black gives 1.05 / 0.05
    // = 21, and equal colours give 1.
    return (juce::jmax (a, b) + 0.05) / (juce::jmin (a, b) + 0.05);
}

namespace look
{
// The marker rows' own fill (see MarkerRow).
constexpr juce::uint32 markerBody = 0xff131316;

// Each look pairs a colour with the fill it is drawn on, so a contrast check uses the real
// background, such as the raised band here or markerBody for marker rows.
const TextLook standingBy { "idle next cue", 30.0f, palette::standingBy, palette::raised };
const TextLook positionIdle { "idle position line", 12.0f, palette::positionIdle, palette::raised };
const TextLook positionPlaying { "position line", 12.0f, palette::dimText, palette::raised };
const TextLook caption { "captions", 11.0f, palette::caption, palette::raised };
const TextLook crewAddress { "crew address", 11.0f, palette::dimText, palette::raised };
const TextLook statusLine { "status line", 12.0f, palette::dimText, palette::background };
const TextLook syncLine { "sync line", 11.0f, palette::dimText, palette::raised };
const TextLook lastFiredNewest { "newest last-fired line", 11.0f, palette::text, palette::raised };
const TextLook lastFiredOlder { "older last-fired lines", 11.0f, palette::dimText, palette::raised };
const TextLook noneFired { "nothing fired yet", 11.0f, palette::caption, palette::raised };
const TextLook markerTag { "marker tags (Scr Lyr Lit Mix Ch Pg)", 11.0f, palette::caption, markerBody };
const TextLook markerCaption { "marker captions (AUTO-SLIDE, PICKUP)", 11.0f, palette::caption, markerBody };
// The only look whose colour is a literal rather than a palette entry.
const TextLook libraryRow { "library rows", 13.0f, 0xffd0d0d8, palette::panel };
const TextLook footer { "footer", 11.0f, palette::caption, palette::background };
const TextLook timeline { "timeline line", 11.0f, palette::dimText, palette::raised };
const TextLook statusRefused { "status line, refusals", 12.0f, palette::red, palette::background };
const TextLook statusDone { "status line, done", 12.0f, palette::accent, palette::background };
const TextLook statusNotice { "status line, notices", 12.0f, palette::amber, palette::background };
const TextLook statusHint { "status line, hints", 12.0f, palette::blue, palette::background };
} // namespace look

const juce::Array<TextLook>& informationTexts()
{
    using namespace look;
    // A function-local static is built on first call, so it does not depend on when other
    // translation units' statics are initialised. It holds copies of the looks above.
    static const juce::Array<TextLook> all { standingBy, positionIdle, positionPlaying, caption, crewAddress, statusLine, syncLine, lastFiredNewest, lastFiredOlder, noneFired, markerTag, markerCaption, libraryRow, footer, timeline, statusRefused, statusDone, statusNotice, statusHint };
    return all;
}

} // namespace vexora::display
