/*
 * Publishes this machine's LAN address through DNS-SD as the host record vexora.local. together
 * with an HTTP service for the comms server, retries failed or lost registrations, and logs each
 * change of outcome. The free functions pick the LAN address, build URLs, log lines and failure
 * text, and append to a log file only this user owns. The server thread calls onListening, then
 * onAddressCheck periodically, then onStopped; the DNS-SD handles are created and released there
 * through publishBonjourHostname and withdraw. The record callback runs elsewhere and only writes
 * the atomics recordReply and published, which onAddressCheck then consumes. publishedAddress and
 * publishFailure sit under publishedAddressLock, so the getters may run on any thread.
 */
#include "BonjourPublisher.h"

#include "MachineAddresses.h"

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora
{

using namespace dnssd;

//==============================================================================
juce::String findLanAddress (const juce::Array<juce::IPAddress>& addresses)
{
    // The first match in the given order wins, so the address source's order decides between
    // several LAN interfaces.
    for (const auto& address : addresses)
    {
        // Skipped because the host record registered later is an A record holding four bytes.
        if (address.isIPv6)
            continue;

        const auto text = address.toString();

        if (text.startsWith ("192.168.") || text.startsWith ("10.") || (text.startsWith ("172.") && ! text.startsWith ("172.0")))
            return text;
    }

    // Callers treat empty as having no LAN address, and no host record is registered then.
    return {};
}

juce::String mobileUrlFor (bool published, const juce::String& lanAddress, int port)
{
    if (published)
        return "http://" + juce::String (bonjour::hostLabel) + ".local:" + juce::String (port);

    if (lanAddress.isNotEmpty())
        return "http://" + lanAddress + ":" + juce::String (port);

    return "http://127.0.0.1:" + juce::String (port);
}

// The arguments to Time::toString select date, time and seconds on a 12-hour clock.
juce::String bonjourLogLine (juce::Time localTime, const juce::String& address, int recordError, int serviceError)
{
    // Built from explicit UTF-8 bytes, so the character does not depend on the source file's
    // encoding.
    const juce::String arrow (juce::CharPointer_UTF8 ("\xe2\x86\x92"));

    return "[" + localTime.toString (true, true, true, false) + "] A-record " + bonjour::fullHostName + arrow + address
           + "  recErr=" + juce::String (recordError) + "  svcErr=" + juce::String (serviceError) + "\r\n";
}

juce::String describePublishFailure (int recordError, int serviceError)
{
    // The record error takes precedence; the service error is reported only when the record
    // succeeded, so a NameConflict record with service error 0 gives the conflict text.
    const auto error = recordError != kDNSServiceErr_NoError ? recordError : serviceError;

    switch (error)
    {
        case kDNSServiceErr_NoError:
            return {};
        case kDNSServiceErr_Unknown:
            return "vexora.local not published: no Avahi daemon answers (phones use the address shown)";
        case kDNSServiceErr_NameConflict:
            return "vexora.local not published: another machine has the name (phones use the address shown)";
        default:
            return "vexora.local not published: Avahi refused it (error " + juce::String (error) + ")";
    }
}

// Returns false when the open fails, when the target is not a regular file owned by the effective
// user, or when fewer bytes are written.
bool appendToOwnLogFile (const juce::File& file, const juce::String& text)
{
    // O_NOFOLLOW: a link planted at the path makes the open fail instead of
    // writing wherever it points. O_NONBLOCK: a planted FIFO cannot hang us.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);

    if (fd < 0)
        return false;

    struct stat info = {};
    bool written = false;

    // fstat checks the descriptor actually opened, not the path again, so the path cannot be
    // swapped between the check and the write.
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid())
    {
        const auto* bytes = text.toRawUTF8();
        const auto size = std::strlen (bytes);
        // There is a single write with no retry, and a short write counts as failure.
        written = ::write (fd, bytes, size) == static_cast<ssize_t> (size);
    }

    ::close (fd);
    return written;
}

bool belongsToAnotherUser (const juce::File& file)
{
    struct stat info = {};
    // lstat judges a link itself rather than its target; a missing path gives false.
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && info.st_uid != ::geteuid();
}

//==============================================================================
BonjourPublisher::BonjourPublisher (int portToPublish, juce::File logFileToUse, AddressSource source)
    : port (portToPublish)
    , logFile (std::move (logFileToUse))
    , addressSource (std::move (source))
{
}

BonjourPublisher::~BonjourPublisher()
{
    // Releases the DNS-SD references, whose callback context is this object.
    withdraw();
}

