// Linked into JUCE's LV2 manifest helper in ASan builds. The helper loads the
// freshly built plug-in and creates it once; at exit LeakSanitizer then sees
// the leak inside JUCE's ALSA MIDI code that tests/lsan.supp names, and would
// fail the build. The helper reads the same suppressions as the tests.

extern "C" const char* __lsan_default_options()
{
    return "suppressions=" VEXORA_LSAN_SUPPRESSIONS;
}
