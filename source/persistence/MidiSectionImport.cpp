/*
 * Reads named sections from a Standard MIDI File and turns them into a song's cue markers. `read`
 * collects marker and cue-point names plus tempo and time-signature events from every track, sorts
 * both lists by tick, then feeds the names in ascending order to `MapWalker`, which places each
 * one in seconds, bar and beat. `merge` converts the sections with `toMarker` and carries over
 * show-link and count-in settings from existing markers of the same name. `importInto` chains the
 * two and builds the status line; a refusal returns no markers so the caller leaves the song
 * unchanged.
 */
#include "MidiSectionImport.h"

#include "text/Utf8Text.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <map>

namespace vexora::midisections
{

namespace
{
// Standard MIDI File meta-event types: marker, cue point, set tempo (three bytes of microseconds
// per quarter) and time signature (numerator, then the denominator as a power of two).
constexpr int markerMetaType = 0x06;
constexpr int cuePointMetaType = 0x07;
constexpr int tempoMetaType = 0x51;
constexpr int timeSignatureMetaType = 0x58;

constexpr double defaultSecondsPerQuarter = 0.5; ///< 120 BPM until the file says otherwise
// Larger powers are dropped rather than shifted, so the denominator stays between 1 and 64.
constexpr int maxDenominatorPower = 6;           ///< 64th notes
/** An appended section within this distance of an existing marker of the same name is already there. */
constexpr double samePlaceSeconds = 0.001;

juce::String emDash()
{
    return juce::String::fromUTF8 (" \xe2\x80\x94 ");
}

StatusLine refusal (const juce::String& reason)
{
    // Red failure line: the prefix, the dash, then the reason `read` gave.
    return { "FAIL Import failed" + emDash() + reason, statuscolours::red };
}

/** Meta-event text as UTF-8 when it is valid UTF-8, else as Latin-1 (what
    older sequencers write). */
juce::String decodeText (const juce::uint8* data, int length)
{
    // Trailing NUL padding is stripped first; an all-NUL or empty payload yields an empty name,
    // which `read` then skips.
    while (length > 0 && data[length - 1] == 0)
        --length;

    const auto* chars = reinterpret_cast<const char*> (data);

    // Strictly checked: JUCE's own check takes overlong forms.
    if (isWellFormedUtf8 (chars, (size_t) length))
        return textFromUtf8 (chars, (size_t) length).trim();

    // Latin-1 fallback: each byte becomes the code point of the same value. Bytes above 0x7f take
    // two bytes in UTF-8, hence the doubled preallocation.
    juce::String text;
    text.preallocateBytes ((size_t) length * 2);
    for (int i = 0; i < length; ++i)
        text += (juce::juce_wchar) data[i];

    return text.trim();
}

/** One change of the tempo or metre, at a tick. */
struct MapEvent
{
    // `read` fills only one of the two optionals per event, but `apply` handles both being set.
    double tick = 0.0;
    std::optional<double> secondsPerQuarter;
    std::optional<std::pair<int, int>> metre;
};

struct NamedTick
{
    double tick = 0.0;
    juce::String name;
};

/** Walks the tempo and metre map in tick order and places ticks on it. */
class MapWalker
{
public:
    // A positive time format is ticks per quarter note. Otherwise it is SMPTE timing, already
    // checked by `isValidTimeFormat`.
    MapWalker (short timeFormat, std::vector<MapEvent> eventsInTickOrder)
        : events (std::move (eventsInTickOrder))
    {
        if (timeFormat > 0)
        {
            ticksPerQuarter = timeFormat;
        }
        else
        {
            // SMPTE: frames per second in the high byte (negated), ticks per frame in the low byte.
            const auto framesPerSecond = -(int) (signed char) ((timeFormat >> 8) & 0xff);
            const auto ticksPerFrame = timeFormat & 0xff;
            // 29 stands for the 29.97 drop-frame rate. Example: 25 fps with 40 ticks per frame
            // gives 1/1000 s per tick.
            smpteSecondsPerTick = 1.0 / ((framesPerSecond == 29 ? 29.97 : (double) framesPerSecond) * (double) ticksPerFrame);
        }
    }

    /** Places a tick; ticks must come in ascending order. */
    Section place (double tick)
    {
        // Time up to each change accrues at the old tempo before the change applies. Example: 480
        // ticks per quarter, tempo change to 0.4 s at tick 960, placing tick 1440: 2 quarters at
        // 0.5 s, then 1 at 0.4 s, gives 1.4 s.
        while (next < events.size() && events[next].tick <= tick)
        {
            advanceTo (events[next].tick);
            apply (events[next]);
            ++next;
        }

        advanceTo (tick);

        Section s;
        s.seconds = seconds;
        s.bpm = 60.0 / secondsPerQuarter;
        s.numerator = numerator;
        s.denominator = denominator;

        // Example in 4/4 with 9 quarters since the metre began: 2.25 bars in, so the bar is
        // `barsBeforeMetre` + 3 and the beat is 0.25 × 4 + 1 = 2.
        const double barsIntoMetre = (quarters - metreStartQuarters) / quartersPerBar();
        // A tick a hair below a bar line from rounding still belongs to that bar.
        const double wholeBars = std::floor (barsIntoMetre + 1.0e-9);
        s.bar = barsBeforeMetre + (int) wholeBars + 1;
        s.beat = juce::jmax (0.0, barsIntoMetre - wholeBars) * (double) numerator + 1.0;
        return s;
    }

private:
    // Example: 6/8 gives 6 × 4 / 8 = 3 quarters per bar.
    double quartersPerBar() const { return (double) numerator * 4.0 / (double) denominator; }

