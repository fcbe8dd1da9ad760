/*
 * Gives the window its dark colour scheme and routes every font through the two embedded League
 * Spartan faces. EditorTypefaces builds each face once from font bytes compiled into the program.
 * The look-and-feel maps any requested font to one of those faces by its bold flag, and sizes
 * button, combo box and menu text from the control's height. drawLabel draws labels so that text
 * keeps its own line breaks and is squeezed or cut rather than wrapped.
 */
#include "EditorLookAndFeel.h"

#include "VexoraFontData.h"
#include "engine/display/Palette.h"

namespace vexora
{

juce::Typeface::Ptr EditorTypefaces::regular()
{
    // A function-local static, so the face is created once on the first call, even with several
    // threads, and then shared by every caller.
    static const auto face = juce::Typeface::createSystemTypefaceFor (VexoraFontData::LeagueSpartanRegular_otf,
                                                                      (size_t) VexoraFontData::LeagueSpartanRegular_otfSize);
    return face;
}

juce::Typeface::Ptr EditorTypefaces::bold()
{
    static const auto face = juce::Typeface::createSystemTypefaceFor (VexoraFontData::LeagueSpartanBold_otf,
                                                                      (size_t) VexoraFontData::LeagueSpartanBold_otfSize);
    return face;
}

juce::Font EditorTypefaces::font (float height, bool isBold)
{
    // Bold picks the bold face; any other request gets the regular face.
    return juce::Font (isBold ? bold() : regular()).withHeight (height);
}

//==============================================================================
EditorLookAndFeel::EditorLookAndFeel()
{
    using juce::Colour;
    // The nine colours follow the order of LookAndFeel_V4's colour scheme; moving one entry
    // recolours a different kind of element.
    setColourScheme ({ Colour (palette::panel),   // window background
                       Colour (palette::raised),  // widget background
                       Colour (palette::field),   // menu background
                       Colour (palette::border),  // outline
                       Colour (palette::text),    // default text
                       Colour (0xff1a1a20),       // default fill
                       Colour (palette::text),    // highlighted text
                       Colour (palette::accent),  // highlighted fill
                       Colour (palette::text) }); // menu text

    setColour (juce::TextEditor::highlightColourId, Colour (palette::accent).withAlpha (0.35f));
    setColour (juce::CaretComponent::caretColourId, Colour (palette::accent));
    setColour (juce::ComboBox::outlineColourId, Colour (palette::border));
    setColour (juce::ComboBox::arrowColourId, Colour (palette::dimText));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, Colour (0xff003322));
}

juce::Typeface::Ptr EditorLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    // The font's name is ignored, so any family a component asks for is drawn in the embedded
    // face, bold or regular.
    return font.isBold() ? EditorTypefaces::bold() : EditorTypefaces::regular();
}

juce::Font EditorLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // Six tenths of the button height, capped at 14: a 20 px button gets 12 and a 30 px button
    // gets 14.
    return EditorTypefaces::font (juce::jmin (14.0f, (float) buttonHeight * 0.6f), true);
}

juce::Font EditorLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    // Three quarters of the box height, capped at 13: a 16 px box gets 12 and a 24 px box gets 13.
    return EditorTypefaces::font (juce::jmin (13.0f, (float) box.getHeight() * 0.75f));
}

juce::Font EditorLookAndFeel::getPopupMenuFont()
{
    return EditorTypefaces::font (14.0f);
}

juce::Font EditorLookAndFeel::getLabelFont (juce::Label& label)
{
    // The label's own font is used as set, so sizes chosen through style::label or setFont are
    // kept.
    return label.getFont();
}

void EditorLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    g.fillAll (label.findColour (juce::Label::backgroundColourId));

    if (! label.isBeingEdited())
    {
        const auto alpha = label.isEnabled() ? 1.0f : 0.5f;
        const auto text = label.getText();
        // Counts the text's own lines and never uses fewer than one, so drawFittedText adds no
        // wrapped lines of its own.
        const auto lines = juce::jmax (1, juce::StringArray::fromLines (text).size());

        g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (alpha));
        g.setFont (getLabelFont (label));
        // With one line per text line, text too wide is first squeezed down to the label's minimum
        // horizontal scale and then cut with an ellipsis.
        g.drawFittedText (text,
                          getLabelBorderSize (label).subtractedFrom (label.getLocalBounds()),
                          label.getJustificationType(),
                          lines,
                          label.getMinimumHorizontalScale());
        // The outline takes the same dimming as the text when the label is disabled.
        g.setColour (label.findColour (juce::Label::outlineColourId).withMultipliedAlpha (alpha));
    }
    else if (label.isEnabled())
    {
        g.setColour (label.findColour (juce::Label::outlineColourId));
    }

    // The outline rectangle is drawn in every state, with whatever colour the branch above left in
    // place.
    g.drawRect (label.getLocalBounds());
}

} // namespace vexora
