/*
 * Tests how the LAN address and the phone URLs are chosen, how a name log line is formatted, and
 * how BonjourPublisher behaves across its lifecycle. Most publisher tests follow one call order:
 * construct, onListening with an optional bound port, some onAddressCheck calls, then onStopped,
 * checking the URLs, isPublished and the log after each step. The helpers build ordered address
 * lists, split the CR LF log into lines, match those lines by regex, run commands under a time
 * limit, and set up temporary folders, environment variables and clean-up. One fixture points the
 * system bus at a path with no daemon. The lab fixture skips its tests unless the lab environment
 * variables are set, and runs avahi tools on host B through "ip netns exec" with that host's bus
 * address.
 */
#include "TestHelpers.h"
#include "comms/BonjourPublisher.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using vexora::BonjourPublisher;

namespace
{

//==============================================================================
juce::Array<juce::IPAddress> ipv4 (std::initializer_list<const char*> texts)
{
    // Keeps the given order, which the LAN address tests depend on because the first matching
    // entry wins.
    juce::Array<juce::IPAddress> result;

    for (auto* t : texts)
        result.add (juce::IPAddress (t));

    return result;
}

/** The log's lines without their CR LF; a last line without one is marked. */
juce::StringArray readLogLines (const juce::File& file)
{
    // Splitting stops when the text is empty, so an empty file gives no lines and a file ending in
    // CR LF gives no empty last entry. For example, "abc\r\nxyz" gives "abc" and "xyz <no CR LF>",
    // so an unterminated line fails isLogLine instead of passing unnoticed.
    auto text = file.loadFileAsString();
    juce::StringArray lines;

    while (text.isNotEmpty())
    {
        const auto end = text.indexOf ("\r\n");

        if (end < 0)
        {
            lines.add (text + " <no CR LF>");
            break;
        }

        lines.add (text.substring (0, end));
        // Skips the two characters of the CR LF just found.
        text = text.substring (end + 2);
    }

    return lines;
}

/** A log line as it must look, with any local time in the app's clock format. */
bool isLogLine (const juce::String& line, juce::String address, int recordError, int serviceError)
{
    const std::regex pattern (std::string (R"(\[([1-9]|[12][0-9]|3[01]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} )"
                                           R"(([1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9](am|pm)\] A-record vexora\.local\.)")
                              + "\xe2\x86\x92" + address.replace (".", "\\.").toStdString() + "  recErr=" + std::to_string (recordError)
                              + "  svcErr=" + std::to_string (serviceError));

    // regex_match must cover the whole line, so any text after the service code fails. Lines from
    // readLogLines have no CR LF, so the pattern ends without one.
    return std::regex_match (line.toStdString(), pattern);
}

/** Runs a command to its end and returns what it printed; a command that
    hangs is stopped after 30 s. */
juce::String runCommand (const juce::StringArray& command)
{
    // With the coreutils timeout command, the child gets a TERM signal after 30 s and a KILL
    // signal 5 s later if it is still running.
    juce::StringArray args { "timeout", "-k", "5", "30" };
    args.addArray (command);
    juce::ChildProcess process;

    // A command that cannot start yields "", which resolveFromPeer and browseFromPeer read as
    // "nothing found".
    if (! process.start (args, juce::ChildProcess::wantStdOut))
        return {};

    // Reads until the child's output closes, then waits for its exit. The 30 s wait matches the
    // limit given to timeout.
    auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (30000);
    return output;
}

/** True when the condition held at every look during the whole period: for
    checking that something stays as it is. */
bool holdsFor (const std::function<bool()>& condition, int periodMs)
{
    // The deadline is measured on JUCE's millisecond counter, so wall-clock changes during the
    // test do not shorten or stretch the period.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) periodMs;

    while (juce::Time::getMillisecondCounter() < end)
    {
        if (! condition())
            return false;

        juce::Thread::sleep (10);
    }

    // One last look after the deadline, so a change in the final 10 ms still fails the check. With
    // a period of 0 the loop is skipped and only this look happens.
    return condition();
}

/** Calls onAddressCheck at the server's pace, from a thread of its own, as the
    HTTP server does. */
struct AddressChecks : public juce::Thread
{
    // The publisher must outlive this object. The tests declare it first in an enclosing scope, so
    // the thread has stopped before the publisher goes.
    explicit AddressChecks (BonjourPublisher& p)
        : juce::Thread ("address checks")
        , publisher (p)
    {
        // Checks begin as soon as the object exists, and stop when it leaves scope, which is how a
        // test bounds the period of background checks.
        startThread();
    }

    ~AddressChecks() override
    {
        // Waits up to 10 s for run to return.
        stopThread (10000);
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            // stopThread wakes this wait, so the destructor does not sit out a whole interval. The
            // second threadShouldExit test then prevents one last check after that wake.
            wait (vexora::bonjour::addressCheckIntervalMs);

            if (! threadShouldExit())
                publisher.onAddressCheck();
        }
    }

