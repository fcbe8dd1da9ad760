/*
 * Checks that the web assets built into the program match the files in the source tree and the npm
 * qrcode-generator package byte for byte, and that each asset carries its content type. Paths are
 * resolved against VEXORA_REPO_DIR, and any route with no file of its own gets index.html.
 */
#include "comms/QrCodeJs.h"
#include "comms/WebAssets.h"

#include <gtest/gtest.h>

using namespace vexora;

namespace
{
juce::File repoFile (const char* relativePath)
{
    return juce::File (VEXORA_REPO_DIR).getChildFile (relativePath);
}

std::string fileBytes (const juce::File& f)
{
    juce::MemoryBlock block;
    // A failed load is recorded but still returns an empty string; the ASSERT_FALSE in the caller
    // then stops that case.
    EXPECT_TRUE (f.loadFileAsData (block)) << f.getFullPathName();
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}
} // namespace

// The program serves the files as they are in the source tree (and the QR code
// library as the npm package publishes it), with their content types.
TEST (WebAssets, RoutesServeTheFilesByteForByte)
{
    struct Case
    {
        const char* route;
        const char* file;
        const char* contentType;
    };

    const Case cases[] = {
        { "/", "source/comms/assets/index.html", "text/html; charset=utf-8" },
        { "/any/other/route", "source/comms/assets/index.html", "text/html; charset=utf-8" },
        { "/manifest.json", "source/comms/assets/manifest.json", "application/manifest+json; charset=utf-8" },
        { "/icon.svg", "source/comms/assets/icon.svg", "image/svg+xml; charset=utf-8" },
        { "/sw.js", "source/comms/assets/sw.js", "application/javascript; charset=utf-8" },
        { "/qrcode.js", "node_modules/qrcode-generator/dist/qrcode.js", "application/javascript; charset=utf-8" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.route);
        const auto asset = getWebAsset (c.route);
        const auto expected = fileBytes (repoFile (c.file));
        ASSERT_FALSE (expected.empty());
        // Compared as std::string with an explicit size, so embedded zero bytes are compared too.
        EXPECT_TRUE (std::string (asset.data, asset.size) == expected)
            << "the built-in " << c.route << " (" << asset.size << " bytes) differs from " << c.file << " ("
            << expected.size() << " bytes)";
        EXPECT_STREQ (asset.contentType, c.contentType);
    }
}

TEST (WebAssets, QrCodeJsIsTheNpmLibrary)
{
    const auto expected = fileBytes (repoFile ("node_modules/qrcode-generator/dist/qrcode.js"));
    EXPECT_TRUE (std::string (QrCodeJs::getData(), QrCodeJs::getSize()) == expected)
        << QrCodeJs::getSize() << " bytes built in, " << expected.size() << " in the npm package";
    // Confirms that the package file really holds the library, so two matching empty or wrong
    // files cannot pass.
    EXPECT_NE (expected.find ("var qrcode = function()"), std::string::npos);
}
