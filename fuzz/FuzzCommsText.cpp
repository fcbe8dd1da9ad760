// The crew server's text helpers on what phones send: a JSON body read field
// by field, query arguments, URL decoding, and JSON escaping of what is sent
// back. The input is a key or argument name, a zero byte, then the text.

#include "FuzzHarness.h"

#include "comms/CueHttpServer.h"

namespace
{
using vexora::CueHttpServer;

/** Texts that escape and read back unchanged: no control characters except
    tab, line feed and carriage return (the others are sent as \\u escapes,
    which the field reader keeps as typed). */
bool readsBackUnchanged (const juce::String& text)
{
    for (auto c : text)
        if (c < 32 && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto* zero = static_cast<const uint8_t*> (std::memchr (data, 0, size));
    const auto nameBytes = zero != nullptr ? (size_t) (zero - data) : 0;
    const auto name = vexora::fuzz::textOf (data, nameBytes);
    const auto text = zero != nullptr ? vexora::fuzz::textOf (zero + 1, size - nameBytes - 1) : vexora::fuzz::textOf (data, size);

    using vexora::fuzz::isWellFormed;

    // Whatever the bytes, every text these helpers hand on is well-formed UTF-8.
    const auto escaped = CueHttpServer::jsonEscape (text);

    for (const auto& out : { CueHttpServer::extractJsonField (text, name),
                             CueHttpServer::urlDecode (CueHttpServer::extractQueryArg (text, name)),
                             CueHttpServer::urlDecode (text),
                             escaped })
        if (! isWellFormed (out))
            __builtin_trap();

    for (auto c : escaped)
        if (c < 32)
            __builtin_trap(); // a control character would end the JSON string

    // What the server escaped into a document reads back as it was.
    if (readsBackUnchanged (text) && CueHttpServer::extractJsonField ("{\"k\":\"" + escaped + "\"}", "k") != text)
        __builtin_trap();

    return 0;
}