    BonjourPublisher& publisher;
};

/** Runs a clean-up step when the scope ends, also after a failed assertion. */
struct AtExit
{
    explicit AtExit (std::function<void()> f)
        : onExit (std::move (f))
    {
    }
    // gtest's fatal assertions return from the test body, and returning still destroys locals, so
    // the clean-up also runs after an ASSERT fails.
    ~AtExit() { onExit(); }

    std::function<void()> onExit;
};

/** Sets an environment variable for one test. */
struct ScopedEnvironment
{
    ScopedEnvironment (const char* nameToSet, const juce::String& value)
        : name (nameToSet)
    {
        // The old value is copied into a std::string before setenv, because setenv may invalidate
        // the pointer getenv returned.
        if (auto* old = std::getenv (name))
            previous = std::string (old);

        ::setenv (name, value.toRawUTF8(), 1);
    }

    ~ScopedEnvironment()
    {
        // Puts the earlier value back, or removes the variable if it was unset, so later tests see
        // the environment as it was.
        if (previous.has_value())
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }

    // Only the pointer is kept, so the name must live as long as this object. The tests pass
    // string literals.
    const char* name;
    // Empty when the variable did not exist before the test.
    std::optional<std::string> previous;
};

struct TemporaryFolder
{
    TemporaryFolder()
    {
        // getNonexistentChildFile picks an unused name, so runs that overlap do not share a
        // folder. Everything inside is removed recursively at the end of the scope.
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("vexora-bonjour", "", false);
        folder.createDirectory();
    }

