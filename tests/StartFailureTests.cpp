/*
 * Tests how start failures are found, kept and shown: servers whose port is taken stay off and
 * describe why, and the processor still loads its show and runs audio. StartFailureWatch turns
 * successive failure lists into status lines only when something changed. StartFailureLog writes
 * each failure to standard error once for the life of the program. The editor and the processor's
 * timer are checked end to end, with standard error redirected into a file for the last test.
 */
#include "ProcessorFixture.h"
#include "TestHelpers.h"
#include "comms/CommsModel.h"
#include "comms/CueHttpServer.h"
#include "editor/PluginEditor.h"
#include "engine/display/StartFailures.h"
#include "sync/LocalRelay.h"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace vexora;

namespace
{
/** Holds a TCP port on all addresses for the life of the test, as another
    program would. */
struct TakenPort
{
    // Listening on port 0 makes the system pick a free port, which this socket then holds, so
    // binding it elsewhere must fail.
    TakenPort() { EXPECT_TRUE (socket.createListener (0)); }
    int port() const { return socket.getBoundPort(); }
    juce::StreamingSocket socket;
};
} // namespace

//==============================================================================
TEST (StartFailures, ATakenPortLeavesTheUnitOffAndSaysWhich)
{
    // Two separate ports, so each failure text can be matched to the right unit.
    TakenPort crew, relayPort;
    CommsModel model;

    CueHttpServer server (model, {}, crew.port());
    LocalRelay relay (relayPort.port());

    // The failure text is empty until a start has actually been tried.
    EXPECT_EQ (server.getStartFailure(), "") << "not started yet";
    EXPECT_EQ (relay.getStartFailure(), "");

    server.startThread();
    relay.start();

    // Both units bind on their own threads, so the failure appears only some time after start.
    ASSERT_TRUE (test::waitUntil ([&]
                                  { return server.getStartFailure().isNotEmpty() && relay.getStartFailure().isNotEmpty(); }));
    EXPECT_EQ (server.getStartFailure(), "Crew app off: TCP port " + juce::String (crew.port()) + " is taken (another instance or program)");
    EXPECT_EQ (relay.getStartFailure(), "Slave relay off: TCP port " + juce::String (relayPort.port()) + " is taken (another instance or program)");
    // The two units report "no port" differently: the server gives -1, the relay 0.
    EXPECT_EQ (server.getBoundPort(), -1);
    EXPECT_EQ (relay.getListeningPort(), 0);
}

TEST (StartFailures, FreePortsStartWithoutAFailureText)
{
    CommsModel model;
    CueHttpServer server (model, {}, 0);
    LocalRelay relay (0);
    server.startThread();
    relay.start();

    ASSERT_TRUE (test::waitUntil ([&]
                                  { return server.getBoundPort() > 0 && relay.getListeningPort() > 0; }));
    EXPECT_EQ (server.getStartFailure(), "");
    EXPECT_EQ (relay.getStartFailure(), "");
}

TEST (StartFailures, AnInstanceWithBothPortsTakenRunsTheRestAndKeepsItsShow)
{
    TakenPort crew, relayPort;

    auto options = test::isolatedOptions();
    options.httpPort = crew.port();
    options.relayPort = relayPort.port();
    options.bonjourLogFile = juce::File::createTempFile ("log");

    // first uses the same taken ports, so it fails to start both units too. The state it saves is
    // still taken as a normal show.
    TempolisAudioProcessor first (options);

    // A saved show with two songs goes in and comes back out unchanged.
    first.getSession().replaceSetlist (std::vector<Song> { Song { "Opener", {} }, Song { "Closer", {} } }, 1);
    juce::MemoryBlock saved;
    first.getStateInformation (saved);

    // A second processor on the same taken ports must restore the saved setlist and active song
    // despite both failures.
    TempolisAudioProcessor p (options);
    p.setStateInformation (saved.getData(), (int) saved.getSize());

    ASSERT_TRUE (test::pumpUntil ([&]
                                  { return p.getStartFailures().size() == 2 && first.getStartFailures().size() == 2; }));
    // Crew server failure is listed before relay failure.
    EXPECT_TRUE (p.getStartFailures()[0].startsWith ("Crew app off: TCP port " + juce::String (crew.port())));
    EXPECT_TRUE (p.getStartFailures()[1].startsWith ("Slave relay off: TCP port " + juce::String (relayPort.port())));

    const auto songs = p.getSession().getSongs();
    ASSERT_EQ (songs.size(), 2u);
    EXPECT_EQ (songs[1].name, "Closer");
    EXPECT_EQ (p.getSession().getActiveSongIndex(), 1);

    // The audio path and the show links still run.
    p.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_EQ (p.getComms().getMobileURL(), "") << "no crew app address while its server is off";

    options.bonjourLogFile.deleteFile();
}

