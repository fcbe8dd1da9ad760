/*
 * Finds the recording library on disk and decodes its files. defaultRoots gives the search roots
 * in order, and findFolder takes the first root that holds a folder of a given kind. statusText,
 * recordingsFolder and folderSignature build on that search for display, for where new recordings
 * go, and for spotting changes. Section files are listed in compareNatural order. loadAndResample
 * decodes through JUCE's basic formats and resamples linearly, and RecordingCache keeps decoded
 * buffers behind a lock, keyed by path, size, modification time and rate.
 */
#include "CueLibrary.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexora
{

namespace
{
/** Rates closer than this are treated as equal and not converted. */
constexpr double sameRateTolerance = 1.0;

constexpr const char* appSubPath = "Vexora/Tempolis";
constexpr const char* macStyleSubPath = "/Library/Application Support/Vexora/Tempolis";

/** Where the Debian package installs its default voice library: read last, so
    that a user's own folders override it kind by kind. */
constexpr const char* systemLibraryPath = "/usr/share/vexora-tempolis";
} // namespace

//==============================================================================
std::vector<juce::File> CueLibrary::defaultRoots()
{
    using juce::File;
    // List order is search order: earlier roots win in findFolder, and the system library comes
    // last so any user folder of a kind overrides it.
    return {
        File (macStyleSubPath),
        File (File::getSpecialLocation (File::userHomeDirectory).getFullPathName() + macStyleSubPath),
        File::getSpecialLocation (File::commonApplicationDataDirectory).getChildFile (appSubPath),
        File::getSpecialLocation (File::userApplicationDataDirectory).getChildFile (appSubPath),
        File (systemLibraryPath),
    };
}

juce::File CueLibrary::findFolder (const std::vector<juce::File>& roots, const juce::String& kind)
{
    for (const auto& root : roots)
    {
        const auto candidate = root.getChildFile (kind);
        // A missing path is not a directory, so a root without this kind of folder is skipped.
        if (candidate.isDirectory())
            return candidate;
    }

    return {};
}

juce::String CueLibrary::statusText (const std::vector<juce::File>& roots, const juce::File& sectionsFolder)
{
    if (sectionsFolder != juce::File() && sectionsFolder.isDirectory())
        return sectionsFolder.getFullPathName();

    if (roots.empty())
        return "NOT FOUND";

    // With the standard roots and nothing installed, this names the user application-data sections
    // folder chosen by recordingsFolder.
    return "NOT FOUND (put recordings in " + recordingsFolder (roots).getFullPathName() + ")";
}

juce::File CueLibrary::recordingsFolder (const std::vector<juce::File>& roots)
{
    if (const auto found = findFolder (roots, sectionsKind); found != juce::File())
        return found;

    // The user's own folder when it is one of the roots (the package's
    // system-wide library after it is not the user's to write); else the last.
    const auto userRoot = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile (appSubPath);
    // The comparison is against exactly this path, which defaultRoots lists as its fourth root.
    if (std::find (roots.begin(), roots.end(), userRoot) != roots.end())
        return userRoot.getChildFile (sectionsKind);

    // Empty roots give File(); statusText checks for empty roots before it gets here.
    return roots.empty() ? juce::File() : roots.back().getChildFile (sectionsKind);
}

juce::String CueLibrary::folderSignature (const std::vector<juce::File>& roots)
{
    juce::String signature;
    // One digit per root records which roots have a sections folder. For example, three roots
    // where only the second has one give "010", so a folder appearing under an earlier root
    // changes the signature.
    for (const auto& root : roots)
        signature << (root.getChildFile (sectionsKind).isDirectory() ? "1" : "0");

    // Name, size and modification time per file make additions, removals, renames and rewrites
    // change the text. With no sections folder the listing is empty.
    for (const auto& file : listSectionFiles (findFolder (roots, sectionsKind)))
        signature << "|" << file.getFileName() << ":" << file.getSize() << ":" << file.getLastModificationTime().toMilliseconds();

    return signature;
}

juce::Array<juce::File> CueLibrary::listSectionFiles (const juce::File& folder)
{
    if (folder == juce::File() || ! folder.isDirectory())
        return {};

    auto files = folder.findChildFiles (juce::File::findFiles, false, "*.wav");

    // compareNatural returns zero only for identical base names, and then the full path decides,
    // keeping the sort order total.
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
               {
        const int byName = compareNatural (a.getFileNameWithoutExtension(), b.getFileNameWithoutExtension());
        if (byName != 0)
            return byName < 0;
        return a.getFullPathName() < b.getFullPathName(); });

    return files;
}

