/*
 * Serves the web client's constant files from static tables. getWebAsset looks the path up among
 * four fixed routes and falls back to the page for anything else, including "/". The data points
 * to constant arrays that live for the whole program, so callers may keep the pointers.
 */
#include "WebAssets.h"

namespace vexora
{

namespace
{
// Stand-ins until the comms web client is built in: a page that says what it
// is, and minimal valid files for the other routes.
constexpr char pageText[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>Vexora Comms</title></head>\n"
    "<body style=\"background:#0a0a0d;color:#e8e8e8;font-family:sans-serif\">"
    "<h1>Vexora Comms</h1><p>The comms client is not installed in this build.</p></body></html>\n";

constexpr char manifestText[] =
    "{\"name\":\"Vexora Comms\",\"short_name\":\"Comms\",\"start_url\":\"/\",\"scope\":\"/\","
    "\"display\":\"standalone\",\"icons\":[{\"src\":\"/icon.svg\",\"sizes\":\"any\",\"type\":\"image/svg+xml\"}]}";

constexpr char iconText[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 512 512\">"
    "<rect width=\"512\" height=\"512\" fill=\"#00ff88\"/></svg>";

constexpr char serviceWorkerText[] = "// The comms client's service worker is not installed in this build.\n";

constexpr char qrCodeText[] = "// The QR code library is not installed in this build.\n";

// One served file: its path, a pointer to constant bytes, its length without the terminator, and
// its content type.
struct Route
{
    const char* path;
    const char* data;
    size_t size;
    const char* contentType;
};

// Takes the length from the array type: "ab" has n of 3 and gives size 2, because the terminating
// null is dropped.
template <size_t n>
constexpr Route route (const char* path, const char (&text)[n], const char* contentType)
{
    return { path, text, n - 1, contentType };
}

// Paths are compared whole and case-sensitively, so "/Icon.svg" or "/sw.js?v=2" get the page.
const Route routes[] = {
    route ("/manifest.json", manifestText, "application/manifest+json; charset=utf-8"),
    route ("/icon.svg", iconText, "image/svg+xml; charset=utf-8"),
    route ("/sw.js", serviceWorkerText, "application/javascript; charset=utf-8"),
    route ("/qrcode.js", qrCodeText, "application/javascript; charset=utf-8"),
};

const Route pageRoute = route ("/", pageText, "text/html; charset=utf-8");
} // namespace

WebAsset getWebAsset (const juce::String& path)
{
    for (const auto& r : routes)
        if (path == r.path)
            return { r.data, r.size, r.contentType };

    // Any path not listed falls through to the page.
    return { pageRoute.data, pageRoute.size, pageRoute.contentType };
}

} // namespace vexora
