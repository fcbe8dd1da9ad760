#pragma once

#include "engine/ShowSession.h"
#include "model/StatusLine.h"

#include <juce_core/juce_core.h>

namespace vexora
{

//==============================================================================
/**
    What the setlist strip does to the show: step between songs, add, remove
    and rename them, and what the strip shows. Message thread.
*/
class SongStrip
{
public:
    explicit SongStrip (ShowSession& showSession)
        : session (showSession)
    {
    }

    /** What the strip shows for the show as it is now. */
    struct View
    {
        int activeIndex = 0;
        juce::String name;
        juce::String counter; ///< "2 / 5"
        bool canGoBack = false;
        bool canGoForward = false;
        bool canRemove = false;
    };

    View view() const;

    /** Switch to the song before or after the active one; false at either end. */
    bool previous();
    bool next();

    /** Appends "Song N+1" (N songs before) with no markers and makes it active.
        Returns the new song's index. */
    int add();

    /** Removes the active song, or refuses when it is the only one; returns
        what the status line says. */
    StatusLine remove();

    /** Gives the active song the typed name, trimmed; a blank name changes
        nothing. Returns whether the name changed. */
    bool rename (const juce::String& typed);

private:
    ShowSession& session;
};

} // namespace vexora
