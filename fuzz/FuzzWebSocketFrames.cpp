// The sync client's frame reader on whatever a master or relay sends after
// the handshake: frame after frame until the stream ends.

#include "FuzzHarness.h"

#include "sync/WebSocket.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora::websocket;

    size_t position = 0;
    const ReadExactly reader = [&] (void* destination, size_t numBytes)
    {
        if (size - position < numBytes)
        {
            position = size;
            return false;
        }

        std::memcpy (destination, data + position, numBytes);
        position += numBytes;
        return true;
    };

    for (int frames = 0; frames <= (int) size; ++frames)
    {
        const auto frame = readFrame (reader);

        if (frame.kind == Frame::Kind::end)
            return 0;

        if (frame.kind == Frame::Kind::text
            && (frame.text.getNumBytesAsUTF8() > 3 * maxDeliveredPayload || ! vexora::fuzz::isWellFormed (frame.text)))
            __builtin_trap();
    }

    __builtin_trap(); // every frame takes at least two bytes: the reader cannot go on longer
}