    ~TemporaryFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

//==============================================================================
TEST (LanAddressRule, TakesTheFirstPrivateLookingIPv4AddressInListedOrder)
{
    struct Case
    {
        std::initializer_list<const char*> addresses;
        const char* expected;
    };

    const Case cases[] = {
        { { "127.0.0.1", "192.168.1.20" }, "192.168.1.20" },
        { { "127.0.0.1", "10.0.0.5" }, "10.0.0.5" },
        { { "172.20.0.5" }, "172.20.0.5" },
        { { "172.1.2.3" }, "172.1.2.3" },
        { { "172.0.0.9" }, "" },
        { { "169.254.3.4" }, "" },
        { { "127.0.0.1" }, "" },
        { {}, "" },
        // the listed order decides, not the kind of range
        { { "127.0.0.1", "172.0.0.9", "169.254.3.4", "10.9.8.7", "192.168.0.7" }, "10.9.8.7" },
        { { "192.168.0.7", "10.9.8.7" }, "192.168.0.7" },
        // prefixes of the dotted text, not of the digits
        { { "110.0.0.1", "192.169.0.1", "100.64.0.1", "1.10.0.1" }, "" },
    };

    for (const auto& c : cases)
    {
        const auto addresses = ipv4 (c.addresses);
        // The joined input list names the failing case in the failure message.
        EXPECT_EQ (vexora::findLanAddress (addresses), juce::String (c.expected)) << juce::StringArray (c.addresses).joinIntoString (", ");
    }

    // An IPv6 entry placed before the private IPv4 address is passed over, not taken and not
    // stopping the search.
    auto withIPv6 = ipv4 ({ "127.0.0.1" });
    withIPv6.add (juce::IPAddress ("fe80::1"));
    withIPv6.add (juce::IPAddress ("10.1.1.1"));
    EXPECT_EQ (vexora::findLanAddress (withIPv6), "10.1.1.1");
}

TEST (MobileUrl, PrefersThePublishedNameThenTheLanAddressThenLoopback)
{
    struct Case
    {
        bool published;
        const char* lanAddress;
        int port;
        const char* expected;
    };

    const Case cases[] = {
        { true, "192.168.1.20", 8765, "http://vexora.local:8765" },
        { false, "192.168.1.20", 8765, "http://192.168.1.20:8765" },
        { false, "", 8765, "http://127.0.0.1:8765" },
        { true, "", 9000, "http://vexora.local:9000" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (vexora::mobileUrlFor (c.published, c.lanAddress, c.port), c.expected);
}

TEST (BonjourLogLine, ShowsLocalTimeOnTheTwelveHourClockAddressAndBothCodes)
{
    struct Case
    {
        int year, month, day, hours, minutes, seconds;
        const char* address;
        int recordError, serviceError;
        const char* expected;
    };

    // juce::Time months start at 0, so 11 is December and 0 is January. The cases cover hour 23 as
    // "11:37:59pm", hour 0 as "12:05:03am", noon as "12:00:00pm" and a single-digit hour as
    // "9:07:05am". Here the returned line still ends in CR LF.
    const Case cases[] = {
        { 2026, 11, 10, 23, 37, 59, "192.168.1.20", 0, 0, "[10 Dec 2026 11:37:59pm] A-record vexora.local.\xe2\x86\x92"
                                                          "192.168.1.20  recErr=0  svcErr=0\r\n" },
        { 2027, 0, 1, 0, 5, 3, "0.0.0.0", -65537, -65537, "[1 Jan 2027 12:05:03am] A-record vexora.local.\xe2\x86\x92"
                                                          "0.0.0.0  recErr=-65537  svcErr=-65537\r\n" },
        { 2026, 5, 30, 12, 0, 0, "10.0.0.5", -65548, 0, "[30 Jun 2026 12:00:00pm] A-record vexora.local.\xe2\x86\x92"
                                                        "10.0.0.5  recErr=-65548  svcErr=0\r\n" },
        { 2026, 2, 9, 9, 7, 5, "172.20.0.5", 0, -65537, "[9 Mar 2026 9:07:05am] A-record vexora.local.\xe2\x86\x92"
                                                        "172.20.0.5  recErr=0  svcErr=-65537\r\n" },
    };

    for (const auto& c : cases)
    {
        // The final true makes the fields local time, which is the time the log line shows.
        const juce::Time when (c.year, c.month, c.day, c.hours, c.minutes, c.seconds, 0, true);
        // The expected bytes are read as UTF-8, so the non-ASCII separator compares as the same
        // characters and not as Latin-1 bytes.
        EXPECT_EQ (vexora::bonjourLogLine (when, c.address, c.recordError, c.serviceError), juce::String (juce::CharPointer_UTF8 (c.expected)));
    }
}

//==============================================================================
/** No daemon reachable: the system bus points at nothing. */
class BonjourWithoutDaemon : public ::testing::Test
{
protected:
    // Declared before the members that use it, because members are initialised in declaration
    // order and noBus and log build paths inside the folder.
    TemporaryFolder temp;
    // The bus address names a socket that is never created, so every attempt to reach a daemon
    // fails. The environment is restored before the folder is deleted, because members are
    // destroyed in reverse order.
    ScopedEnvironment noBus { "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + temp.folder.getChildFile ("no-bus").getFullPathName() };
    juce::File log = temp.folder.getChildFile ("bonjour.log");
};

TEST_F (BonjourWithoutDaemon, NothingIsPublishedTheUrlFallsBackAndTheFailureIsLoggedOnce)
{
    struct Case
    {
        std::initializer_list<const char*> addresses;
        int boundPort; // 0: the listener took the configured port 8765
        const char* expectedUrl;
        const char* loggedAddress;
        const char* crewUrl; // what the share box hands phones: never loopback
    };

    const Case cases[] = {
        { { "127.0.0.1", "192.168.1.20" }, 0, "http://192.168.1.20:8765", "192.168.1.20", "http://192.168.1.20:8765" },
        { { "127.0.0.1" }, 0, "http://127.0.0.1:8765", "0.0.0.0", "" },
        { { "127.0.0.1", "10.1.2.3" }, 9123, "http://10.1.2.3:9123", "10.1.2.3", "http://10.1.2.3:9123" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expectedUrl);
        // Each case starts without a log, so the line count below covers only this case's
        // publisher.
        log.deleteFile();
        const auto addresses = ipv4 (c.addresses);
        // The lambda holds addresses by reference. It is valid because addresses is declared
        // before the publisher in the same block and so outlives it.
        BonjourPublisher publisher (8765, log, [&]
                                    { return addresses; });

        EXPECT_EQ (publisher.getMobileURL(), "") << "not listening yet";
        EXPECT_EQ (publisher.getCrewURL(), "") << "not listening yet";
        // Passing the bound port. Before this call, no URL is given out at all.
        publisher.onListening (c.boundPort);

        EXPECT_FALSE (publisher.isPublished());
        EXPECT_EQ (publisher.getPublishedAddress(), "");
        EXPECT_EQ (publisher.getMobileURL(), c.expectedUrl);
        EXPECT_EQ (publisher.getCrewURL(), c.crewUrl);
        EXPECT_EQ (publisher.getLanURL(), c.crewUrl);

        // retried at every check while a LAN address exists, but an unchanged
        // result is not written again
        for (int i = 0; i < 3; ++i)
            publisher.onAddressCheck();

        // Onlthe first attempt is written. Three retries with the same address and the same codes
        // add nothing, so exactly one line is expected.
        const auto lines = readLogLines (log);
        ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
        EXPECT_TRUE (isLogLine (lines[0], c.loggedAddress, -65537, -65537)) << lines[0];
        EXPECT_EQ (publisher.getMobileURL(), c.expectedUrl);

        // After the server stops, all three URLs are empty again. Phones must not be sent to a
        // listener that no longer exists.
        publisher.onStopped();
        EXPECT_EQ (publisher.getMobileURL(), "");
        EXPECT_EQ (publisher.getCrewURL(), "");
        EXPECT_EQ (publisher.getLanURL(), "");
    }
}

TEST_F (BonjourWithoutDaemon, ANewLanAddressIsTriedAndLoggedOnce)
{
    auto addresses = ipv4 ({ "127.0.0.1", "10.0.0.5" });
    // Captured by reference, so reassigning addresses below changes what the next check sees.
    BonjourPublisher publisher (8765, log, [&]
                                { return addresses; });
    publisher.onListening();

    addresses = ipv4 ({ "127.0.0.1", "192.168.0.7" });
    publisher.onAddressCheck();
    publisher.onAddressCheck();

    const auto lines = readLogLines (log);
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isLogLine (lines[0], "10.0.0.5", -65537, -65537)) << lines[0];
    EXPECT_TRUE (isLogLine (lines[1], "192.168.0.7", -65537, -65537)) << lines[1];
    EXPECT_EQ (publisher.getMobileURL(), "http://192.168.0.7:8765");
}

TEST_F (BonjourWithoutDaemon, TheLogIsNeverWrittenThroughSomethingPlantedAtItsPath)
{
    const auto victim = temp.folder.getChildFile ("victim.txt");
    const auto absent = temp.folder.getChildFile ("created-through-link.txt");

    struct Case
    {
        const char* name;
        std::function<bool()> plant;
        std::function<bool()> untouched;
    };

    // Each plant puts something at the log path: a symbolic link to a file with content, a link to
    // a file that does not exist, a FIFO, or a file owned by another uid. On POSIX, opening a FIFO
    // for writing waits for a reader, so that case also needs both calls below to return.
    const Case cases[] = {
        { "link to an existing file",
          [&]
          { return victim.replaceWithText ("keep") && victim.createSymbolicLink (log, true); },
          [&]
          { return victim.loadFileAsString() == "keep" && log.isSymbolicLink(); } },
        { "dangling link",
          [&]
          { return absent.createSymbolicLink (log, true); },
          [&]
          { return ! absent.exists() && log.isSymbolicLink(); } },
        { "FIFO without a reader",
          [&]
          { return ::mkfifo (log.getFullPathName().toRawUTF8(), 0600) == 0; },
          [&]
          {
              struct stat info = {};
              return ::stat (log.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode);
          } },
        { "file of another user",
          [&]
          { return log.replaceWithText ("theirs") && ::chown (log.getFullPathName().toRawUTF8(), 65534, 65534) == 0; },
          [&]
          { return log.loadFileAsString() == "theirs"; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The folder is emptied for each case, so a link or FIFO planted earlier does not stay at
        // the log path.
        temp.folder.deleteRecursively();
        temp.folder.createDirectory();

        // Skipped before plant, because chown to another uid fails for a non-root user and the
        // ASSERT would stop the whole test.
        if (std::string (c.name) == "file of another user" && ::geteuid() != 0)
            continue; // only root can give a file away

        ASSERT_TRUE (c.plant());

        BonjourPublisher publisher (8765, log, []
                                    { return ipv4 ({ "127.0.0.1" }); });
        // Only loopback is listed, yet the publisher still tries to write its log line, which is
        // what this case exercises.
        publisher.onListening();

        // A direct append must also refuse the planted path and report false.
        EXPECT_FALSE (vexora::appendToOwnLogFile (log, "direct write\r\n"));
        // Both the target and the planted object must be as they were: no content changed, no file
        // created through the link, the FIFO still a FIFO.
        EXPECT_TRUE (c.untouched());
    }
}

TEST_F (BonjourWithoutDaemon, TheLogIsCreatedWhenMissingAndAppendedTo)
{
    // The first call creates the missing file and the second appends. The CR LF endings are stored
    // unchanged.
    ASSERT_TRUE (vexora::appendToOwnLogFile (log, "one\r\n"));
    ASSERT_TRUE (vexora::appendToOwnLogFile (log, "two\r\n"));
    EXPECT_EQ (log.loadFileAsString(), "one\r\ntwo\r\n");
}

TEST_F (BonjourWithoutDaemon, ALogAnotherUserOwnsIsSkippedQuietlyAndLeftAsItWas)
{
    // A second user of the machine finds the first user's log at the path.
    ASSERT_TRUE (log.replaceWithText ("theirs"));
    // chown to a uid other than the tester's succeeds only as root, so other users skip the test.
    if (::chown (log.getFullPathName().toRawUTF8(), 65534, 65534) != 0)
        GTEST_SKIP() << "only root can give a file to another user";

    BonjourPublisher publisher (8765, log, []
                                { return ipv4 ({ "127.0.0.1", "192.168.1.20" }); });
    publisher.onListening();

    // Unlike a log that cannot be written, a log owned by another user adds no entry, so only the
    // failure to publish is listed.
    EXPECT_EQ (publisher.getStartFailures(), juce::StringArray { vexora::describePublishFailure (-65537, -65537) })
        << "only the name itself is a failure worth showing";
    EXPECT_EQ (log.loadFileAsString(), "theirs");
    EXPECT_TRUE (vexora::belongsToAnotherUser (log));
    // A missing file belongs to no one, so it does not count as another user's.
    EXPECT_FALSE (vexora::belongsToAnotherUser (temp.folder.getChildFile ("missing.log")));
}

TEST_F (BonjourWithoutDaemon, WhatCouldNotStartIsSaidInTheStatusTexts)
{
    const auto noDaemon = vexora::describePublishFailure (-65537, -65537);
    const auto blockedLog = temp.folder.getChildFile ("a-file");
    ASSERT_TRUE (blockedLog.replaceWithText ("not a folder"));

    struct Case
    {
        const char* name;
        std::initializer_list<const char*> addresses;
        juce::File logFile;
        juce::StringArray expected;
    };

    // The second case puts the log path inside a regular file, so it cannot be created. The third
    // uses the folder itself as the log. With only loopback there is nothing to publish, so only
    // the log failure is listed, not the no-daemon text.
    const Case cases[] = {
        { "no daemon, log written", { "127.0.0.1", "192.168.1.20" }, log, { noDaemon } },
        { "no daemon, log inside a file", { "192.168.1.20" }, blockedLog.getChildFile ("bonjour.log"), { noDaemon, "Name log " + blockedLog.getChildFile ("bonjour.log").getFullPathName() + " cannot be written" } },
        { "loopback only: nothing to publish, log a folder", { "127.0.0.1" }, temp.folder, { "Name log " + temp.folder.getFullPathName() + " cannot be written" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto addresses = ipv4 (c.addresses);
        BonjourPublisher publisher (8765, c.logFile, [&]
                                    { return addresses; });

        EXPECT_TRUE (publisher.getStartFailures().isEmpty()) << "nothing tried yet";
        publisher.onListening();
        EXPECT_EQ (publisher.getStartFailures(), c.expected);
        // The LAN URL is expected when the list has a second entry or its one entry is not
        // loopback. In these cases that always means 192.168.1.20.
        EXPECT_EQ (publisher.getMobileURL(), c.addresses.size() > 1 || std::string (*c.addresses.begin()) != "127.0.0.1" ? "http://192.168.1.20:8765" : "http://127.0.0.1:8765")
            << "the crew server still runs and says where";
    }

    // Every refusal has its own text; success has none.
    EXPECT_EQ (vexora::describePublishFailure (0, 0), "");
    // A non-zero code on either side gives a text, two different codes give different texts, and
    // the text for -65540 names the code.
    EXPECT_NE (vexora::describePublishFailure (0, -65548), "");
    EXPECT_NE (vexora::describePublishFailure (-65548, 0), noDaemon);
    EXPECT_TRUE (vexora::describePublishFailure (-65540, 0).contains ("-65540"));
}

//==============================================================================
/**
    Runs on host A of the Avahi lab (tests/mdns_lab.sh): its own avahi-daemon,
    LAN address 192.168.50.1 on the veth, and host B with its own daemon at the
    other end, reached with "ip netns exec".
*/
class AvahiLab : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body, so these tests pass untouched outside the lab.
        peerNamespace = juce::SystemStats::getEnvironmentVariable ("VEXORA_MDNS_PEER_NS", {});

        if (peerNamespace.isEmpty())
            GTEST_SKIP() << "runs inside the Avahi lab: tests/mdns_lab.sh";

        peerBus = juce::SystemStats::getEnvironmentVariable ("VEXORA_MDNS_PEER_BUS", {});
        peerDevice = juce::SystemStats::getEnvironmentVariable ("VEXORA_MDNS_PEER_DEV", {});
        lanDevice = juce::SystemStats::getEnvironmentVariable ("VEXORA_MDNS_LAN_DEV", {});
    }

    juce::StringArray onPeer (const juce::StringArray& command) const
    {
        // Runs the command in host B's network namespace with host B's bus address, so avahi tools
        // there talk to B's daemon and not to A's.
        juce::StringArray args { "ip", "netns", "exec", peerNamespace, "env", "DBUS_SYSTEM_BUS_ADDRESS=" + peerBus };
        args.addArray (command);
        return args;
    }

    /** What host B resolves vexora.local to, "" when nothing. */
    juce::String resolveFromPeer() const
    {
        const auto output = runCommand (onPeer ({ "avahi-resolve", "-4", "-n", "vexora.local" })).trim();
        return output.startsWith ("vexora.local\t") ? output.fromFirstOccurrenceOf ("\t", false, false).trim() : juce::String();
    }

    /** Host B's resolved HTTP services, one "name;host;address;port" per line. */
    juce::String browseFromPeer() const
    {
        juce::StringArray found;

        // -r resolves each service, -t exits after the current list, and -p prints fields split by
        // semicolons.
        for (const auto& line : juce::StringArray::fromLines (runCommand (onPeer ({ "avahi-browse", "-rtp", "_http._tcp" }))))
        {
            const auto f = juce::StringArray::fromTokens (line, ";", "");

            if (f.size() >= 9 && f[0] == "=" && f[2] == "IPv4")
                found.add (unescape (f[3]) + ";" + f[6] + ";" + f[7] + ";" + f[8]);
        }

        return found.joinIntoString ("\n");
    }

    /** avahi-browse -p writes special characters of names as a backslash and three decimal digits. */
    static juce::String unescape (const juce::String& name)
    {
        juce::String result;

        for (int i = 0; i < name.length(); ++i)
        {
            // An escape needs a backslash followed by three digits inside the string. For example,
            // "Vexora\032Comms" becomes "Vexora Comms". A backslash without them is copied as it
            // is.
            if (name[i] == '\\' && i + 3 < name.length() && name.substring (i + 1, i + 4).containsOnly ("0123456789"))
            {
                result += juce::String::charToString ((juce::juce_wchar) name.substring (i + 1, i + 4).getIntValue());
                // Together with the loop's ++i, this moves past the backslash and all three
                // digits.
                i += 3;
            }
            else
            {
                result += juce::String::charToString (name[i]);
            }
        }

        return result;
    }

    static void runHere (const juce::StringArray& command)
    {
        // The output and exit status are ignored. The tests check the outcome through the
        // publisher and resolveFromPeer.
        runCommand (command);
    }

    juce::String peerNamespace, peerBus, peerDevice, lanDevice;
    TemporaryFolder temp;
    // Declared after temp, so the folder exists when this path is built.
    juce::File log = temp.folder.getChildFile ("bonjour.log");
};

using BonjourWithAvahi = AvahiLab;
using BonjourDaemonGone = AvahiLab;

TEST_F (BonjourWithAvahi, NameAndServiceAreSeenFromAnotherHostUntilStopped)
{
    // No address function, so the machine's own addresses are read. In the lab that gives
    // 192.168.50.1.
    BonjourPublisher publisher (8765, log);
    publisher.onListening();

    EXPECT_TRUE (publisher.isPublished());
    EXPECT_EQ (publisher.getPublishedAddress(), "192.168.50.1");
    EXPECT_EQ (publisher.getMobileURL(), "http://vexora.local:8765");
    EXPECT_EQ (publisher.getCrewURL(), "http://vexora.local:8765");
    // With the name published, the phone and crew URLs use the name, and the LAN URL keeps the
    // numeric address.
    EXPECT_EQ (publisher.getLanURL(), "http://192.168.50.1:8765");

    auto lines = readLogLines (log);
    ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isLogLine (lines[0], "192.168.50.1", 0, 0)) << lines[0];

    // Up to 20 s, because host B sees the record only after mDNS traffic has crossed to its
    // daemon.
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "192.168.50.1"; },
                                          20000));
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return browseFromPeer().contains ("Vexora Comms;vexora.local;192.168.50.1;8765"); },
                                          20000))
        << browseFromPeer();

    publisher.onAddressCheck(); // nothing changed
    EXPECT_TRUE (publisher.isPublished());
    EXPECT_EQ (readLogLines (log).size(), 1);

    publisher.onStopped();
    EXPECT_FALSE (publisher.isPublished());
    EXPECT_EQ (publisher.getMobileURL(), "");
    // After onStopped, the service must also disappear from host B's browse list, not just from
    // the local state.
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return ! browseFromPeer().contains ("Vexora Comms"); },
                                          20000))
        << browseFromPeer();
}