void BonjourPublisher::onListening (int boundPort)
{
    // A port of 0 keeps the port given to the constructor.
    if (boundPort > 0)
        port = boundPort;

    listening = true;

    // listening is set first, so the URL getters answer as soon as publishing starts.
    if (nameWanted.load())
        publishBonjourHostname();
}

void BonjourPublisher::onStopped()
{
    withdraw();
    listening = false;
}

void BonjourPublisher::onAddressCheck()
{
    // A follower gives the name up to its master, and reports no failure for it.
    if (! nameWanted.load())
    {
        // Withdraws only when something is held, so a follower's regular checks cost nothing.
        if (recordConnection != nullptr || serviceHandle != nullptr || published.load())
            withdraw();

        awaitingConfirmation = false;
        recordReply = noReply;
        const juce::ScopedLock sl (publishedAddressLock);
        publishFailure = {};
        return;
    }

    // exchange consumes the reply, so each callback result is handled once; a reply arriving with
    // no live host record is dropped.
    if (const int reply = recordReply.exchange (noReply); reply != noReply && hostRecord != nullptr)
    {
        if (reply != kDNSServiceErr_NoError)
        {
            // The name was taken by another host, or the daemon went away.
            logOutcome ({ recordAddress, reply, lastServiceError });
            // withdraw clears recordAddress, so the address comparison below sees a difference and
            // registers again in the same check.
            withdraw();
            // The new registration then stays unpublished until a NoError reply arrives in a later
            // check.
            awaitingConfirmation = true;
        }
        else if (awaitingConfirmation)
        {
            awaitingConfirmation = false;
            logOutcome ({ recordAddress, reply, lastServiceError });
            // The record address is still live here, so the confirmed address becomes the shown
            // one.
            setPublished (true, recordAddress);
        }
    }

    const auto lanAddress = getLanAddress();

    if (lanAddress != recordAddress)
    {
        withdraw();

        if (lanAddress.isNotEmpty())
            publishBonjourHostname();
    }
}

void BonjourPublisher::publishBonjourHostname()
{
    const auto lanAddress = getLanAddress();
    const auto address = lanAddress.isNotEmpty() ? lanAddress : juce::String ("0.0.0.0");

    // Cleared before registering, so a reply about a previous record cannot apply to the new one.
    recordReply = noReply;
    // Stays Unknown when there is no LAN address or no daemon connection, which
    // describePublishFailure reports as no Avahi daemon.
    int recordError = kDNSServiceErr_Unknown;

    if (lanAddress.isNotEmpty() && DNSServiceCreateConnection (&recordConnection) == kDNSServiceErr_NoError)
    {
        const juce::IPAddress ip (address);
        // Copies the four IPv4 octets out of juce::IPAddress in dotted order, as the A record's
        // data.
        const juce::uint8 bytes[4] = { ip.address[0], ip.address[1], ip.address[2], ip.address[3] };

        recordError = DNSServiceRegisterRecord (recordConnection,
                                                &hostRecord,
                                                kDNSServiceFlagsShared,
                                                kDNSServiceInterfaceIndexAny,
                                                bonjour::fullHostName,
                                                kDNSServiceType_A,
                                                kDNSServiceClass_IN,
                                                sizeof (bytes),
                                                bytes,
                                                bonjour::recordTtlSeconds,
                                                bonjourRecordCallback,
                                                this);

        // Clearing the references on failure keeps withdraw from removing a record that was never
        // registered.
        if (recordError != kDNSServiceErr_NoError)
        {
            DNSServiceRefDeallocate (recordConnection);
            recordConnection = nullptr;
            hostRecord = nullptr;
        }
    }

    // The service is registered whatever the record's result, pointing at fullHostName, with the
    // port in network byte order.
    const int serviceError = DNSServiceRegister (&serviceHandle,
                                                 0,
                                                 kDNSServiceInterfaceIndexAny,
                                                 bonjour::serviceName,
                                                 bonjour::serviceType,
                                                 bonjour::domain,
                                                 bonjour::fullHostName,
                                                 htons (static_cast<std::uint16_t> (port.load())),
                                                 0,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr);

    if (serviceError != kDNSServiceErr_NoError)
        serviceHandle = nullptr;

    lastServiceError = serviceError;
    // Set only on success; otherwise the next onAddressCheck sees a differing address and retries.
    recordAddress = recordError == kDNSServiceErr_NoError ? address : juce::String();

    // After a lost registration an accepted record is only a candidate until the
    // daemon confirms it (onAddressCheck), so that the shown address does not
    // flip to the .local name each time the retry starts probing a taken name.
    if (recordError != kDNSServiceErr_NoError || ! awaitingConfirmation)
        logOutcome ({ address, recordError, serviceError });

    {
        const juce::ScopedLock sl (publishedAddressLock);
        // Without a LAN address no failure is reported, as the LAN address is not the problem
        // shown.
        publishFailure = lanAddress.isEmpty() ? juce::String() : describePublishFailure (recordError, serviceError);
    }

    // While awaiting confirmation, an accepted record is not yet published.
    setPublished (recordError == kDNSServiceErr_NoError && ! awaitingConfirmation, address);
}

