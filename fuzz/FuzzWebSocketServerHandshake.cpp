// The relay's side of the opening handshake: whatever a connecting peer sends
// is read as the request (up to its blank line, a size limit or the end of the
// stream), its key is taken and the 101 answer is built from it.

#include "FuzzHarness.h"

#include "sync/LocalRelay.h"
#include "sync/WebSocket.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora;

    fuzz::LoopbackConnection connection (fuzz::LoopbackConnection::EndUnderTest::accepting, data, size);

    const auto request = websocket::readServerRequest (connection.socket(), {}, nullptr);
    if (! request.has_value())
        return 0;

    if (request->getNumBytesAsUTF8() > 3 * (size_t) websocket::maxHandshakeChars + 8 || ! fuzz::isWellFormed (*request))
        __builtin_trap();

    const auto key = websocket::findClientKey (*request);
    const auto response = websocket::buildServerResponse (LocalRelay::computeAcceptValue (key));

    // The key cannot add lines to the answer: four header lines and the blank line.
    if (response.indexOf ("\r\n\r\n") != response.length() - 4 || juce::StringArray::fromLines (response).size() != 6)
        __builtin_trap();

    return 0;
}