TEST_F (BonjourWithAvahi, WithOnlyLoopbackTheServiceIsRegisteredButNotTheName)
{
    BonjourPublisher publisher (8765, log, []
                                { return ipv4 ({ "127.0.0.1" }); });
    publisher.onListening();

    EXPECT_FALSE (publisher.isPublished());
    EXPECT_EQ (publisher.getMobileURL(), "http://127.0.0.1:8765");

    const auto lines = readLogLines (log);
    ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
    // The service registers (svcErr 0), but there is no address to give the name, so recErr is
    // -65537 and the address is 0.0.0.0.
    EXPECT_TRUE (isLogLine (lines[0], "0.0.0.0", -65537, 0)) << lines[0];
}

TEST_F (BonjourWithAvahi, AnAddressChangeMovesTheNameAtTheNextCheck)
{
    // Host A starts out on 10.0.0.5 only; its usual address comes back afterwards.
    runHere ({ "ip", "addr", "add", "10.0.0.5/24", "dev", lanDevice });
    runHere ({ "ip", "addr", "del", "192.168.50.1/24", "dev", lanDevice });
    // Declared after the address changes. Deleting an address that is not present just fails
    // inside runHere, so the clean-up works whichever step the test reached.
    const AtExit restore ([this]
                          {
                              runHere ({ "ip", "addr", "add", "192.168.50.1/24", "dev", lanDevice });
                              for (auto* a : { "10.0.0.5/24", "192.168.0.7/24" })
                                  runHere ({ "ip", "addr", "del", a, "dev", lanDevice }); });

    BonjourPublisher publisher (8765, log);
    publisher.onListening();
    EXPECT_EQ (publisher.getPublishedAddress(), "10.0.0.5");
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "10.0.0.5"; },
                                          20000));

    // A second address listed after the first changes nothing.
    runHere ({ "ip", "addr", "add", "192.168.0.7/24", "dev", lanDevice });
    publisher.onAddressCheck();
    EXPECT_EQ (publisher.getPublishedAddress(), "10.0.0.5");
    EXPECT_EQ (readLogLines (log).size(), 1);

    // The machine's addresses are read at most once a second: the change is
    // seen at a check within that time.
    runHere ({ "ip", "addr", "del", "10.0.0.5/24", "dev", lanDevice });
    // onAddressCheck is called on each poll, because the new address is only noticed by a check
    // made after the addresses are read again.
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          {
                                              publisher.onAddressCheck();
                                              return publisher.getPublishedAddress() == "192.168.0.7"; },
                                          5000));

    EXPECT_TRUE (publisher.isPublished());
    EXPECT_EQ (publisher.getPublishedAddress(), "192.168.0.7");
    EXPECT_EQ (publisher.getMobileURL(), "http://vexora.local:8765");

    const auto lines = readLogLines (log);
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isLogLine (lines[0], "10.0.0.5", 0, 0)) << lines[0];
    // One line per address actually published, both with both codes 0.
    EXPECT_TRUE (isLogLine (lines[1], "192.168.0.7", 0, 0)) << lines[1];

    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "192.168.0.7"; },
                                          20000));
}

