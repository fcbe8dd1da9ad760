// A phone's request to the crew server, arriving in pieces: after each piece
// the server decides whether the request is complete (the head's blank line
// and Content-Length bytes of body), then answers what arrived and routes it
// into the chat model.

#include "FuzzHarness.h"

#include "comms/CueHttpServer.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static vexora::CommsModel model;
    static vexora::CueHttpServer server (
        model,
        []
        { return vexora::LiveState {}; },
        0);

    if (size == 0)
        return 0;

    // The first byte sets the size of the pieces in which the bytes arrive.
    const size_t piece = 1 + data[0];
    const auto* bytes = reinterpret_cast<const char*> (data + 1);
    const auto total = size - 1;

    size_t arrived = 0;
    while (arrived < total)
    {
        arrived = std::min (total, arrived + piece);
        if (vexora::CueHttpServer::isRequestComplete (bytes, arrived))
            break;
        if (arrived > (size_t) vexora::CueHttpServer::maxRequestBytes)
            break;
    }

    const auto request = vexora::textFromUtf8 (bytes, arrived); // as the server takes it
    const auto answer = server.respond (request);

    // Every answer is a whole HTTP/1.0 response.
    if (answer.getSize() < 12 || std::memcmp (answer.getData(), "HTTP/1.0 ", 9) != 0)
        __builtin_trap();

    return 0;
}