//==============================================================================
TEST (StartFailures, TheStatusLineTellsEachChangeOnceAndWhenAllIsRunningAgain)
{
    // One watch is fed these lists in order, and update returns a status line only when the list
    // differs from the last one. It returns nullopt when the list repeats, so other messages are
    // not overwritten.
    struct Step
    {
        juce::StringArray failures;
        std::optional<StatusLine> told;
    };

    const Step steps[] = {
        { {}, std::nullopt }, // nothing to tell at start
        { { "Crew app off" }, StatusLine { "Crew app off", statuscolours::red } },
        { { "Crew app off" }, std::nullopt }, // already told: other messages stay
        { { "Crew app off", "vexora.local not published" }, StatusLine { "Crew app off\nvexora.local not published", statuscolours::red } },
        { {}, StatusLine { "Network services running again", statuscolours::accent } },
        { {}, std::nullopt },
        // More than two: the first on its own line, the others on the second.
        { { "Crew app off", "Slave relay off", "Name log unwritable" }, StatusLine { "Crew app off\nSlave relay off; Name log unwritable", statuscolours::red } },
    };

    // The watch keeps the previous list between calls, so the steps depend on running in this
    // order on one instance.
    display::StartFailureWatch watch;
    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (watch.update (steps[i].failures), steps[i].told);
    }

    // crewAddressText prefers the URL, then the failure text, then the "starting" placeholder when
    // both are empty.
    EXPECT_EQ (display::crewAddressText ("http://vexora.local:8765", ""), "http://vexora.local:8765");
    EXPECT_EQ (display::crewAddressText ("", "Crew app off: TCP port 8765 is taken"), "Crew app off: TCP port 8765 is taken");
    EXPECT_EQ (display::crewAddressText ("", ""), "http server starting...");
}

// Checks where each failure lands in the window: the status label shows both, the crew address
// label shows the crew failure, and the show link view shows the relay failure.
TEST (StartFailures, TheWindowShowsWhatCouldNotStart)
{
    TakenPort crew, relayPort;

    auto options = test::isolatedOptions();
    options.httpPort = crew.port();
    options.relayPort = relayPort.port();

    TempolisAudioProcessor p (options);
    TempolisAudioProcessorEditor editor (p);

    const auto crewFailure = "Crew app off: TCP port " + juce::String (crew.port()) + " is taken (another instance or program)";
    const auto relayFailure = "Slave relay off: TCP port " + juce::String (relayPort.port()) + " is taken (another instance or program)";

    // The relay failure can arrive after the crew one, so waiting for it ensures both are in the
    // label.
    ASSERT_TRUE (test::pumpUntil ([&]
                                  { return editor.statusLabel.getText().contains ("Slave relay off"); }))
        << editor.statusLabel.getText();
    EXPECT_EQ (editor.statusLabel.getText(), crewFailure + "\n" + relayFailure);
    EXPECT_EQ (editor.statusArea.mobileUrlLabel.getText(), crewFailure);

    // timerCallback is called directly so the newly shown view is filled in without waiting for
    // the editor's timer.
    editor.toggleShowLinkView();
    editor.timerCallback();
    EXPECT_EQ (editor.showLink.syncInfoLabel.getText(), relayFailure);
}