    // Keeps `quarters` and `seconds` in step. SMPTE ticks are absolute time, so quarters come from
    // the current tempo. A tick not past `currentTick` changes nothing, so repeated calls at one
    // tick are harmless.
    void advanceTo (double tick)
    {
        const double ticks = tick - currentTick;
        if (ticks <= 0.0)
            return;

        if (ticksPerQuarter > 0)
        {
            quarters += ticks / ticksPerQuarter;
            seconds += ticks / ticksPerQuarter * secondsPerQuarter;
        }
        else
        {
            seconds += ticks * smpteSecondsPerTick;
            quarters += ticks * smpteSecondsPerTick / secondsPerQuarter;
        }

        currentTick = tick;
    }

    void apply (const MapEvent& e)
    {
        if (e.secondsPerQuarter.has_value())
            secondsPerQuarter = *e.secondsPerQuarter;

        if (e.metre.has_value())
        {
            // A new metre starts a new bar; a change written mid-bar closes the bar it interrupts.
            const double barsIntoMetre = (quarters - metreStartQuarters) / quartersPerBar();
            // A change 2.5 bars into the old metre counts 3 bars, so the new metre starts on bar
            // 4. A change exactly on a bar line counts 2, not 3.
            barsBeforeMetre += (int) std::ceil (barsIntoMetre - 1.0e-9);
            metreStartQuarters = quarters;
            numerator = e.metre->first;
            denominator = e.metre->second;
        }
    }

    std::vector<MapEvent> events;
    size_t next = 0;

    // Exactly one of these two is non-zero; a zero `ticksPerQuarter` means SMPTE timing.
    double ticksPerQuarter = 0.0;
    double smpteSecondsPerTick = 0.0;

    double currentTick = 0.0;
    double seconds = 0.0;
    double quarters = 0.0;
    double secondsPerQuarter = defaultSecondsPerQuarter;

    int numerator = 4;
    int denominator = 4;
    double metreStartQuarters = 0.0;
    int barsBeforeMetre = 0;
};

bool isValidTimeFormat (short timeFormat)
{
    if (timeFormat > 0)
        return true;

    const auto framesPerSecond = -(int) (signed char) ((timeFormat >> 8) & 0xff);
    const auto ticksPerFrame = timeFormat & 0xff;
    // Only the four standard SMPTE rates and a non-zero tick count pass, which keeps
    // `smpteSecondsPerTick` finite. A time format of zero is refused.
    return (framesPerSecond == 24 || framesPerSecond == 25 || framesPerSecond == 29 || framesPerSecond == 30) && ticksPerFrame > 0;
}

juce::String sectionCount (size_t n)
{
    return juce::String ((int) n) + (n == 1 ? " section" : " sections");
}

} // namespace

//==============================================================================
ReadResult read (juce::InputStream& stream, const juce::String& fileName)
{
    juce::MidiFile midi;
    // Note-off matching is not requested, since only meta events are used.
    if (! midi.readFrom (stream, false) || ! isValidTimeFormat (midi.getTimeFormat()))
        return { {}, fileName + " is not a valid MIDI file" };

    std::vector<MapEvent> mapEvents;
    std::vector<NamedTick> names;

    for (int t = 0; t < midi.getNumTracks(); ++t)
    {
        const auto& track = *midi.getTrack (t);

        for (const auto* holder : track)
        {
            const auto& m = holder->message;
            if (! m.isMetaEvent())
                continue;

            const auto type = m.getMetaEventType();
            const auto* data = m.getMetaEventData();
            const auto length = m.getMetaEventLength();
            // Timestamps are still in ticks here, because nothing converts them to seconds.
            const double tick = m.getTimeStamp();

            if (type == markerMetaType || type == cuePointMetaType)
            {
                auto name = decodeText (data, length);
                if (name.isNotEmpty())
                    names.push_back ({ tick, std::move (name) });
            }
            else if (type == tempoMetaType && length >= 3)
            {
                // Big-endian microseconds per quarter: 500000 gives 0.5 s, which is 120 BPM. Zero
                // is skipped so `bpm` never divides by zero.
                const auto microseconds = ((int) data[0] << 16) | ((int) data[1] << 8) | (int) data[2];
                if (microseconds > 0)
                    mapEvents.push_back ({ tick, microseconds / 1.0e6, std::nullopt });
            }
            else if (type == timeSignatureMetaType && length >= 2)
            {
                const int numerator = data[0];
                const int power = data[1];
                // Example: power 3 gives an eighth-note denominator. A zero numerator would make
                // `quartersPerBar` zero.
                if (numerator > 0 && power <= maxDenominatorPower)
                    mapEvents.push_back ({ tick, std::nullopt, std::make_pair (numerator, 1 << power) });
            }
        }
    }

    if (names.empty())
        return { {}, "no markers or cue points in " + fileName };

    // Tracks are read one after the other: order everything by tick, keeping
    // the file's order among events at the same tick.
    const auto byTick = [] (const auto& a, const auto& b)
    { return a.tick < b.tick; };
    // Stable sorting keeps the file's order at equal ticks. A tempo or metre change at a name's
    // own tick still applies before it, because `place` takes events at or before the tick.
    std::stable_sort (mapEvents.begin(), mapEvents.end(), byTick);
    std::stable_sort (names.begin(), names.end(), byTick);

    MapWalker walker (midi.getTimeFormat(), std::move (mapEvents));
    ReadResult result;

    for (size_t i = 0; i < names.size(); ++i)
    {
        // Sequencers often write a marker and a cue point for the same place
        // (the events of one tick sit together after sorting).
        bool repeated = false;
        // Looks back only through earlier names at the same tick, matching names exactly and
        // case-sensitively.
        for (size_t j = i; j > 0 && names[j - 1].tick == names[i].tick && ! repeated; --j)
            repeated = names[j - 1].name == names[i].name;

        if (repeated)
            continue;

        // Names are sorted, which meets `place`'s need for ascending ticks.
        auto section = walker.place (names[i].tick);
        section.name = names[i].name;
        result.sections.push_back (std::move (section));
    }

    return result;
}

ReadResult read (const juce::File& file)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return { {}, "cannot read " + file.getFileName() };