TEST_F (BonjourWithAvahi, ANameOwnedByAnotherHostIsNotClaimedUntilItIsFree)
{
    // Another instance on host B already holds the name and the service name.
    juce::ChildProcess rivalName, rivalService;
    // Declared after the two processes, so it is destroyed first and kills them while they still
    // exist.
    const AtExit stopRivals ([&]
                             {
                                 rivalName.kill();
                                 rivalService.kill(); });
    // -R publishes the address record without a reverse entry. Passing 0 as the stream flags
    // captures no output.
    ASSERT_TRUE (rivalName.start (onPeer ({ "avahi-publish", "-a", "-R", "vexora.local", "192.168.50.2" }), 0));
    ASSERT_TRUE (rivalService.start (onPeer ({ "avahi-publish", "-s", "Vexora Comms", "_http._tcp", "8765" }), 0));
    // Waiting until host B resolves to the other host's address makes sure the conflict already
    // exists when the publisher starts.
    ASSERT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "192.168.50.2"; },
                                          20000));

    BonjourPublisher publisher (8765, log);
    publisher.onListening();

    // The daemon accepts the record, then reports the conflict.
    ASSERT_TRUE (vexora::test::waitUntil ([&]
                                          { return ! publisher.isPublished(); },
                                          10000));
    EXPECT_EQ (publisher.getMobileURL(), "http://192.168.50.1:8765");

    {
        // Each check withdraws and retries; the name never shows as ours while
        // the other host holds it, and the unchanged outcome is logged once.
        AddressChecks checks (publisher);
        // Spans three check intervals plus 500 ms, so several withdraw-and-retry rounds happen
        // while the URL must stay on the LAN address the whole time.
        EXPECT_TRUE (holdsFor ([&]
                               { return publisher.getMobileURL() == "http://192.168.50.1:8765"; },
                               3 * vexora::bonjour::addressCheckIntervalMs + 500));

        auto lines = readLogLines (log);
        // First the accepted record with both codes 0, then the conflict with recErr -65548. Later
        // retries with the same outcome add no lines.
        ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
        EXPECT_TRUE (isLogLine (lines[0], "192.168.50.1", 0, 0)) << lines[0];
        EXPECT_TRUE (isLogLine (lines[1], "192.168.50.1", -65548, 0)) << lines[1];
        EXPECT_EQ (resolveFromPeer(), "192.168.50.2");
        // our service took the next free instance name
        EXPECT_TRUE (vexora::test::waitUntil ([&]
                                              { return browseFromPeer().contains ("Vexora Comms #2;vexora.local;"); },
                                              20000))
            << browseFromPeer();

        // The other host leaves: a later check claims the name.
        rivalName.kill();
        rivalService.kill();
        // No onAddressCheck call here: the background checks claim the name once it is free, and
        // leaving the block stops them.
        EXPECT_TRUE (vexora::test::waitUntil ([&]
                                              { return publisher.isPublished(); },
                                              30000));
    }

    EXPECT_EQ (publisher.getMobileURL(), "http://vexora.local:8765");
    EXPECT_EQ (publisher.getPublishedAddress(), "192.168.50.1");

    const auto lines = readLogLines (log);
    // The retry that succeeds adds a third line, with both codes 0.
    ASSERT_EQ (lines.size(), 3) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isLogLine (lines[2], "192.168.50.1", 0, 0)) << lines[2];
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "192.168.50.1"; },
                                          20000));
}

