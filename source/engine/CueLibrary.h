#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace vexora
{

//==============================================================================
/**
    The recording library: a "sections" folder of spoken section names (one
    WAV file per name) and a "counts" folder holding 1.wav to 8.wav.

    Both are looked for under a list of roots, first match wins. The standard
    roots are, in order:
      1. "/Library/Application Support/Vexora/Tempolis"
      2. the home folder + "/Library/Application Support/Vexora/Tempolis"
      3. the common application-data folder + "Vexora/Tempolis" (/opt on Linux)
      4. the user application-data folder + "Vexora/Tempolis" (~/.config on Linux)
      5. "/usr/share/vexora-tempolis", the default library the Debian package
         installs (so a user's own folder of a kind wins over it)
*/
struct CueLibrary
{
    static constexpr const char* sectionsKind = "sections";
    static constexpr const char* countsKind = "counts";
    static constexpr int numCounts = 8;

    /** The standard roots, in search order. */
    static std::vector<juce::File> defaultRoots();

    /** The first root whose child folder of this kind is a directory, or
        File() when there is none. */
    static juce::File findFolder (const std::vector<juce::File>& roots, const juce::String& kind);

    /** What the window shows after "LIB: ": the sections folder in use, or a
        not-found text naming the folder new recordings go into. */
    static juce::String statusText (const std::vector<juce::File>& roots, const juce::File& sectionsFolder);

    /** Where recordings belong: the sections folder in use, else the one under
        the last root (with the standard roots the user's own folder,
        ~/.config/Vexora/Tempolis/sections on Linux, where scripts/voices.sh
        puts the default voices). */
    static juce::File recordingsFolder (const std::vector<juce::File>& roots);

    /** Changes whenever a sections folder appears or goes, or a recording in
        the one in use is added, removed, renamed or rewritten: a window reads
        the library again when it changes. */
    static juce::String folderSignature (const std::vector<juce::File>& roots);

    /** The "*.wav" files directly inside the folder, sorted by name without
        extension in natural order, ignoring case. Empty when the folder is not
        a directory. */
    static juce::Array<juce::File> listSectionFiles (const juce::File& folder);

    /** Natural order ignoring case: runs of digits compare by numeric value
        ("Verse 2" < "verse 10"); letters compare without regard to case.
        Names equal under those rules are ordered by their exact text so the
        order is total. */
    static int compareNatural (const juce::String& a, const juce::String& b);

    /** The count file for n (1 to 8) in the counts folder. */
    static juce::File countFile (const juce::File& countsFolder, int n);

    //==============================================================================
    /** Reads a recording (WAV, AIFF, FLAC, Ogg-Vorbis) and returns it at the
        target rate with at least one channel. An empty buffer (no channels,
        no samples) means the file could not be read. */
    static juce::AudioBuffer<float> loadAndResample (const juce::File& file, double targetRate);

    /** Linear-interpolation resampling. A source within 1 Hz of the target is
        returned unchanged. */
    static juce::AudioBuffer<float> resample (juce::AudioBuffer<float> source, double sourceRate, double targetRate);
};

//==============================================================================
/**
    Decoded recordings, keyed by file, size, modification time and target
    rate, so that many markers naming the same recording decode it once. The
    processor drops it at every rescan of the library.
*/
class RecordingCache
{
public:
    using Buffer = std::shared_ptr<const juce::AudioBuffer<float>>;
    using Decoder = std::function<juce::AudioBuffer<float> (const juce::File&, double targetRate)>;

    /** Decodes through CueLibrary::loadAndResample unless told otherwise. */
    explicit RecordingCache (Decoder decoderToUse = CueLibrary::loadAndResample);

    /** The recording at the target rate; an unreadable file gives an empty
        buffer, which is remembered as well. Never null. */
    Buffer load (const juce::File& file, double targetRate);

    void clear();
    size_t size() const;

private:
    struct Key
    {
        juce::String path;
        juce::int64 size;
        juce::int64 modified;
        double rate;

        bool operator<(const Key& other) const
        {
            return std::tie (path, size, modified, rate) < std::tie (other.path, other.size, other.modified, other.rate);
        }
    };

    Decoder decoder;
    juce::CriticalSection lock;
    std::map<Key, Buffer> entries;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RecordingCache)
};

} // namespace vexora
