/*
 * Carries out the setlist strip's actions on the shared ShowSession and keeps no state besides
 * that reference. view reads the songs and the active index in one readShow callback and works out
 * what the strip may do. previous, next and rename take the active index from a fresh view before
 * calling the session; add and remove go to the session directly.
 */
#include "SongStrip.h"

#include "Palette.h"
#include "StatusDisplay.h"

namespace vexora
{

SongStrip::View SongStrip::view() const
{
    return session.readShow ([] (const std::vector<Song>& songs, int active, const std::vector<CueMarker>&)
                             {
                                 View v;
                                 const int count = (int) songs.size();
                                 v.activeIndex = active;
                                 // An active index outside the list leaves the name empty, but the
                                 // counter and flags are still derived from it.
                                 if (active >= 0 && active < count)
                                     v.name = songs[(size_t) active].name;
                                 v.counter = display::songCounterText (active, count);
                                 v.canGoBack = active > 0;
                                 // With no songs, count - 1 is -1, so canGoForward is false.
                                 v.canGoForward = active < count - 1;
                                 v.canRemove = count > 1;
                                 return v; });
}

bool SongStrip::previous()
{
    const auto v = view();
    if (! v.canGoBack)
        return false;

    session.switchToSong (v.activeIndex - 1);
    return true;
}

bool SongStrip::next()
{
    const auto v = view();
    if (! v.canGoForward)
        return false;

    session.switchToSong (v.activeIndex + 1);
    return true;
}

int SongStrip::add()
{
    const auto count = session.readShow ([] (const std::vector<Song>& songs, int, const std::vector<CueMarker>&)
                                         { return (int) songs.size(); });
    // With three songs, the new one is named "Song 4".
    return session.addSong ("Song " + juce::String (count + 1));
}

StatusLine SongStrip::remove()
{
    if (! session.removeActiveSong())
        return { "Cannot remove the only song.", palette::red };

    return { "Song removed.", palette::dimText };
}

bool SongStrip::rename (const juce::String& typed)
{
    const auto name = typed.trim();
    // A name made only of spaces is blank after trimming and changes nothing.
    if (name.isEmpty())
        return false;

    // view is read again here, so the name goes to whichever song is active now.
    return session.renameSong (view().activeIndex, name);
}

} // namespace vexora
