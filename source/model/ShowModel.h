#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace vexora
{

//==============================================================================
/** Show-control settings of one marker: what fires when the play head reaches it. */
struct CueShowLink
{
    /** Per OSC target: cue or slide number; -1 means "section number" for OSC
        targets and "nothing" for ProPresenter targets. */
    std::array<int, 4> osc { -1, -1, -1, -1 };
    bool midiEnabled = false;
    int midiChannel = 1;
    int midiProgram = 0;
    /** Comma-separated auto-advance durations in bars. */
    juce::String autoDur;
    /** Pickup in beats: the show link fires this far ahead of the marker. */
    float pickup = 0.0f;

    bool operator== (const CueShowLink& other) const
    {
        return osc == other.osc && midiEnabled == other.midiEnabled && midiChannel == other.midiChannel
               && midiProgram == other.midiProgram && autoDur == other.autoDur && pickup == other.pickup;
    }

    bool operator!= (const CueShowLink& other) const { return ! operator== (other); }
};

//==============================================================================
/**
    An assembled cue: read-only audio that markers with the same recording,
    tempo and count-in share. Copying it shares the audio; the audio thread
    only reads it, and nothing writes audio another marker can see.
*/
class CueAudio
{
public:
    CueAudio() = default;
    CueAudio (juce::AudioBuffer<float> audio) // NOLINT: a buffer is a cue
        : buffer (std::make_shared<juce::AudioBuffer<float>> (std::move (audio)))
    {
    }

    /** The audio, or nullptr when there is none. */
    const juce::AudioBuffer<float>* pointer() const noexcept { return buffer.get(); }
    /** The audio (an empty buffer when there is none). */
    const juce::AudioBuffer<float>& get() const noexcept { return buffer != nullptr ? *buffer : emptyBuffer(); }
    operator const juce::AudioBuffer<float>&() const noexcept { return get(); } // NOLINT

    int getNumSamples() const noexcept { return buffer != nullptr ? buffer->getNumSamples() : 0; }
    int getNumChannels() const noexcept { return buffer != nullptr ? buffer->getNumChannels() : 0; }
    float getSample (int channel, int index) const noexcept { return buffer->getSample (channel, index); }
    const float* getReadPointer (int channel, int index = 0) const noexcept { return buffer->getReadPointer (channel, index); }
    bool hasBeenCleared() const noexcept { return buffer == nullptr || buffer->hasBeenCleared(); }

    /** Audio to change, copied first when another marker shares it. Only
        for a marker the audio thread does not see. (One channel heard on
        both stays so: writing either channel writes both.) */
    juce::AudioBuffer<float>& edit()
    {
        if (buffer == nullptr)
            buffer = std::make_shared<juce::AudioBuffer<float>>();
        else if (buffer.use_count() > 1)
            buffer = std::make_shared<juce::AudioBuffer<float>> (*buffer);
        return *buffer;
    }

    /** Audio to overwrite whole: kept when this cue alone holds it, else a
        fresh empty buffer. Only for a marker the audio thread does not see. */
    juce::AudioBuffer<float>& editForOverwrite()
    {
        if (buffer == nullptr || buffer.use_count() > 1 || isDualMono())
            buffer = std::make_shared<juce::AudioBuffer<float>>();
        return *buffer;
    }

    /** Audio to overwrite whole that holds one channel heard on both (a
        mono recording with mono counts): half the memory to write. Kept when
        this cue alone holds such audio of this length, else fresh. Only for
        a marker the audio thread does not see. */
    juce::AudioBuffer<float>& editDualMonoForOverwrite (int numSamples)
    {
        if (buffer != nullptr && buffer.use_count() == 1 && isDualMono() && buffer->getNumSamples() == numSamples)
            return *buffer;

        auto storage = std::make_shared<std::vector<float>> ((size_t) juce::jmax (0, numSamples));
        float* const channels[2] = { storage->data(), storage->data() };
        buffer = std::shared_ptr<juce::AudioBuffer<float>> (new juce::AudioBuffer<float> (channels, 2, numSamples),
                                                            [storage] (juce::AudioBuffer<float>* view)
                                                            { delete view; });
        return *buffer;
    }

    /** Two channels that are one: see editDualMonoForOverwrite. */
    bool isDualMono() const noexcept
    {
        return buffer != nullptr && buffer->getNumChannels() == 2 && buffer->getNumSamples() > 0
               && buffer->getReadPointer (0) == buffer->getReadPointer (1);
    }

    bool sharesAudioWith (const CueAudio& other) const noexcept { return buffer != nullptr && buffer == other.buffer; }

    /** How many cues hold this audio (0 with none). */
    long holders() const noexcept { return buffer.use_count(); }

private:
    static const juce::AudioBuffer<float>& emptyBuffer() noexcept
    {
        static const juce::AudioBuffer<float> empty;
        return empty;
    }

    std::shared_ptr<juce::AudioBuffer<float>> buffer;
};

//==============================================================================
/** One cue point of a song. Copying a marker shares its cue audio. */
struct CueMarker
{
    juce::String name;
    double position = 0.0; ///< seconds on the host timeline
    double bars = 0.0;     ///< zero-based bars at the marker's own tempo
    double bpm = 120.0;
    int timeSig = 4;
    bool countIn = true;

    bool cueFired = false;      ///< runtime: cue started in this pass
    bool sectionPassed = false; ///< runtime: position crossed in this pass

    CueAudio cue;          ///< runtime: assembled cue, 2 channels, shared read-only
    bool cueReady = false; ///< runtime: last assembly produced audio

    CueShowLink showLink;
};

/** A marker's settings and flags without its cue audio: what the setlist
    keeps for songs that are not being played. */
inline CueMarker withoutCue (const CueMarker& m)
{
    CueMarker copy;
    copy.name = m.name;
    copy.position = m.position;
    copy.bars = m.bars;
    copy.bpm = m.bpm;
    copy.timeSig = m.timeSig;
    copy.countIn = m.countIn;
    copy.cueFired = m.cueFired;
    copy.sectionPassed = m.sectionPassed;
    copy.showLink = m.showLink;
    return copy;
}

/** Index of the first marker whose name equals the section name ignoring case, or -1. */
inline int findMarkerForSection (const std::vector<CueMarker>& markers, const juce::String& section)
{
    for (size_t i = 0; i < markers.size(); ++i)
        if (markers[i].name.equalsIgnoreCase (section))
            return (int) i;

    return -1;
}

/** Show links a slave keeps by marker name (exact, case-sensitive), so that
    its own show-control settings survive every setlist from its master. */
using RememberedShowLinks = std::map<juce::String, CueShowLink>;

//==============================================================================
/** One setlist entry. */
struct Song
{
    juce::String name { "Song" };
    std::vector<CueMarker> markers;
};

//==============================================================================
/** What a show-control destination is. Saved as a number: 1 is a
    ProPresenter link, any other number an OSC receiver. */
enum class TargetType
{
    osc = 0,
    proPresenter = 1
};

inline TargetType targetTypeFromNumber (int number) noexcept
{
    return number == 1 ? TargetType::proPresenter : TargetType::osc;
}

inline int targetTypeNumber (TargetType type) noexcept
{
    return type == TargetType::proPresenter ? 1 : 0;
}

/** One of the four show-control destinations. */
struct OscTarget
{
    bool enabled = false;
    juce::String label { "Custom" };
    TargetType type = TargetType::osc;
    /** The number the type was read as; saved again while it still means the type. */
    int typeNumber = 0;
    juce::String ip;
    int port = 8000;
    juce::String address { "/vexora/cue" };
    juce::String ppPass;
    juce::String ppPath { "0:0" };

    std::atomic<bool> linkConnected { false }; ///< runtime
    std::atomic<bool> scanFound { false };     ///< runtime

    OscTarget() = default;
    OscTarget (const OscTarget& other) { *this = other; }

    OscTarget& operator= (const OscTarget& other)
    {
        copySettingsFrom (other);
        linkConnected = other.linkConnected.load();
        scanFound = other.scanFound.load();
        return *this;
    }

    /** Copies the eight saved settings, leaving the runtime flags alone. */
    void copySettingsFrom (const OscTarget& other)
    {
        enabled = other.enabled;
        label = other.label;
        type = other.type;
        typeNumber = other.typeNumber;
        ip = other.ip;
        port = other.port;
        address = other.address;
        ppPass = other.ppPass;
        ppPath = other.ppPath;
    }
};

//==============================================================================
/** One sounding cue voice: a plain 8-byte value. */
struct ActiveCue
{
    int markerIndex = 0;
    /** Next sample of the marker's cue to play; starts at zero or below. */
    int position = 0;
};

static_assert (sizeof (ActiveCue) == 8, "ActiveCue is a plain 8-byte value");

//==============================================================================
/** One fired show link, for display. */
struct ShowLinkLogEntry
{
    juce::int64 timeMs = 0;
    juce::String section;
    juce::String song;
    std::array<bool, 4> targetFired { false, false, false, false };
    std::array<int, 4> targetCue { -1, -1, -1, -1 };
    bool midiSent = false;
    int midiChannel = 1;
    int midiProgram = 0;
};

} // namespace vexora