void BonjourPublisher::withdraw()
{
    // The record is removed before its connection is deallocated.
    if (recordConnection != nullptr)
    {
        if (hostRecord != nullptr)
            DNSServiceRemoveRecord (recordConnection, hostRecord, 0);

        DNSServiceRefDeallocate (recordConnection);
        recordConnection = nullptr;
        hostRecord = nullptr;
    }

    if (serviceHandle != nullptr)
    {
        DNSServiceRefDeallocate (serviceHandle);
        serviceHandle = nullptr;
    }

    recordAddress = {};
    // After this the URL getters fall back to the LAN or loopback address.
    setPublished (false, {});
}

//==============================================================================
juce::String BonjourPublisher::getPublishedAddress() const
{
    const juce::ScopedLock sl (publishedAddressLock);
    return publishedAddress;
}

juce::StringArray BonjourPublisher::getStartFailures() const
{
    juce::StringArray failures;

    {
        const juce::ScopedLock sl (publishedAddressLock);
        if (publishFailure.isNotEmpty())
            failures.add (publishFailure);
    }

    if (logUnwritable.load())
        failures.add ("Name log " + logFile.getFullPathName() + " cannot be written");

    return failures;
}

juce::String BonjourPublisher::getLanAddress() const
{
    // A supplied address source takes precedence over machineaddresses::ipv4.
    return findLanAddress (addressSource ? addressSource() : machineaddresses::ipv4());
}

juce::String BonjourPublisher::getMobileURL() const
{
    if (! listening.load())
        return {};

    return mobileUrlFor (published.load(), getLanAddress(), port.load());
}

juce::String BonjourPublisher::getCrewURL() const
{
    if (! listening.load())
        return {};

    const auto lanAddress = getLanAddress();
    // Unlike getMobileURL, this never falls back to loopback, which a phone could not reach.
    if (! published.load() && lanAddress.isEmpty())
        return {};

    return mobileUrlFor (published.load(), lanAddress, port.load());
}

juce::String BonjourPublisher::getLanURL() const
{
    if (! listening.load())
        return {};

    const auto lanAddress = getLanAddress();
    return lanAddress.isEmpty() ? juce::String() : mobileUrlFor (false, lanAddress, port.load());
}

//==============================================================================
void BonjourPublisher::bonjourRecordCallback (DNSServiceRef, DNSRecordRef, DNSServiceFlags, DNSServiceErrorType error, void* context)
{
    auto& self = *static_cast<BonjourPublisher*> (context);
    // Runs on the DNS-SD event thread, so only atomics are touched here.
    self.recordReply = error;

    // A failure clears published at once; a success is only recorded, and onAddressCheck decides
    // whether it confirms a pending registration.
    if (error != kDNSServiceErr_NoError)
        self.published = false;
}

void BonjourPublisher::setPublished (bool isPublished, const juce::String& address)
{
    {
        const juce::ScopedLock sl (publishedAddressLock);
        publishedAddress = isPublished ? address : juce::String();
    }

    // A loss reported while the registration was still being set up wins.
    const int reply = recordReply.load();
    // For example, if the callback already reported NameConflict during registration, published
    // stays false even when isPublished is true.
    published = isPublished && (reply == noReply || reply == kDNSServiceErr_NoError);
}

void BonjourPublisher::logOutcome (const Outcome& outcome)
{
    // lastLogged is empty before the first call, so the first outcome is always written.
    if (lastLogged == outcome)
        return;

    lastLogged = outcome;
    const auto written = appendToOwnLogFile (logFile, bonjourLogLine (juce::Time::getCurrentTime(), outcome.address, outcome.recordError, outcome.serviceError));
    // Another user's log (theirs from an earlier start) is skipped quietly:
    // nothing this user could do about it, and the log is only a diagnostic.
    logUnwritable = ! written && ! belongsToAnotherUser (logFile);
}

} // namespace vexora
