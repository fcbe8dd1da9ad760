#include "StartFailures.h"

#include <iostream>

#include <unistd.h>

namespace vexora::display
{

StatusLine startFailureLine (const juce::StringArray& failures)
{
    // The first on its own line, any others together on a second one.
    if (failures.size() < 2)
        return { failures.joinIntoString ({}), statuscolours::red };

    return { failures[0] + "\n" + failures.joinIntoString ("; ", 1), statuscolours::red };
}

juce::String crewAddressText (const juce::String& url, const juce::String& crewFailure)
{
    if (url.isNotEmpty())
        return url;

    return crewFailure.isNotEmpty() ? crewFailure : juce::String ("http server starting...");
}

juce::String unsavedSettingsText (const juce::File& settingsFile)
{
    // The file is replaced through a temporary file beside it: the folder
    // must be writable too. A folder still missing is created in the nearest
    // one that exists.
    auto folder = settingsFile.getParentDirectory();
    while (! folder.exists() && folder != folder.getParentDirectory())
        folder = folder.getParentDirectory();

    // access() rather than JUCE's hasWriteAccess, which says yes to root even
    // on a read-only file system.
    const auto writable = [] (const juce::File& f)
    { return ::access (f.getFullPathName().toRawUTF8(), W_OK) == 0; };

    if (writable (folder) && (! settingsFile.exists() || writable (settingsFile)))
        return {};

    return "Settings not saved: " + folder.getFullPathName() + " is read-only (the show saved before is kept)";
}

StartFailureLog::StartFailureLog (Writer writer)
    : write (std::move (writer))
{
    if (! write)
        write = [] (const juce::String& line)
        { std::cerr << "Vexora Tempolis: " << line << std::endl; };
}

void StartFailureLog::update (const juce::StringArray& failures)
{
    const juce::ScopedLock sl (lock);

    for (const auto& failure : failures)
    {
        if (failure.isEmpty() || written.contains (failure))
            continue;

        written.add (failure);
        write (failure);
    }
}

std::optional<StatusLine> StartFailureWatch::update (const juce::StringArray& failures)
{
    if (failures == told)
        return std::nullopt;

    told = failures;

    if (failures.isEmpty())
        return StatusLine { "Network services running again", statuscolours::accent };

    return startFailureLine (failures);
}

} // namespace vexora::display
