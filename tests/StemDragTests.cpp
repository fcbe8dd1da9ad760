#include "ProcessorFixture.h"
#include "TestHelpers.h"

#include "editor/PluginEditor.h"
#include "engine/StemRender.h"
#include "engine/display/Palette.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace vexora;
using namespace vexora::test;

namespace
{
/** A window on a prepared processor whose stem drags are recorded instead of
    handed to the system (a headless test has no screen to drag on). */
struct StemDragTest : public ::testing::Test
{
    juce::TemporaryFile folderName;
    juce::File folder;
    TempolisAudioProcessor processor { isolatedOptions() };
    std::unique_ptr<TempolisAudioProcessorEditor> editor;

    struct Drag
    {
        juce::StringArray files;
        juce::Component* source = nullptr;
        std::function<void()> onDropped;
    };
    std::vector<Drag> drags;
    bool dragStarts = true;

    void SetUp() override
    {
        folder = folderName.getFile();
        folder.createDirectory();
        processor.prepareToPlay (48000.0, 512);
        editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
        editor->stemDrag.folder = folder;
        editor->stemDrag.externalDrag = [this] (const juce::StringArray& files, juce::Component& source, std::function<void()> onDropped)
        {
            drags.push_back ({ files, &source, std::move (onDropped) });
            return dragStarts;
        };
    }

    void TearDown() override { folder.deleteRecursively(); }

    juce::MouseEvent mouse (bool dragged) const
    {
        auto& button = editor->dragToDawButton;
        const juce::Point<float> at (10.0f, 10.0f);
        const auto now = juce::Time::getCurrentTime();
        return { juce::Desktop::getInstance().getMainMouseSource(), dragged ? at.translated (30.0f, 0.0f) : at, juce::ModifierKeys::leftButtonModifier, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &button, &button, now, at, now, 1, dragged };
    }

    void drag() { editor->mouseDrag (mouse (true)); }
    void release() { editor->mouseUp (mouse (true)); }

    vexora::StatusLine status() const
    {
        return { editor->statusLabel.getText(), editor->statusLabel.findColour (juce::Label::textColourId).getARGB() };
    }
};
} // namespace

//==============================================================================
TEST_F (StemDragTest, DragRendersTheSongAndStartsOneSystemDragPerGesture)
{
    auto notReady = readyMarker ("Chorus", 6.0, 4800);
    notReady.cueReady = false;
    setMarkers (processor, { readyMarker ("Verse", 2.0, 4800), notReady });

    // A press that has not moved is a click, not a drag.
    editor->mouseDrag (mouse (false));
    EXPECT_TRUE (drags.empty());

    drag();
    ASSERT_EQ (drags.size(), 1u);
    const juce::File stem (drags[0].files[0]);
    EXPECT_TRUE (stem.existsAsFile());
    EXPECT_EQ (stem.getParentDirectory(), folder);
    EXPECT_TRUE (stem.getFileName().startsWith (StemRender::filePrefix));
    EXPECT_GT (stem.getSize(), 0);
    EXPECT_EQ (drags[0].source, &editor->dragToDawButton);
    EXPECT_EQ (editor->dragToDawButton.getButtonText(), "DRAG TO DAW");

    // Both markers are counted, ready or not; the drop is not reported yet.
    const auto bpm = processor.getSession().signals().hostBpm.load();
    EXPECT_EQ (status(), (StatusLine { TempolisAudioProcessor::stemReadyText (2, bpm), palette::blue }));

    // The rest of the gesture renders nothing more.
    drag();
    drag();
    EXPECT_EQ (drags.size(), 1u);

    drags[0].onDropped();
    EXPECT_EQ (status(), (StatusLine { juce::String::fromUTF8 (StemDrag::droppedText), palette::accent }));

    // The next gesture makes a new stem.
    release();
    drag();
    EXPECT_EQ (drags.size(), 2u);
}