    return read (stream, file.getFileName());
}

CueMarker toMarker (const Section& section)
{
    CueMarker m;
    m.name = section.name;
    m.position = section.seconds;
    m.bpm = section.bpm;
    m.timeSig = section.numerator;
    // Seconds over seconds per beat over beats per bar. Example: 6 s at 120 BPM in 4 gives 12
    // beats, which is 3 bars. The denominator is not used.
    m.bars = m.position / (60.0 / m.bpm) / (double) m.timeSig;
    return m;
}

std::vector<CueMarker> merge (const std::vector<CueMarker>& existing, const std::vector<Section>& sections, bool replace)
{
    // The existing markers of each name, in list order.
    std::map<juce::String, std::vector<const CueMarker*>> byName;
    for (const auto& m : existing)
        byName[m.name].push_back (&m);

    std::vector<CueMarker> result;
    // When appending, the existing markers come first, without their cue audio.
    if (! replace)
        for (const auto& m : existing)
            result.push_back (withoutCue (m));

    std::map<juce::String, size_t> seen;

    for (const auto& section : sections)
    {
        auto marker = toMarker (section);
        // Zero-based count of earlier sections with this name.
        const auto occurrence = seen[section.name]++;

        if (const auto found = byName.find (section.name); found != byName.end())
        {
            const auto& namesakes = found->second;
            // A name only appears in the map with at least one marker, so `size() - 1` cannot
            // wrap.
            const auto* settings = namesakes[juce::jmin (occurrence, namesakes.size() - 1)];
            marker.showLink = settings->showLink;
            marker.countIn = settings->countIn;

            if (! replace)
            {
                // Checked only against the existing markers, not against sections appended earlier
                // in this loop.
                const bool alreadyThere = std::any_of (namesakes.begin(), namesakes.end(), [&] (const CueMarker* m)
                                                       { return std::abs (m->position - marker.position) < samePlaceSeconds; });
                if (alreadyThere)
                    continue;
            }
        }

        result.push_back (std::move (marker));
    }

    return result;
}

Import importInto (const std::vector<CueMarker>& existing, const juce::File& file, bool replace)
{
    const auto read = midisections::read (file);
    if (! read.ok())
        return { std::nullopt, refusal (read.error) };

    auto markers = merge (existing, read.sections, replace);
    const auto accent = statuscolours::accent;

    // In replace mode the count is the number of sections read, which equals the number of markers
    // returned.
    if (replace)
        return { std::move (markers), { "OK " + sectionCount (read.sections.size()) + " imported from " + file.getFileName(), accent } };

    // Appending keeps every existing marker, so this never goes below zero. With nothing new, no
    // markers are returned, yet the status line still uses the success colour.
    const auto added = markers.size() - existing.size();
    if (added == 0)
        return { std::nullopt, { "OK No new sections in " + file.getFileName(), accent } };

    return { std::move (markers), { "OK " + sectionCount (added) + " added from " + file.getFileName(), accent } };
}

} // namespace vexora::midisections
