#pragma once

#include <cstddef>

namespace vexora
{

//==============================================================================
/**
    The QR code library phones load from /qrcode.js: the qrcode-generator
    package's browser script, built into the program byte for byte.
*/
struct QrCodeJs
{
    /** The script's bytes (UTF-8). */
    static const char* getData() noexcept;

    /** The script's length in bytes. */
    static size_t getSize() noexcept;
};

} // namespace vexora