int CueLibrary::compareNatural (const juce::String& a, const juce::String& b)
{
    auto p = a.getCharPointer();
    auto q = b.getCharPointer();

    for (;;)
    {
        // When either string runs out, the longer one sorts after, so "Verse" comes before "Verse
        // 2".
        if (p.isEmpty() || q.isEmpty())
        {
            if (! p.isEmpty())
                return 1;
            if (! q.isEmpty())
                return -1;
            break;
        }

        if (p.isDigit() && q.isDigit())
        {
            // Compare the runs by value: skip leading zeros, then the longer
            // run is the larger number, and equal lengths compare digit by digit.
            while (*p == '0')
                ++p;
            while (*q == '0')
                ++q;

            auto pEnd = p, qEnd = q;
            int pDigits = 0, qDigits = 0;
            while (pEnd.isDigit())
            {
                ++pEnd;
                ++pDigits;
            }
            while (qEnd.isDigit())
            {
                ++qEnd;
                ++qDigits;
            }

            // For "Take 9" and "Take 10", the runs after "Take " are 1 and 2 digits long, so 10
            // sorts after 9. For "Take 02" and "Take 2", the zeros are skipped and both runs read
            // "2".
            if (pDigits != qDigits)
                return pDigits < qDigits ? -1 : 1;

            for (; p != pEnd; ++p, ++q)
                if (*p != *q)
                    return *p < *q ? -1 : 1;

            // The loop has already moved p to pEnd, so setting q to qEnd resumes both strings just
            // after their numbers.
            q = qEnd;
            continue;
        }

        // Letters are lowercased one at a time, so "Verse" and "verse" tie here and fall through
        // to the exact-text comparison.
        const auto c1 = juce::CharacterFunctions::toLowerCase (*p);
        const auto c2 = juce::CharacterFunctions::toLowerCase (*q);
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;

        ++p;
        ++q;
    }

    // Equal under the natural rules ("Verse" and "verse", "Take 2" and
    // "Take 02"): order by the exact text.
    return a.compare (b);
}

juce::File CueLibrary::countFile (const juce::File& countsFolder, int n)
{
    // For example, n = 3 gives "3.wav" inside the counts folder.
    return countsFolder.getChildFile (juce::String (n) + ".wav");
}

//==============================================================================
juce::AudioBuffer<float> CueLibrary::loadAndResample (const juce::File& file, double targetRate)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // The first format that takes the extension and opens a reader wins.
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};

    const auto length = reader->lengthInSamples;
    // A length that does not fit an int buffer gives the empty "unreadable" result.
    if (length < 0 || length > std::numeric_limits<int>::max())
        return {};

    // jmax keeps at least one channel even if the reader reports none.
    juce::AudioBuffer<float> buffer (juce::jmax (1, (int) reader->numChannels), (int) length);
    buffer.clear();
    // This reads from the file's start into sample 0, using the reader's left and right channels;
    // a failed read returns an empty buffer.
    if (! reader->read (&buffer, 0, (int) length, 0, true, true))
        return {};

    return resample (std::move (buffer), reader->sampleRate, targetRate);
}

juce::AudioBuffer<float> CueLibrary::resample (juce::AudioBuffer<float> source, double sourceRate, double targetRate)
{
    // Rates such as 44100 and 44100.5 count as equal, and the buffer is returned untouched.
    if (std::abs (sourceRate - targetRate) < sameRateTolerance)
        return source;

    // A reader that reports no usable rate cannot be converted.
    if (! (sourceRate > 0.0 && targetRate > 0.0 && std::isfinite (sourceRate) && std::isfinite (targetRate)))
        return {};

    const int inLength = source.getNumSamples();
    const double ratio = targetRate / sourceRate;
    // For example, 1000 samples from 48000 to 44100 Hz gives a ratio of 0.91875 and 918.75, cut
    // down to 918 output samples.
    const double outLengthExact = (double) inLength * ratio;
    if (outLengthExact >= (double) std::numeric_limits<int>::max())
        return {};

    const int outLength = (int) outLengthExact; // truncated toward zero
    juce::AudioBuffer<float> out (source.getNumChannels(), outLength);

    for (int ch = 0; ch < source.getNumChannels(); ++ch)
    {
        const float* in = source.getReadPointer (ch);
        float* dest = out.getWritePointer (ch);

        for (int l = 0; l < outLength; ++l)
        {
            // Output sample l reads source position l / ratio. At 22050 to 44100 Hz (ratio 2), l =
            // 3 gives q = 1.5, blending in[1] and in[2] equally; jmin holds the right neighbour at
            // the last sample.
            const double q = (double) l / ratio;
            const int i = (int) q;
            const float f = (float) (q - (double) i);
            dest[l] = (1.0f - f) * in[i] + f * in[juce::jmin (i + 1, inLength - 1)];
        }
    }

    return out;
}

//==============================================================================
RecordingCache::RecordingCache (Decoder decoderToUse)
    : decoder (std::move (decoderToUse))
{
}

RecordingCache::Buffer RecordingCache::load (const juce::File& file, double targetRate)
{
    // Size and modification time are part of the key, so a file rewritten at the same path is
    // decoded again instead of returning the old audio.
    const Key key { file.getFullPathName(), file.getSize(), file.getLastModificationTime().toMilliseconds(), targetRate };

    // The lock is held through decoding, so concurrent loads wait, and a second caller for the
    // same key receives the first caller's buffer.
    const juce::ScopedLock sl (lock);

    if (auto found = entries.find (key); found != entries.end())
        return found->second;

    // Failed decodes are stored as empty buffers too, so an unreadable file is not tried again
    // until clear().
    auto decoded = std::make_shared<const juce::AudioBuffer<float>> (decoder (file, targetRate));
    entries.emplace (key, decoded);
    return decoded;
}

void RecordingCache::clear()
{
    const juce::ScopedLock sl (lock);
    // Only the cache's references are dropped; buffers still held by callers stay alive through
    // their shared pointers.
    entries.clear();
}

size_t RecordingCache::size() const
{
    const juce::ScopedLock sl (lock);
    return entries.size();
}

} // namespace vexora
