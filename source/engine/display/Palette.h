#pragma once

#include <juce_core/juce_core.h>

namespace vexora::palette
{

// The window's colours (ARGB).
constexpr juce::uint32 background = 0xff0a0a0d; ///< window background
constexpr juce::uint32 panel = 0xff111114;      ///< list background, inner panels, plain button faces
constexpr juce::uint32 raised = 0xff16161a;     ///< header band and section panels
constexpr juce::uint32 field = 0xff111114;      ///< text-entry and slider text-box backgrounds
constexpr juce::uint32 accent = 0xff00c9a7;     ///< logo, headings, active states, focus outlines
constexpr juce::uint32 blue = 0xff4488ff;       ///< file and drag actions, cue-volume slider
constexpr juce::uint32 amber = 0xffe8a84c;      ///< ShowLink view, sync labels
constexpr juce::uint32 text = 0xfff5f5f7;       ///< primary text
constexpr juce::uint32 dimText = 0xff9c9ca6;    ///< secondary text and captions
constexpr juce::uint32 border = 0xff222228;     ///< outlines, rules, scroll-bar thumbs
constexpr juce::uint32 caption = 0xff8c8c98;    ///< quiet captions and tags, still readable on any panel

// Colours of single states.
constexpr juce::uint32 red = 0xffff4444;          ///< refusals, the imminent cue
constexpr juce::uint32 standingBy = 0xff8080c0;   ///< next-cue text with nothing coming
constexpr juce::uint32 positionIdle = 0xff8a8aa8; ///< position line while stopped

/** Replaces the alpha byte of an ARGB colour. */
constexpr juce::uint32 withAlpha (juce::uint32 argb, juce::uint8 alpha) noexcept
{
    return (argb & 0x00ffffffu) | ((juce::uint32) alpha << 24);
}

} // namespace vexora::palette
