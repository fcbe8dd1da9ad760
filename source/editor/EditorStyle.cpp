/*
 * Helpers the window's parts use to style and add their controls and to draw panels, text and
 * rules in the shared palette. Each control helper sets the embedded font and palette colours,
 * then adds the control to its parent and makes it visible, so a control is styled and shown in
 * one call. The draw helpers only set colour and font on the Graphics they get and draw once.
 */
#include "EditorStyle.h"

#include "EditorLookAndFeel.h"
#include "engine/display/Palette.h"

namespace vexora::style
{

using juce::Colour;

juce::Font font (float height, bool bold)
{
    return EditorTypefaces::font (height, bold);
}

// A zero border lets the text use the label's whole width. The 0.85 minimum scale lets drawLabel
// squeeze long text a little before it cuts it.
void label (juce::Component& parent, juce::Label& l, const juce::String& text, float size, bool bold, juce::uint32 colour, juce::Justification justification)
{
    l.setText (text, juce::dontSendNotification);
    l.setFont (font (size, bold));
    l.setJustificationType (justification);
    l.setColour (juce::Label::textColourId, Colour (colour));
    l.setBorderSize ({ 0, 0, 0, 0 });
    l.setMinimumHorizontalScale (0.85f);
    parent.addAndMakeVisible (l);
}

// The button can take focus from the keyboard, but a click does not move focus to it.
void button (juce::Component& parent, juce::TextButton& b, const juce::String& text, juce::uint32 face, juce::uint32 textOff)
{
    b.setButtonText (text);
    b.setColour (juce::TextButton::buttonColourId, Colour (face));
    b.setColour (juce::TextButton::textColourOffId, Colour (textOff));
    b.setWantsKeyboardFocus (true);
    b.setMouseClickGrabsKeyboardFocus (false); // the focus outline follows the keyboard only
    parent.addAndMakeVisible (b);
}

void slider (juce::Component& parent, juce::Slider& s, juce::uint32 thumb, juce::uint32 track)
{
    s.setSliderStyle (juce::Slider::LinearHorizontal);
    // The value box sits right of the track, 40 by 20 px, and can be edited by typing.
    s.setTextBoxStyle (juce::Slider::TextBoxRight, false, 40, 20);
    s.setColour (juce::Slider::thumbColourId, Colour (thumb));
    s.setColour (juce::Slider::trackColourId, Colour (track));
    s.setColour (juce::Slider::backgroundColourId, Colour (palette::field));
    s.setColour (juce::Slider::textBoxTextColourId, Colour (palette::text));
    s.setColour (juce::Slider::textBoxBackgroundColourId, Colour (palette::field));
    s.setColour (juce::Slider::textBoxOutlineColourId, Colour (palette::border));
    s.setWantsKeyboardFocus (true); // arrow keys move it
    s.setMouseClickGrabsKeyboardFocus (false);
    parent.addAndMakeVisible (s);
}

// Unlike label, this sets no text; the editor keeps whatever it holds. Its outline switches to the
// accent colour while it has focus.
void entry (juce::Component& parent, juce::TextEditor& e, float size, bool bold, juce::uint32 background, juce::uint32 text)
{
    e.setFont (font (size, bold));
    e.setColour (juce::TextEditor::backgroundColourId, Colour (background));
    e.setColour (juce::TextEditor::textColourId, Colour (text));
    e.setColour (juce::TextEditor::outlineColourId, Colour (palette::border));
    e.setColour (juce::TextEditor::focusedOutlineColourId, Colour (palette::accent));
    parent.addAndMakeVisible (e);
}

// The help text is the description, so the tooltip and the screen reader say the same thing.
void describe (juce::Component& c, const juce::String& title, const juce::String& description)
{
    c.setTitle (title);
    c.setDescription (description);
    c.setHelpText (description);
}

void show (juce::Label& l, const StatusLine& line)
{
    l.setText (line.text, juce::dontSendNotification);
    l.setColour (juce::Label::textColourId, Colour (line.colour));
}

//==============================================================================
void drawPanel (juce::Graphics& g, juce::Rectangle<float> r, float radius, juce::uint32 fill)
{
    g.setColour (Colour (fill));
    g.fillRoundedRectangle (r, radius);
    g.setColour (Colour (palette::border));
    g.drawRoundedRectangle (r.getX() + 0.5f, r.getY() + 0.5f, r.getWidth() - 1.0f, r.getHeight() - 1.0f, radius, 0.5f);
}

void drawText (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, float size, bool bold, juce::uint32 colour, juce::Justification j)
{
    g.setColour (Colour (colour));
    g.setFont (font (size, bold));
    // Text too long for the area ends in an ellipsis instead of spilling out.
    g.drawText (text, area, j, true);
}

void rule (juce::Graphics& g, int x, int y, int w, juce::uint32 colour)
{
    g.setColour (Colour (colour));
    // A 1 px high horizontal line from x to x + w.
    g.fillRect (x, y, w, 1);
}

} // namespace vexora::style
