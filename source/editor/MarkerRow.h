#pragma once

#include "engine/display/MarkerFields.h"
#include "model/ShowModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>

class TempolisAudioProcessor;

//==============================================================================
/**
    One cue marker of the active song in the marker list: its name and place,
    PLAY (hear the cue now), GO (start it at the next bar and fire its show
    link after the lead-in), DEL, and its show-link settings (a cue number
    per target, a MIDI program change, auto-advance bars and a pickup).

    A row shows the marker as it was when the list was built. Every action
    first checks that the markers still mean what they meant then: a row
    left over from a list that has since changed does nothing. A field takes
    effect on Return or when it loses focus, and then shows what was stored
    (a channel of 99 reads 16); Escape puts back the stored value.
*/
class MarkerRow : public juce::Component
{
public:
    /** The height a row needs for its three strips. */
    static constexpr int height = 114;

    MarkerRow (TempolisAudioProcessor& p, int index);
    ~MarkerRow() override;

    /** Fills the row from the marker, read while the markers were in the
        given generation. */
    void showMarker (const vexora::CueMarker& marker, std::uint32_t markersGeneration);

    /** Stores the row's show-link fields in its marker, then shows what was
        stored. Does nothing to a marker when the row is out of date. */
    void applyShowLinkFromUI();

    /** Applies fields typed but not yet taken (Return or leaving the field). */
    void applyPendingEdits();

    /** The fields as they read now, and the show link last stored. */
    vexora::display::ShowLinkFields currentFields() const;
    const vexora::CueShowLink& getStoredShowLink() const noexcept { return stored; }

    /** The buttons' actions (the buttons call them). */
    void preview();
    void go();
    void requestRemoval();
    void midiToggled();

    void paint (juce::Graphics&) override;
    void resized() override;

    juce::Label nameLabel, infoLabel;
    juce::TextButton playButton, deleteButton, goButton;
    std::array<juce::TextEditor, 4> cueEditors;
    juce::TextButton midiButton;
    juce::TextEditor midiChannelEditor, midiProgramEditor, autoDurEditor, pickupEditor;

    int rowIndex;
    TempolisAudioProcessor& processor;
    bool highlighted = false;

private:
    bool isCurrent() const;
    void showFields (const vexora::display::ShowLinkFields& fields);
    void setUpField (juce::TextEditor&, const juce::String& hint, vexora::display::FieldLimits, juce::uint32 text, juce::uint32 focusedOutline);
    std::array<juce::TextEditor*, 8> textFields();

    vexora::CueShowLink stored;        ///< what the marker held at the last rebuild or store
    std::uint32_t generation = 0;      ///< the markers' generation the row was built in
    juce::Rectangle<int> tagAreas[6];  ///< "Scr", "Lyr", "Lit", "Mix", "Ch", "Pg"
    juce::Rectangle<int> captionStrip; ///< the strip of the auto-advance and pickup fields

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MarkerRow)
};
