#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

/** The colours of the editor's single status line. */
namespace statuscolours
{
constexpr juce::uint32 accent = 0xff00c9a7; ///< success
constexpr juce::uint32 blue = 0xff4488ff;   ///< file and drag actions
constexpr juce::uint32 amber = 0xffe8a84c;  ///< sync and MIDI notices
constexpr juce::uint32 red = 0xffff4444;    ///< refusals and failures
} // namespace statuscolours

/** What an operation reports in the editor's status line. */
struct StatusLine
{
    juce::String text;
    juce::uint32 colour = 0; ///< ARGB

    bool operator== (const StatusLine& other) const { return text == other.text && colour == other.colour; }
};

} // namespace vexora
