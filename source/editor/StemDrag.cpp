/*
 * Turns a drag on the button into one stem render followed by a system file drag. The first drag
 * event of a gesture sets the in-progress flag, which is shared by reference with the owner. It
 * then shows the rendering text, waits for renderCueStem, restores the button text, and reports
 * either the error or the stem summary. Finally it offers the file to the system drag. The flag is
 * cleared by released(), by a failed render, by a drag that does not start, or by the drop
 * callback.
 */
#include "StemDrag.h"

#include "engine/display/Palette.h"

StemDrag::StemDrag (TempolisAudioProcessor& p,
                    juce::TextButton& b,
                    bool& flag,
                    std::function<void (const vexora::StatusLine&)> status)
    : processor (p)
    , button (b)
    , inProgress (flag)
    , showStatus (std::move (status))
{
}

bool StemDrag::systemDrag (const juce::StringArray& files, juce::Component& source, std::function<void()> onDropped)
{
    // Passing false for canMoveFiles offers the rendered file to be copied, not moved.
    return juce::DragAndDropContainer::performExternalDragDropOfFiles (files, false, &source, std::move (onDropped));
}

void StemDrag::dragged()
{
    // This is set before the in-progress check, so any drag event marks the gesture and the click
    // handler can hold back its hint.
    gestureDragged = true;
    if (inProgress)
        return;

    inProgress = true;
    button.setButtonText (renderingText);
    button.repaint();

    const auto result = processor.renderCueStem (folder);

    button.setButtonText (buttonText);
    button.repaint();

    // On failure the flag is cleared, so the next drag event tries to render again.
    if (! result.wasOk())
    {
        showStatus ({ result.error, vexora::palette::red });
        inProgress = false;
        return;
    }

    const int markerCount = (int) processor.getSession().getMarkers().size();
    const double bpm = processor.getSession().signals().hostBpm.load();
    showStatus ({ TempolisAudioProcessor::stemReadyText (markerCount, bpm), vexora::palette::blue });

    // The drop may come after the window is gone.
    std::weak_ptr<int> watch (alive);
    // The callback holds only a weak pointer to alive, which dies with this object. An expired
    // watch therefore means this object and showStatus are gone and must not be touched.
    const bool started = externalDrag ({ result.file.getFullPathName() }, button, [this, watch]
                                       {
                                           if (watch.expired())
                                               return;
                                           inProgress = false;
                                           showStatus ({ juce::String::fromUTF8 (droppedText), vexora::palette::accent }); });

    // No drop will be reported for a drag that never started, so the flag is cleared here.
    if (! started)
    {
        inProgress = false;
        showStatus ({ juce::String::fromUTF8 (noDragText), vexora::palette::red });
    }
}

void StemDrag::released()
{
    gestureDragged = false;
    inProgress = false;
}
