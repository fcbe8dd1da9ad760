#pragma once

#include "model/StatusLine.h"
#include "plugin/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

//==============================================================================
/**
    Dragging the cue stem out of the window: a drag on the DRAG TO DAW button
    renders the active song's cues to a WAV file and hands it to the system's
    drag and drop, so that it can be dropped on a DAW track at bar 1.

    One render per gesture: further drag events are ignored until the mouse is
    released or the drop is over. On Linux the system drag returns as soon as
    it starts, so the drop is reported from its completion callback.
*/
class StemDrag
{
public:
    /** Starts the system's drag of the files from the source component and
        calls onDropped when it is over; false when no drag could start. */
    using ExternalDrag = std::function<bool (const juce::StringArray& files, juce::Component& source, std::function<void()> onDropped)>;

    static constexpr const char* buttonText = "DRAG TO DAW";
    static constexpr const char* renderingText = "Rendering...";
    static constexpr const char* droppedText = "OK Dropped \xe2\x80\x94 place region at Bar 1, Beat 1";
    static constexpr const char* noDragText = "Drag could not start \xe2\x80\x94 try again";

    StemDrag (TempolisAudioProcessor& processor,
              juce::TextButton& button,
              bool& inProgress,
              std::function<void (const vexora::StatusLine&)> showStatus);

    /** The mouse is dragging on the button. */
    void dragged();
    /** The mouse went up on the button: the gesture is over. */
    void released();
    /** Whether the button's current press became a drag (its click then shows no hint). */
    bool isDragGesture() const noexcept { return gestureDragged; }

    /** The system's drag and drop of files; tests put their own here. */
    ExternalDrag externalDrag = systemDrag;
    /** Where stems are written. */
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory);

    static bool systemDrag (const juce::StringArray& files, juce::Component& source, std::function<void()> onDropped);

private:
    TempolisAudioProcessor& processor;
    juce::TextButton& button;
    bool& inProgress;
    std::function<void (const vexora::StatusLine&)> showStatus;
    bool gestureDragged = false;

    /** Tells a completion callback whether this object still exists. */
    std::shared_ptr<int> alive = std::make_shared<int> (0);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StemDrag)
};
