#pragma once

#include <juce_core/juce_core.h>

namespace vexora
{

//==============================================================================
/** One of the web client's constant files as the server sends it. */
struct WebAsset
{
    const char* data = nullptr;
    size_t size = 0;
    const char* contentType = "";
};

/** The web client's file for a route: "/manifest.json", "/icon.svg", "/sw.js"
    and "/qrcode.js" give those files; "/" and every other route give the page. */
WebAsset getWebAsset (const juce::String& route);

} // namespace vexora
