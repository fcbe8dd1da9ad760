#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace vexora
{

//==============================================================================
/** Time limits and the fallback port of a ProPresenterLink. The defaults are
    what the processor uses; tests make them short or point the fallback port
    at their own server. */
struct ProPresenterLinkOptions
{
    /** How long opening the TCP connection may take. */
    int connectTimeoutMs = 3000;
    /** How long the whole answer may take once the request is sent. A server
        that is still silent or has not closed the connection by then counts as
        not answering. */
    int readTimeoutMs = 4000;
    /** Port used when configure() gets one outside 1 to 65535. */
    int fallbackPort = 51442;
};

//==============================================================================
/**
    A small HTTP client for ProPresenter's network API, with a thread of its own.

    Callers hand it a slide number or a connection test and return at once; the
    link's thread performs the requests one at a time and records whether
    ProPresenter answered. At most one request waits: a new trigger replaces
    whatever is pending, a test is only taken when nothing is pending.

    The host, port and presentation path go into the request as given. A host,
    path or discovered presentation identifier containing whitespace or control
    characters is refused (nothing is sent and the link reads as not
    connected), so that configuration or an answer cannot add request lines or
    headers.
*/
class ProPresenterLink final : public juce::Thread
{
public:
    /** Starts the link's thread. */
    explicit ProPresenterLink (ProPresenterLinkOptions options = {});

    /** Stops the thread, waiting at most 500 ms; a request in flight is abandoned. */
    ~ProPresenterLink() override;

    //==============================================================================
    /** Sets where requests go. A port outside 1 to 65535 becomes the fallback
        port (51442 by default); the path is trimmed. An empty path means the
        presentation identifier is looked up for every trigger. Never blocks. */
    void configure (const juce::String& host, int port, const juce::String& path);

    /** Asks for slide slideIndex of the presentation to be triggered, replacing
        any request that is still waiting. A negative index sends nothing.
        Never blocks. */
    void triggerSlide (int slideIndex);

    /** Asks for a connection test, unless another request is already waiting.
        Never blocks. */
    void ping();

    /** Outcome of the last request the link performed: true when ProPresenter
        answered it with a 2xx status. Requests that send nothing because the
        host is empty or the slide is negative leave it unchanged; refused
        requests set it to false. Readable from any thread. */
    bool isConnected() const noexcept { return connected.load(); }

    /** Number of requests the link's thread has taken and finished, including
        those that sent nothing. Lets a caller see that the link is idle. */
    int getFinishedRequestCount() const noexcept { return finishedRequests.load(); }

    //==============================================================================
    /** Performs one GET request and returns the raw answer (status line,
        headers and body), at most a little over 8192 characters. Returns an
        empty string when the host, port or path is unusable, the connection
        fails, the answer does not complete within the read time-out, or the
        link is being stopped. Blocks the calling thread; the link calls it on
        its own thread. */
    juce::String httpGet (const juce::String& host, int port, const juce::String& path) const;

    //==============================================================================
    /** The exact bytes of a request for path on host:port. */
    static juce::String buildRequest (const juce::String& host, int port, const juce::String& path);

    /** The text after "uuid":" up to the next quote, or an empty string. */
    static juce::String extractPresentationId (const juce::String& answer);

    /** True when the answer's status line is HTTP/1.x with a 2xx status. */
    static bool isSuccessAnswer (const juce::String& answer);

    /** True when text is not empty and holds no whitespace or control
        character, so it can stand in a request line or header. */
    static bool isSafeRequestText (const juce::String& text);

private:
    //==============================================================================
    void run() override;
    void performTest (const juce::String& host, int port);
    void performTrigger (const juce::String& host, int port, const juce::String& path, int slideIndex);
    juce::String discoverPresentationId (const juce::String& host, int port);

    const ProPresenterLinkOptions options;

    juce::CriticalSection configLock;
    juce::String host; ///< guarded by configLock
    int port = 51442;  ///< guarded by configLock
    juce::String path; ///< guarded by configLock

    juce::CriticalSection requestLock;
    int requestedSlide = -1;     ///< guarded by requestLock
    bool requestPending = false; ///< guarded by requestLock
    bool requestIsTest = false;  ///< guarded by requestLock

    std::atomic<bool> connected { false };   ///< written by the link's thread
    std::atomic<int> finishedRequests { 0 }; ///< written by the link's thread
    juce::WaitableEvent wakeUp;              ///< auto-reset; signalled by callers

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProPresenterLink)
};

} // namespace vexora
