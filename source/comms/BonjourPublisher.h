#pragma once

#include "DnsServiceDiscovery.h"
#include "model/Defaults.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <optional>

namespace vexora
{

//==============================================================================
/** The names under which the comms server is found on the local network. */
namespace bonjour
{
inline constexpr const char* hostLabel = "vexora";
inline constexpr const char* fullHostName = "vexora.local.";
inline constexpr const char* serviceName = "Vexora Comms";
inline constexpr const char* serviceType = "_http._tcp";
inline constexpr const char* domain = "local.";
inline constexpr juce::uint32 recordTtlSeconds = 240;
inline constexpr int defaultPort = defaults::httpPort;
inline constexpr const char* defaultLogPath = defaults::bonjourLogPath;
/** How often the server re-checks the LAN address. */
inline constexpr int addressCheckIntervalMs = 2000;
} // namespace bonjour

/** The machine's LAN address: the first IPv4 address, in the order given, whose
    dotted text starts with "192.168.", "10." or "172." (but not "172.0").
    Empty when there is none. */
juce::String findLanAddress (const juce::Array<juce::IPAddress>& addresses);

/** The address the crew types into a phone: the .local name once it is
    published, else the LAN address, else loopback. */
juce::String mobileUrlFor (bool published, const juce::String& lanAddress, int port);

/** One line of the publishing log, with its CR LF, e.g.
    "[10 Dec 2026 11:37:59pm] A-record vexora.local.→192.168.1.20  recErr=0  svcErr=0". */
juce::String bonjourLogLine (juce::Time localTime, const juce::String& address, int recordError, int serviceError);

/** Why the .local name is not published, as the editor shows it, for the
    immediate results of one attempt; "" when both registrations succeeded. */
juce::String describePublishFailure (int recordError, int serviceError);

/** Appends text to a log file in a shared folder: creates it when missing,
    never follows a symbolic link planted at its path, and writes only to a
    regular file that this user owns. Returns whether everything was written. */
bool appendToOwnLogFile (const juce::File& file, const juce::String& text);

/** True when something at the path exists and belongs to another user: on a
    machine with several users the first one's app creates the shared log. */
bool belongsToAnotherUser (const juce::File& file);

//==============================================================================
/**
    Keeps the comms server's .local name (an address record vexora.local. for the
    machine's LAN address) and its HTTP service published while the server
    runs, and tells the editor which address to show.

    The HTTP server drives it from its own thread: onListening() once its
    listener exists, onAddressCheck() every addressCheckIntervalMs, and
    onStopped() after its thread has ended. getMobileURL() may be called from any
    thread.

    A registration that fails is retried at every address check while a LAN
    address exists. Each change of outcome (address, record result, service
    result) writes one line to the log file; repeated identical outcomes do not.
    When the daemon later reports the name as taken by another host (or goes
    away), the name counts as not published at once; the next check withdraws
    it, logs the result and tries again, and from then on the name counts as
    published only once the daemon confirms it.
*/
class BonjourPublisher
{
public:
    /** Lists the machine's addresses; by default machineaddresses::ipv4(), which
        reads them at most once a second. */
    using AddressSource = std::function<juce::Array<juce::IPAddress>()>;

    explicit BonjourPublisher (int port = bonjour::defaultPort,
                               juce::File logFile = juce::File (bonjour::defaultLogPath),
                               AddressSource addressSource = {});

    /** Withdraws whatever is still published. */
    ~BonjourPublisher();

    //==============================================================================
    /** The server's listener exists: publish. A boundPort above 0 (the port the
        listener really got) replaces the port given to the constructor. [server thread] */
    void onListening (int boundPort = 0);

    /** Re-publishes when the LAN address changed or the last registration was
        lost or refused. [server thread, every addressCheckIntervalMs] */
    void onAddressCheck();

    /** The server has stopped: withdraw. [after the server thread ended] */
    void onStopped();

    /** Whether this instance should publish the name at all: only one that
        follows no master does, so that a show has one name and one chat. Takes
        effect at the next onListening or onAddressCheck. [any thread] */
    void setNameWanted (bool wanted) noexcept { nameWanted = wanted; }
    bool isNameWanted() const noexcept { return nameWanted.load(); }

    //==============================================================================
    /** Registers the host record and the service, logs the result and sets the
        published state. [server thread] */
    void publishBonjourHostname();

    /** Removes the host record and the service; not published afterwards. [server thread] */
    void withdraw();

    //==============================================================================
    /** Whether the .local name points at this machine. [any thread] */
    bool isPublished() const noexcept { return published.load(); }

    /** The address the published name points to, "" when not published. [any thread] */
    juce::String getPublishedAddress() const;

    /** The LAN address now, "" without one. [any thread] */
    juce::String getLanAddress() const;

    /** http://vexora.local:PORT, http://LAN:PORT or http://127.0.0.1:PORT; ""
        while the server is not listening. [any thread] */
    juce::String getMobileURL() const;

    /** The address to hand to phones that scan the share code: the .local
        name's URL while published, else the LAN address's; "" without either
        or while the server is not listening. [any thread] */
    juce::String getCrewURL() const;

    /** http://LAN:PORT, "" without a LAN address or while the server is not
        listening. [any thread] */
    juce::String getLanURL() const;

    /** What went wrong with the last attempt, for the status the editor shows:
        why the name is not published (no Avahi daemon, the name taken, ...)
        and whether the log file could not be written. Empty while all is well
        or no LAN address exists. [any thread] */
    juce::StringArray getStartFailures() const;

private:
    struct Outcome
    {
        juce::String address;
        int recordError = 0;
        int serviceError = 0;

        bool operator== (const Outcome& other) const
        {
            return address == other.address && recordError == other.recordError && serviceError == other.serviceError;
        }
    };

    static constexpr int noReply = 1; // never a DNS-SD error code

    static void bonjourRecordCallback (dnssd::DNSServiceRef, dnssd::DNSRecordRef, dnssd::DNSServiceFlags, dnssd::DNSServiceErrorType, void* context);

    void setPublished (bool isPublished, const juce::String& address);
    void logOutcome (const Outcome&);

    std::atomic<int> port;
    const juce::File logFile;
    const AddressSource addressSource;

    std::atomic<bool> listening { false };
    std::atomic<bool> nameWanted { true };
    std::atomic<bool> published { false };
    /** Later result of the current host record, noReply when none. [written by the DNS-SD event thread] */
    std::atomic<int> recordReply { noReply };

    juce::CriticalSection publishedAddressLock;
    juce::String publishedAddress; // guarded by publishedAddressLock
    juce::String publishFailure;   // guarded by publishedAddressLock
    std::atomic<bool> logUnwritable { false };

    // [server thread]
    dnssd::DNSServiceRef serviceHandle = nullptr;
    dnssd::DNSServiceRef recordConnection = nullptr;
    dnssd::DNSRecordRef hostRecord = nullptr;
    juce::String recordAddress; // address of the live host record, "" without one
    int lastServiceError = 0;
    bool awaitingConfirmation = false; // a registration was lost: publish only once confirmed
    std::optional<Outcome> lastLogged;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BonjourPublisher)
};

} // namespace vexora
