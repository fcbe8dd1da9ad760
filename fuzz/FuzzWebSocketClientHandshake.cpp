// The sync client's side of the opening handshake: it sends its request, then
// reads whatever the server answers up to the blank line, a size limit or the
// end of the stream, and decides whether the connection was upgraded.

#include "FuzzHarness.h"

#include "sync/WebSocket.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora;

    static juce::Random random (42);
    fuzz::LoopbackConnection connection (fuzz::LoopbackConnection::EndUnderTest::connecting, data, size);

    websocket::ClientHandshakeTimeouts timeouts;
    timeouts.maxAttempts = 100000; // every byte is already there: attempts never run out first

    websocket::performClientHandshake (connection.socket(), "master.local", "/relay", timeouts, nullptr, random);
    return 0;
}
