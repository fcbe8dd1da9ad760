#pragma once

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vexora::test
{

#ifdef VEXORA_TEST_PEERS_DIR
/** Folder of the peer scripts (Node and Python programs the tests drive). */
inline juce::File peersDir()
{
    return juce::File (VEXORA_TEST_PEERS_DIR);
}
#endif

/** The Python that has Debian's modules (python3-websockets). */
inline std::string debianPython()
{
    return "/usr/bin/python3";
}

//==============================================================================
/**
    A peer program run as a child process. The test talks to it by lines: it
    reads the child's standard output with a deadline and writes to its
    standard input. The child is killed when this object goes away; closing its
    input also tells well-behaved peers to quit.
*/
class PeerProcess
{
public:
    explicit PeerProcess (const std::vector<std::string>& args)
    {
        int out[2] = { -1, -1 };
        int in[2] = { -1, -1 };
        if (::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (in, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, in[0], STDIN_FILENO);

        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        if (posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
        ::close (out[1]);
        ::close (in[0]);
        outFd = out[0];
        inFd = in[1];
    }

    ~PeerProcess()
    {
        kill();
        if (outFd >= 0)
            ::close (outFd);
    }

    bool started() const noexcept { return pid > 0; }

    /** The next line the peer printed, without its newline, or nothing when
        none arrived before the deadline or the peer closed its output. */
    std::optional<std::string> readLine (int timeoutMs = 5000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            const auto newline = buffer.find ('\n');
            if (newline != std::string::npos)
            {
                auto line = buffer.substr (0, newline);
                buffer.erase (0, newline + 1);
                return line;
            }

            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
            if (outFd < 0 || remaining <= 0)
                return std::nullopt;

            pollfd pfd { outFd, POLLIN, 0 };
            const auto ready = ::poll (&pfd, 1, remaining);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;

            char chunk[65536];
            const auto n = ::read (outFd, chunk, sizeof (chunk));
            if (n <= 0)
                return std::nullopt;

            buffer.append (chunk, (size_t) n);
        }
    }

    /** Reads lines until one equals the expected text; false at the deadline. */
    bool waitForLine (const std::string& expected, int timeoutMs = 5000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            const auto remaining = (int) (deadline - juce::Time::getMillisecondCounter());
            if (remaining <= 0)
                return false;

            const auto line = readLine (remaining);
            if (! line.has_value())
                return false;
            if (*line == expected)
                return true;
        }
    }

    void writeLine (const std::string& line)
    {
        const auto text = line + "\n";
        if (inFd >= 0)
            [[maybe_unused]]
            const auto written = ::write (inFd, text.data(), text.size());
    }

    /** Kills the peer at once (as a crash or pulled cable would) and reaps it. */
    void kill()
    {
        if (inFd >= 0)
        {
            ::close (inFd);
            inFd = -1;
        }

        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            int status = 0;
            ::waitpid (pid, &status, 0);
            pid = -1;
        }
    }

private:
    pid_t pid = -1;
    int outFd = -1;
    int inFd = -1;
    std::string buffer;

    JUCE_DECLARE_NON_COPYABLE (PeerProcess)
};

} // namespace vexora::test