TEST (StartFailures, WhatTheProgramAroundTheProcessorCouldNotDoIsListedToo)
{
    // A unique temporary name is taken, then turned into a folder.
    const auto folder = juce::File::createTempFile ("settings");
    ASSERT_TRUE (folder.createDirectory());

    // Writable, also while the file or its folders do not exist yet.
    EXPECT_EQ (display::unsavedSettingsText (folder.getChildFile ("Vexora Tempolis.settings")), "");
    // Folders that do not exist yet still count as writable, giving no warning text.
    EXPECT_EQ (display::unsavedSettingsText (folder.getChildFile ("missing/deeper/Vexora Tempolis.settings")), "");
    folder.deleteRecursively();

    TempolisAudioProcessor p (test::isolatedOptions());
    const juce::String text = "Settings not saved: /home/crew/.config is read-only (the show saved before is kept)";
    // The same text added twice is kept only once.
    p.addStartFailure (text);
    p.addStartFailure (text);
    EXPECT_EQ (p.getStartFailures(), juce::StringArray (text));
}

//==============================================================================
TEST (StartFailures, EachFailureIsWrittenToStandardErrorOnce)
{
    // One log is fed these lists in order, and each step expects only the lines written during
    // that step. A failure is written the first time it appears and never again, even after it
    // disappears and comes back. Empty strings are not written.
    struct Step
    {
        juce::StringArray failures;
        juce::StringArray written;
    };

    const Step steps[] = {
        { {}, {} },
        { { "Crew app off" }, { "Crew app off" } },
        { { "Crew app off" }, {} }, // already written
        { { "Crew app off", "Slave relay off" }, { "Slave relay off" } },
        { {}, {} },
        { { "Crew app off" }, {} }, // gone and back: written once for the life of the program
        { { "", "Settings not saved" }, { "Settings not saved" } },
    };

    juce::StringArray lines;
    // The writer is injected, so lines are collected here instead of going to standard error.
    display::StartFailureLog log ([&] (const juce::String& line)
                                  { lines.add (line); });

    for (size_t i = 0; i < std::size (steps); ++i)
    {
        SCOPED_TRACE (i);
        // Cleared per step so written holds only what this step added.
        lines.clear();
        log.update (steps[i].failures);
        EXPECT_EQ (lines, steps[i].written);
    }
}

// Without an editor, the processor itself writes each start failure to standard error, prefixed
// with the program name and written once.
TEST (StartFailures, AProcessorWritesItsStartFailuresToStandardErrorWithoutAWindow)
{
    TakenPort crew;
    auto options = test::isolatedOptions();
    options.httpPort = crew.port();

    const auto crewLine = "Vexora Tempolis: Crew app off: TCP port " + juce::String (crew.port()) + " is taken (another instance or program)\n";
    const auto settingsLine = juce::String ("Vexora Tempolis: Settings not saved: /x is read-only\n");

    // Standard error into a file, read back while the processor runs.
    juce::TemporaryFile captured;
    // Flushed first so output buffered before the redirect does not end up in the file.
    std::fflush (stderr);
    // The original standard error is kept as a duplicate descriptor so it can be restored
    // afterwards.
    const auto savedStderr = ::dup (STDERR_FILENO);
    const auto file = ::open (captured.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (file, 0);
    ::dup2 (file, STDERR_FILENO);
    ::close (file);

    juce::String written;
    {
        // Scoped so the processor is destroyed, and all its writes done, before standard error is
        // restored.
        TempolisAudioProcessor p (options);
        p.addStartFailure ("Settings not saved: /x is read-only");
        p.addStartFailure ("Settings not saved: /x is read-only");

        // The taken port is found by the server's thread, then written by the
        // processor's timer; a few more looks write nothing again.
        test::pumpUntil ([&]
                         { return captured.getFile().loadFileAsString().contains (crewLine); });
        // Runs the message loop for three full failure-check periods (startFailureCheckEveryTicks
        // timer periods each), so a repeated write would show up as a second copy.
        constexpr int looks = 3;
        for (int i = 0; i < looks * TempolisAudioProcessor::startFailureCheckEveryTicks; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (TempolisAudioProcessor::requestTimerPeriodMs);
        written = captured.getFile().loadFileAsString();
    }

    // Flushed before restoring so buffered lines still go into the file.
    std::fflush (stderr);
    ::dup2 (savedStderr, STDERR_FILENO);
    ::close (savedStderr);

    for (const auto& line : { crewLine, settingsLine })
    {
        SCOPED_TRACE (line);
        EXPECT_TRUE (written.contains (line)) << written;
        // With contains already checked, equal first and last positions mean the line occurs
        // exactly once.
        EXPECT_EQ (written.indexOf (line), written.lastIndexOf (line)) << "once: " << written;
    }
}
