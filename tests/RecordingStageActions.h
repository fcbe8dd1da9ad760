#pragma once

#include "showcontrol/StageCommands.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace vexora::test
{

//==============================================================================
/** Actions that record what they were asked, over a three-song show whose
    active song has three sections. Any thread. */
class RecordingActions : public StageActions
{
public:
    bool isSlave() const override { return slave.load(); }

    LiveState liveState() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return live;
    }

    StageView view() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        StageView v;
        v.songs = { "Intro", "Hold On", "Encore" };
        v.activeSong = activeSong;
        v.sections = { { "Verse", 0.0 }, { "Chorus", 8.0 }, { "Bridge", 16.0 } };
        v.live = live;
        v.transportControl = transport;
        return v;
    }

    // The call is recorded and the active song is changed under the same lock, so a view() taken
    // afterwards shows the new song.
    bool selectSong (int index) override
    {
        return record ("song " + juce::String (index), [&]
                       { activeSong = index; });
    }
    bool goMarker (int index) override { return record ("go " + juce::String (index)); }
    void setMuted (bool muted) override { record (muted ? "mute 1" : "mute 0"); }
    // Values outside 1 to 8 are refused before record runs, so they leave no trace in calls().
    bool setLeadBeats (int beats) override { return beats >= 1 && beats <= 8 && record ("lead " + juce::String (beats)); }
    // Gains outside 0 to 1 are refused unrecorded; accepted ones are written with two decimals,
    // such as "volume 0.50".
    bool setVolume (float gain) override { return gain >= 0.0f && gain <= 1.0f && record ("volume " + juce::String (gain, 2)); }
    bool hasTransportControl() const override { return transport; }
    bool transportPlay() override { return record ("play"); }
    bool transportStop() override { return record ("stop"); }
    bool transportLocate (int index) override { return record ("locate " + juce::String (index)); }

    juce::StringArray calls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return done;
    }

    void setLive (const LiveState& s)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        live = s;
    }

    std::atomic<bool> slave { false };
    bool transport = true;

private:
    // Always returns true, so a command's result depends only on the range checks in front of it.
    bool record (const juce::String& call, const std::function<void()>& also = {})
    {
        const std::lock_guard<std::mutex> lock (mutex);
        done.add (call);
        if (also)
            also();
        return true;
    }

    // Mutable so the const readers can lock it too.
    mutable std::mutex mutex;
    juce::StringArray done;
    LiveState live;
    // Starts on the second of the three songs.
    int activeSong = 1;
};

} // namespace vexora::test
