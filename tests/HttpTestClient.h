#pragma once

#include <juce_core/juce_core.h>

#include <string>

#include <sys/socket.h>

namespace vexora::test
{

/** A raw TCP client on loopback that sends exact bytes and reads the answer
    until the server closes the connection. */
class RawHttpClient
{
public:
    bool connect (int port) { return socket.connect ("127.0.0.1", port, 2000); }

    /** Sends every byte; false once the server has gone. Never raises SIGPIPE. */
    bool send (const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const auto n = ::send (socket.getRawSocketHandle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += (size_t) n;
        }
        return true;
    }

    /** Reads until the server closes (or the time-out passes). */
    std::string readToEnd (int timeoutMs = 5000)
    {
        std::string out;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        char chunk[4096];

        while ((int) (deadline - juce::Time::getMillisecondCounter()) > 0)
        {
            const auto ready = socket.waitUntilReady (true, 20);
            if (ready < 0)
                break;
            if (ready == 0)
                continue;

            const auto n = socket.read (chunk, (int) sizeof (chunk), false);
            if (n <= 0)
            {
                closedByServer = true;
                break;
            }
            out.append (chunk, (size_t) n);
        }

        return out;
    }

    /** Closes with a reset instead of an orderly shutdown. */
    void reset()
    {
        const linger l { 1, 0 };
        setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof (l));
        socket.close();
    }

    juce::StreamingSocket socket;
    bool closedByServer = false;
};

/** A response split into its parts. */
struct HttpAnswer
{
    explicit HttpAnswer (const std::string& raw)
    {
        const auto blank = raw.find ("\r\n\r\n");
        if (blank == std::string::npos)
        {
            head = raw;
            return;
        }
        head = raw.substr (0, blank + 4);
        body = raw.substr (blank + 4);
    }

    std::string statusLine() const { return head.substr (0, head.find ("\r\n")); }

    /** The value of a header ("" when absent). */
    std::string header (const std::string& name) const
    {
        const auto key = "\r\n" + name + ": ";
        const auto at = head.find (key);
        if (at == std::string::npos)
            return {};
        const auto start = at + key.size();
        return head.substr (start, head.find ("\r\n", start) - start);
    }

    std::string head, body;
};

/** Sends one request as raw bytes and returns the whole answer. */
inline std::string sendRequest (int port, const std::string& request)
{
    RawHttpClient client;
    if (! client.connect (port))
        return {};
    client.send (request);
    return client.readToEnd();
}

} // namespace vexora::test
