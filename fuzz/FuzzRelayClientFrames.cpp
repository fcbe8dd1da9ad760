// What a slave sends the relay after its handshake: every byte is dropped and
// only pongs and a close are noticed, however the stream is cut into pieces.

#include "FuzzHarness.h"

#include "sync/WebSocket.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora::websocket;

    if (size == 0)
        return 0;

    // The first byte picks the size of the pieces; the rest is the stream.
    const size_t piece = (size_t) data[0] + 1;
    const auto* stream = data + 1;
    const auto length = size - 1;

    ClientFrameScanner whole, cut;
    const auto all = whole.scan (stream, length);

    int pongs = 0;
    bool close = false;
    for (size_t at = 0; at < length; at += piece)
    {
        const auto seen = cut.scan (stream + at, std::min (piece, length - at));
        pongs += seen.pongs;
        close = close || seen.close;
    }

    // Every frame takes two bytes at least, and the pieces see what the whole does.
    if (all.pongs != pongs || all.close != close || (size_t) all.pongs * 2 > length)
        __builtin_trap();

    return 0;
}
