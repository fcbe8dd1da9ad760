#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vexora
{

/** The embedded geometric face (League Spartan, regular and bold). */
struct EditorTypefaces
{
    static juce::Typeface::Ptr regular();
    static juce::Typeface::Ptr bold();

    /** The face at the given height. */
    static juce::Font font (float height, bool isBold = false);
};

//==============================================================================
/** The window's look: dark colours and the embedded face for every font,
    including those of buttons, combo boxes and sliders. */
class EditorLookAndFeel : public juce::LookAndFeel_V4
{
public:
    EditorLookAndFeel();

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getLabelFont (juce::Label&) override;

    /** Labels keep to one line per line of their text: a long status text is
        squeezed, then cut with an ellipsis, instead of wrapping. */
    void drawLabel (juce::Graphics&, juce::Label&) override;
};

} // namespace vexora
