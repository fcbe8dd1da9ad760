#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace vexora
{

/** The SHA-1 digest of a byte string (the WebSocket handshake's accept value only). */
std::array<juce::uint8, 20> sha1Digest (const void* data, size_t size);

} // namespace vexora