TEST_F (BonjourWithAvahi, AFollowerLeavesTheNameToItsMasterAndBothHostsReachTheMaster)
{
    const auto resolveHere = []
    {
        // Runs without ip netns, so the name is resolved through host A's own daemon.
        const auto output = runCommand ({ "avahi-resolve", "-4", "-n", "vexora.local" }).trim();
        return output.startsWith ("vexora.local\t") ? output.fromFirstOccurrenceOf ("\t", false, false).trim() : juce::String();
    };

    // This host was a master: the name is its own.
    BonjourPublisher publisher (8765, log);
    publisher.onListening();
    ASSERT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "192.168.50.1"; },
                                          20000));

    // It follows a master on host B now: the name goes at the next check, and
    // no failure is shown for it.
    publisher.setNameWanted (false);
    // Once the name is no longer wanted, the next check withdraws it, and isPublished turns false
    // without anything being listed as a start failure.
    publisher.onAddressCheck();
    EXPECT_FALSE (publisher.isPublished());
    EXPECT_TRUE (publisher.getStartFailures().isEmpty());

    // The master on host B holds the name (avahi-publish stands in for it).
    juce::ChildProcess master;
    const AtExit stopMaster ([&]
                             { master.kill(); });
    ASSERT_TRUE (master.start (onPeer ({ "avahi-publish", "-a", "-R", "vexora.local", "192.168.50.2" }), 0));

    // Both hosts must reach host B, which shows that host A no longer holds or defends the name.
    EXPECT_TRUE (vexora::test::waitUntil ([&]
                                          { return resolveFromPeer() == "192.168.50.2" && resolveHere() == "192.168.50.2"; },
                                          20000))
        << "from B: " << resolveFromPeer() << ", from A: " << resolveHere();

    // Later checks leave it so.
    for (int i = 0; i < 3; ++i)
        publisher.onAddressCheck();
    EXPECT_FALSE (publisher.isPublished());
    EXPECT_EQ (resolveHere(), "192.168.50.2");
    EXPECT_EQ (resolveFromPeer(), "192.168.50.2");

    // A follower started afresh never publishes at all.
    BonjourPublisher follower (8765, temp.folder.getChildFile ("follower.log"));
    // Set before onListening, so this publisher never claims the name, and its phone URL is the
    // LAN address from the start.
    follower.setNameWanted (false);
    follower.onListening();
    EXPECT_FALSE (follower.isPublished());
    EXPECT_EQ (follower.getMobileURL(), "http://192.168.50.1:8765");
}

