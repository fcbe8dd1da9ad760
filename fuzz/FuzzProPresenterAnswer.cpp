// What a ProPresenter (or anything answering on its port) sends back: the
// status line decides whether the link counts as connected, and the
// presentation identifier found in it goes into the next request's line.

#include "FuzzHarness.h"

#include "showcontrol/ProPresenterLink.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using vexora::ProPresenterLink;

    // As the link reads it off the socket.
    const auto answer = vexora::fuzz::textOf (data, size);

    ProPresenterLink::isSuccessAnswer (answer);

    const auto id = ProPresenterLink::extractPresentationId (answer);
    if (! ProPresenterLink::isSafeRequestText (id))
        return 0;

    const auto request = ProPresenterLink::buildRequest ("10.0.0.5", 51442, "/v1/presentation/" + id + "/trigger/3");

    // An identifier the link accepts cannot add a line to the request.
    int lineBreaks = 0;
    for (const auto* c = request.toRawUTF8(); *c != 0; ++c)
        if (*c == '\r' || *c == '\n')
            ++lineBreaks;

    if (lineBreaks != 8 || ! request.endsWith ("\r\n\r\n"))
        __builtin_trap();

    return 0;
}
