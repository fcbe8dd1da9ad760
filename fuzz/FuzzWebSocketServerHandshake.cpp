// The relay's side of the opening handshake: whatever a connecting peer sends
// is read up to its blank line (or refused past the size limit), its key is
// taken and the 101 answer is built from it.

#include "FuzzHarness.h"

#include "sync/LocalRelay.h"
#include "sync/WebSocket.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace vexora;

    // As the relay gathers it: the request with its blank line, within the limit.
    const std::string_view bytes (reinterpret_cast<const char*> (data), std::min (size, (size_t) websocket::maxHandshakeChars + 4));
    const auto end = bytes.find ("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0;

    const auto response = LocalRelay::handshakeAnswer (bytes.data(), end + 4);
    if (response.isEmpty())
        return 0;

    // The key cannot add lines to the answer: four header lines and the blank line.
    if (! fuzz::isWellFormed (response) || response.indexOf ("\r\n\r\n") != response.length() - 4
        || juce::StringArray::fromLines (response).size() != 6)
        __builtin_trap();

    return 0;
}
