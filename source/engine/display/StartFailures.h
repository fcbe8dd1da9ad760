#pragma once

#include "model/StatusLine.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace vexora::display
{

/** The status line for what could not start (a taken port, no Avahi daemon,
    an unwritable log), in red: the first on one line, the others on a
    second line with "; " between them. */
StatusLine startFailureLine (const juce::StringArray& failures);

/** What the crew address label shows: the address while the crew app is
    served, else why it is off, else that it is starting. */
juce::String crewAddressText (const juce::String& url, const juce::String& crewFailure);

/** What the standalone says when its settings file cannot be written (the
    file, or else the folder it goes into, is read-only): the show is then not
    saved when it quits, and the copy saved before is kept. "" when writable. */
juce::String unsavedSettingsText (const juce::File& settingsFile);

/**
    Writes each start failure to standard error (or the writer given) once,
    the first time it is seen, so that a terminal or a host's log keeps what
    could not start whether or not a window was ever open. A text seen again
    later is not written again.
*/
class StartFailureLog
{
public:
    /** Writes one line (without its line end). */
    using Writer = std::function<void (const juce::String& line)>;

    /** An empty writer writes "Vexora Tempolis: " + the text to standard error. */
    explicit StartFailureLog (Writer writer = {});

    /** Writes the failures not written before. Any thread. */
    void update (const juce::StringArray& failures);

private:
    Writer write;
    juce::CriticalSection lock;
    juce::StringArray written; ///< guarded by lock
};

/**
    Decides when the window's status line tells about start failures: once
    when they appear or change (a message shown since is not overwritten
    again and again), and once when they are all gone.
*/
class StartFailureWatch
{
public:
    /** The line to show now, or nothing when the failures are what was last told. */
    std::optional<StatusLine> update (const juce::StringArray& failures);

private:
    juce::StringArray told;
};

} // namespace vexora::display
