#include "WebAssets.h"

#include "QrCodeJs.h"

#include <VexoraWebAssetData.h>

namespace vexora
{

namespace
{
struct Route
{
    const char* path;
    const char* data;
    size_t size;
    const char* contentType;
};

const Route& pageRoute()
{
    static const Route page { "/",
                              VexoraWebAssetData::index_html,
                              (size_t) VexoraWebAssetData::index_htmlSize,
                              "text/html; charset=utf-8" };
    return page;
}

const Route* findRoute (const juce::String& path)
{
    static const Route routes[] = {
        { "/manifest.json",
          VexoraWebAssetData::manifest_json,
          (size_t) VexoraWebAssetData::manifest_jsonSize,
          "application/manifest+json; charset=utf-8" },
        { "/icon.svg", VexoraWebAssetData::icon_svg, (size_t) VexoraWebAssetData::icon_svgSize, "image/svg+xml; charset=utf-8" },
        { "/sw.js", VexoraWebAssetData::sw_js, (size_t) VexoraWebAssetData::sw_jsSize, "application/javascript; charset=utf-8" },
        { "/qrcode.js", QrCodeJs::getData(), QrCodeJs::getSize(), "application/javascript; charset=utf-8" },
    };

    for (const auto& r : routes)
        if (path == r.path)
            return &r;

    return nullptr;
}
} // namespace

WebAsset getWebAsset (const juce::String& path)
{
    const auto* r = findRoute (path);
    if (r == nullptr)
        r = &pageRoute();

    return { r->data, r->size, r->contentType };
}

} // namespace vexora
