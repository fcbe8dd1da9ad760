#pragma once

#include "model/StatusLine.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vexora::style
{

//==============================================================================
// How the window's parts style the controls they add to themselves.

/** The embedded face used for every text the window sets itself. */
juce::Font font (float height, bool bold = false);

void label (juce::Component& parent, juce::Label&, const juce::String& text, float size, bool bold, juce::uint32 colour, juce::Justification = juce::Justification::centredLeft);
void button (juce::Component& parent, juce::TextButton&, const juce::String& text, juce::uint32 face, juce::uint32 textOff);
void slider (juce::Component& parent, juce::Slider&, juce::uint32 thumb, juce::uint32 track);
void entry (juce::Component& parent, juce::TextEditor&, float size, bool bold, juce::uint32 background, juce::uint32 text);

/** Title, description and help text: what screen readers and tooltips say. */
void describe (juce::Component&, const juce::String& title, const juce::String& description);

/** Sets a label's text and colour without notification; it repaints only on a change. */
void show (juce::Label&, const StatusLine&);

//==============================================================================
/** A panel: filled with rounded corners, then outlined half a pixel inside. */
void drawPanel (juce::Graphics&, juce::Rectangle<float>, float radius, juce::uint32 fill);
void drawText (juce::Graphics&, const juce::String& text, juce::Rectangle<int> area, float size, bool bold, juce::uint32 colour, juce::Justification = juce::Justification::centredLeft);
void rule (juce::Graphics&, int x, int y, int w, juce::uint32 colour);

} // namespace vexora::style
