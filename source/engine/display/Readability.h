#pragma once

#include <juce_core/juce_core.h>

namespace vexora::display
{

/** No text the window draws is smaller than this (pixels of font height). */
constexpr float smallestTextPx = 11.0f;

/** Texts that carry information stand out this much from what is behind them. */
constexpr double minimumContrast = 4.5;

/** An ARGB colour drawn over an opaque background: the opaque colour seen. */
juce::uint32 composite (juce::uint32 argb, juce::uint32 opaqueBackground) noexcept;

/** The relative luminance of an opaque colour, 0 (black) to 1 (white), by the
    sRGB formula of WCAG 2. */
double relativeLuminance (juce::uint32 rgb) noexcept;

/** The contrast ratio (1 to 21) of a text colour, which may be translucent,
    drawn on an opaque background. */
double contrastRatio (juce::uint32 textArgb, juce::uint32 opaqueBackground) noexcept;

/** One text of the window: its size and colours as drawn. */
struct TextLook
{
    const char* what;
    float size;
    juce::uint32 colour;
    juce::uint32 background;
};

/** Every kind of information text the window draws, with its size, colour and
    the fill behind it. The window takes its sizes and colours from here. */
const juce::Array<TextLook>& informationTexts();

namespace look
{
extern const TextLook standingBy, positionIdle, positionPlaying, caption, crewAddress, statusLine, syncLine,
    lastFiredNewest, lastFiredOlder, noneFired, markerTag, markerCaption, libraryRow, footer, timeline,
    statusRefused, statusDone, statusNotice, statusHint;
} // namespace look

} // namespace vexora::display
