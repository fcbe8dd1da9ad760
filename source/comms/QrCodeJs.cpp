#include "QrCodeJs.h"

#include <VexoraWebAssetData.h>

namespace vexora
{

// Hands out the qrcode.js script bytes and length compiled into VexoraWebAssetData.
const char* QrCodeJs::getData() noexcept
{
    return VexoraWebAssetData::qrcode_js;
}

size_t QrCodeJs::getSize() noexcept
{
    return (size_t) VexoraWebAssetData::qrcode_jsSize;
}

} // namespace vexora