TEST_F (StemDragTest, FailuresShowInRedAndStartNoDrag)
{
    struct Case
    {
        const char* what;
        std::vector<CueMarker> markers;
        bool dragStarts;
        const char* text;
        size_t drags;
    };

    auto unready = readyMarker ("Verse", 2.0, 4800);
    unready.cueReady = false;

    const std::vector<Case> cases = {
        { "no markers", {}, true, StemRender::noCuesText, 0 },
        { "no ready cue", { unready }, true, StemRender::failedText, 0 },
        { "the system refuses the drag", { readyMarker ("Verse", 2.0, 4800) }, false, StemDrag::noDragText, 1 },
    };

    for (const auto& c : cases)
    {
        drags.clear();
        dragStarts = c.dragStarts;
        setMarkers (processor, c.markers);

        drag();
        EXPECT_EQ (drags.size(), c.drags) << c.what;
        EXPECT_EQ (status(), (StatusLine { juce::String::fromUTF8 (c.text), palette::red })) << c.what;
        EXPECT_EQ (editor->dragToDawButton.getButtonText(), "DRAG TO DAW") << c.what;

        // A failed gesture does not block the next one.
        EXPECT_FALSE (editor->dragInProgress) << c.what;
    }
}

TEST_F (StemDragTest, DropAfterTheWindowClosedIsIgnored)
{
    setMarkers (processor, { readyMarker ("Verse", 2.0, 4800) });
    drag();
    ASSERT_EQ (drags.size(), 1u);

    auto onDropped = drags[0].onDropped;
    editor.reset();
    onDropped(); // would write to the closed window's status line
    SUCCEED();
}

//==============================================================================
namespace
{
/** X errors of a bare X server (no window manager) reported and survived, as a
    full application does it; without it the first window ends the test program. */
void surviveXErrors()
{
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);

    static void* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    if (x11 == nullptr)
        return;

    if (auto setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
        setHandler ([] (void*, void*)
                    { return 0; });
}

/** Sends pointer input through the X server, as a real mouse would. */
bool xdotool (const juce::StringArray& args)
{
    juce::ChildProcess p;
    juce::StringArray command { "xdotool" };
    command.addArray (args);
    return p.start (command) && p.waitForProcessToFinish (5000) && p.getExitCode() == 0;
}
} // namespace

TEST (StemDragOnScreen, RealMouseDragStartsTheSystemDragAndItsEndSetsTheStatus)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs an X display: ctest runs it under xvfb-run";
    surviveXErrors();

    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    folder.createDirectory();

    TempolisAudioProcessor processor { isolatedOptions() };
    processor.prepareToPlay (48000.0, 512);
    setMarkers (processor, { readyMarker ("Verse", 2.0, 4800) });

    auto editor = std::make_unique<TempolisAudioProcessorEditor> (processor);
    editor->stemDrag.folder = folder;
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    ASSERT_TRUE (pumpUntil ([&]
                            { return editor->getPeer() != nullptr && editor->isShowing() && editor->dragToDawButton.getScreenPosition().x > 0; }));
    pumpUntil ([]
               { return false; },
               300); // the window settles on the screen

    // Press on the button and move: the real system drag of the stem starts.
    const auto at = editor->dragToDawButton.getScreenBounds().getCentre();
    ASSERT_TRUE (xdotool ({ "mousemove", juce::String (at.x), juce::String (at.y), "mousedown", "1" }));
    pumpUntil ([]
               { return false; },
               200);
    ASSERT_TRUE (xdotool ({ "mousemove", juce::String (at.x + 40), juce::String (at.y + 10) }));

    const auto ready = TempolisAudioProcessor::stemReadyText (1, processor.getSession().signals().hostBpm.load());
    ASSERT_TRUE (pumpUntil ([&]
                            { return editor->statusLabel.getText() == ready; }))
        << editor->statusLabel.getText();
    const auto stems = folder.findChildFiles (juce::File::findFiles, false, "Vexora_CueStem_*.wav");
    ASSERT_EQ (stems.size(), 1);
    EXPECT_TRUE (editor->dragInProgress);

    // Letting go ends the drag (nothing here accepts the drop): the status follows.
    ASSERT_TRUE (xdotool ({ "mouseup", "1" }));
    EXPECT_TRUE (pumpUntil ([&]
                            { return editor->statusLabel.getText() == juce::String::fromUTF8 (StemDrag::droppedText); }))
        << editor->statusLabel.getText();

    editor.reset();
    folder.deleteRecursively();
}