TEST_F (BonjourDaemonGone, ALostDaemonEndsPublishingWithoutBlockingAndIsLoggedOnce)
{
    const auto daemon = juce::SystemStats::getEnvironmentVariable ("VEXORA_MDNS_DAEMON_PID", {}).getIntValue();
    // A missing variable reads as 0, and kill with pid 0 would signal the whole process group, so
    // the test stops here first.
    ASSERT_GT (daemon, 0);

    BonjourPublisher publisher (8765, log);
    publisher.onListening();
    ASSERT_TRUE (publisher.isPublished());

    ASSERT_EQ (::kill (daemon, SIGTERM), 0);
    // No check is called while waiting, so losing the daemon must by itself clear isPublished
    // within 10 s.
    ASSERT_TRUE (vexora::test::waitUntil ([&]
                                          { return ! publisher.isPublished(); },
                                          10000));
    EXPECT_EQ (publisher.getMobileURL(), "http://192.168.50.1:8765");

    for (int i = 0; i < 3; ++i)
        publisher.onAddressCheck();

    // The three retries find no daemon. They must return without blocking and leave the LAN URL in
    // place.
    EXPECT_FALSE (publisher.isPublished());
    EXPECT_EQ (publisher.getMobileURL(), "http://192.168.50.1:8765");

    const auto lines = readLogLines (log);
    // Success, then the lost registration, then a single line for the failed retries, because the
    // repeated failures have the same address and codes.
    ASSERT_EQ (lines.size(), 3) << lines.joinIntoString ("\n");
    EXPECT_TRUE (isLogLine (lines[0], "192.168.50.1", 0, 0)) << lines[0];
    EXPECT_TRUE (isLogLine (lines[1], "192.168.50.1", -65537, 0)) << lines[1];      // the registration was lost
    EXPECT_TRUE (isLogLine (lines[2], "192.168.50.1", -65537, -65537)) << lines[2]; // the retry finds no daemon
}

} // namespace
