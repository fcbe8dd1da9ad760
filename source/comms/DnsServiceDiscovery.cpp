/*
 * Carries out the Bonjour-style registration calls through Avahi's client library. Each reference
 * owns one threaded poll (the event thread) and one client. DNSServiceCreateConnection makes a
 * bare connection that holds address records, each in its own entry group. DNSServiceRegister
 * makes a reference that holds one service group. Construction runs in a fixed order: openClient,
 * then the Avahi objects are created, then handOver starts the event thread, and from then on
 * changes are made under EventLock. The group and client callbacks run on the event thread and
 * turn Avahi states into reply callbacks using errorFromAvahi's codes.
 */
#include "DnsServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace vexora::dnssd
{

// One registered address record; it is handed to the caller as a DNSRecordRef and owned by its
// connection's records list.
struct DNSRecordRefImpl
{
    DNSServiceRef owner = nullptr;
    // Each record has its own group, so removing one record frees only that group and leaves the
    // connection's other records published.
    AvahiEntryGroup* group = nullptr;
    DNSServiceRegisterRecordReply callBack = nullptr;
    void* context = nullptr;
};

struct DNSServiceRefImpl
{
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Set only once startEvents has succeeded; EventLock and release check it so they never lock
    // or stop a thread that was not started.
    bool pollRunning = false;

    // a connection: its records
    std::vector<std::unique_ptr<DNSRecordRefImpl>> records;

    // a registered service
    AvahiEntryGroup* serviceGroup = nullptr;
    AvahiIfIndex serviceInterface = AVAHI_IF_UNSPEC;
    // serviceName is replaced on a collision, so reportServiceResult always passes the name
    // currently in use.
    std::string serviceName, serviceType, serviceDomain, serviceHost;
    std::uint16_t servicePort = 0; // host byte order
    DNSServiceRegisterReply serviceCallBack = nullptr;
    void* serviceContext = nullptr;
};

namespace
{
/** Holds the event thread's lock while a call changes the client's objects. */
struct EventLock
{
    // Before handOver starts the event thread, only the constructing call touches the objects, so
    // the lock is taken only when the poll is running.
    explicit EventLock (DNSServiceRefImpl& ref)
        : poll (ref.pollRunning ? ref.poll : nullptr)
    {
        if (poll != nullptr)
            avahi_threaded_poll_lock (poll);
    }

    ~EventLock()
    {
        if (poll != nullptr)
            avahi_threaded_poll_unlock (poll);
    }

    AvahiThreadedPoll* poll;
};

AvahiIfIndex toAvahiInterface (std::uint32_t interfaceIndex)
{
    // Index 0 (any interface) maps to AVAHI_IF_UNSPEC; every other index is passed through
    // unchanged.
    return interfaceIndex == kDNSServiceInterfaceIndexAny ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex> (interfaceIndex);
}

/** Avahi takes names without the root label's dot: "vexora.local." -> "vexora.local". */
std::string withoutTrailingDot (const char* name)
{
    // A null name becomes an empty string, which orNull then turns back into a null pointer for
    // Avahi.
    std::string s (name != nullptr ? name : "");

    if (! s.empty() && s.back() == '.')
        s.pop_back();

    return s;
}

const char* orNull (const std::string& s)
{
    // Empty domain or host strings go to Avahi as null, so Avahi uses its default domain and the
    // local host.
    return s.empty() ? nullptr : s.c_str();
}

//==============================================================================
void reportServiceResult (DNSServiceRefImpl& ref, DNSServiceErrorType error)
{
    // Flags are always 0, and the domain may be an empty string when the caller gave none.
    if (ref.serviceCallBack != nullptr)
        ref.serviceCallBack (&ref, 0, error, ref.serviceName.c_str(), ref.serviceType.c_str(), ref.serviceDomain.c_str(), ref.serviceContext);
}

void clientChanged (AvahiClient*, AvahiClientState state, void* userdata)
{
    // Only the failure state is acted on; connecting and running states need no report.
    if (state != AVAHI_CLIENT_FAILURE)
        return;

    // The daemon went away: everything registered through this client is gone.
    auto& ref = *static_cast<DNSServiceRefImpl*> (userdata);

    // Every record on the connection gets kDNSServiceErr_Unknown; a service is reported only if
    // its group was created.
    for (auto& record : ref.records)
        if (record->callBack != nullptr)
            record->callBack (&ref, record.get(), 0, kDNSServiceErr_Unknown, record->context);

    if (ref.serviceGroup != nullptr)
        reportServiceResult (ref, kDNSServiceErr_Unknown);
}

void recordGroupChanged (AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
{
    auto& record = *static_cast<DNSRecordRefImpl*> (userdata);

    if (record.callBack == nullptr)
        return;

    // Uncommitted and registering are intermediate states, so no callback runs until the group is
    // established, collides or fails.
    switch (state)
    {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            record.callBack (record.owner, &record, 0, kDNSServiceErr_NoError, record.context);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            record.callBack (record.owner, &record, 0, kDNSServiceErr_NameConflict, record.context);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            // A group failure carries no error of its own, so the code reads it from the group's
            // client.
            record.callBack (record.owner, &record, 0, errorFromAvahi (avahi_client_errno (avahi_entry_group_get_client (group))), record.context);
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
        default:
            break;
    }
}

int addService (DNSServiceRefImpl& ref)
{
    // Adds the single service entry with no TXT data and the port in host order, and commits only
    // if the add succeeded. It returns Avahi's negative error from whichever step failed.
    const int result = avahi_entry_group_add_service (ref.serviceGroup,
                                                      ref.serviceInterface,
                                                      AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags (0),
                                                      ref.serviceName.c_str(),
                                                      ref.serviceType.c_str(),
                                                      orNull (ref.serviceDomain),
                                                      orNull (ref.serviceHost),
                                                      ref.servicePort,
                                                      nullptr);

    return result < 0 ? result : avahi_entry_group_commit (ref.serviceGroup);
}

void serviceGroupChanged (AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
{
    auto& ref = *static_cast<DNSServiceRefImpl*> (userdata);

    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
    {
        reportServiceResult (ref, kDNSServiceErr_NoError);
    }
    else if (state == AVAHI_ENTRY_GROUP_COLLISION)
    {
        // Another host has an instance of this name: take the next free one.
        auto* alternative = avahi_alternative_service_name (ref.serviceName.c_str());
        ref.serviceName = alternative;
        avahi_free (alternative);

        // Resetting drops the rejected entry, so that the group can be filled and committed again
        // under the new name.
        avahi_entry_group_reset (group);

        // Only an immediate add or commit failure is reported here; the outcome of the new name
        // arrives later through this same callback.
        if (const int result = addService (ref); result < 0)
            reportServiceResult (ref, errorFromAvahi (result));
    }
    else if (state == AVAHI_ENTRY_GROUP_FAILURE)
    {
        reportServiceResult (ref, errorFromAvahi (avahi_client_errno (avahi_entry_group_get_client (group))));
    }
}

//==============================================================================
/** Avahi's client library talks to the daemon through libdbus, from whichever
    thread calls these functions (each instance's server thread) and from every
    reference's event thread. libdbus must have its locking set up before its
    first use: set up lazily, two threads making their first call at the same
    time race on its global locks. Done once, before the first connection. */
bool setUpDbusLocking()
{
    // A function-local static is initialised once even under concurrent first calls, and a failed
    // setup stays failed for every later call.
    static const bool done = dbus_threads_init_default() != 0;
    return done;
}

/** Connects a new reference to the daemon. The event thread is started
        separately, once the reference's first objects exist. */
DNSServiceErrorType openClient (DNSServiceRefImpl& ref)
{
    // A failed libdbus lock setup is reported as kDNSServiceErr_NoMemory.
    if (! setUpDbusLocking())
        return kDNSServiceErr_NoMemory;

    ref.poll = avahi_threaded_poll_new();

    if (ref.poll == nullptr)
        return kDNSServiceErr_NoMemory;

    int error = 0;
    // The client is created on the poll's API before the poll runs, with the reference as userdata
    // for clientChanged. With no daemon running, this fails with an error that errorFromAvahi maps
    // to kDNSServiceErr_Unknown. On failure the poll stays in ref.poll, and release frees it.
    ref.client = avahi_client_new (avahi_threaded_poll_get (ref.poll), AvahiClientFlags (0), clientChanged, &ref, &error);

    return ref.client != nullptr ? kDNSServiceErr_NoError : errorFromAvahi (error);
}

DNSServiceErrorType startEvents (DNSServiceRefImpl& ref)
{
    if (avahi_threaded_poll_start (ref.poll) < 0)
        return kDNSServiceErr_Unknown;

    ref.pollRunning = true;
    return kDNSServiceErr_NoError;
}

void release (DNSServiceRefImpl* ref)
{
    // The thread is stopped first, so that no callback runs while the client and its groups are
    // being freed. The client is freed before the poll whose API it uses.
    if (ref->pollRunning)
        avahi_threaded_poll_stop (ref->poll);

    // Freeing the client frees its entry groups, which withdraws them.
    if (ref->client != nullptr)
        avahi_client_free (ref->client);

    if (ref->poll != nullptr)
        avahi_threaded_poll_free (ref->poll);

    // Deleting the reference also deletes the record objects held in its records list.
    delete ref;
}

/** Starts the reference's events once everything before went well, then
    hands it to the caller, or releases it and gives the first error. */
DNSServiceErrorType handOver (DNSServiceRefImpl* ref, DNSServiceErrorType result, DNSServiceRef* sdRef)
{
    // An earlier error skips starting the thread, and a failed start is treated like any other
    // error.
    if (result == kDNSServiceErr_NoError)
        result = startEvents (*ref);

    if (result != kDNSServiceErr_NoError)
    {
        release (ref);
        return result;
    }

    *sdRef = ref;
    return kDNSServiceErr_NoError;
}

} // namespace

//==============================================================================
DNSServiceErrorType errorFromAvahi (int avahiError) noexcept
{
    // Only the listed codes are told apart; for example, AVAHI_ERR_NO_DAEMON falls to the default
    // case and gives kDNSServiceErr_Unknown.
    switch (avahiError)
    {
        case AVAHI_OK:
            return kDNSServiceErr_NoError;

        case AVAHI_ERR_COLLISION:
            return kDNSServiceErr_NameConflict;

        case AVAHI_ERR_NO_MEMORY:
            return kDNSServiceErr_NoMemory;

        case AVAHI_ERR_NOT_SUPPORTED:
            return kDNSServiceErr_Unsupported;

        case AVAHI_ERR_INVALID_HOST_NAME:
        case AVAHI_ERR_INVALID_DOMAIN_NAME:
        case AVAHI_ERR_INVALID_TTL:
        case AVAHI_ERR_INVALID_RECORD:
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_PORT:
        case AVAHI_ERR_INVALID_ADDRESS:
        case AVAHI_ERR_INVALID_INTERFACE:
        case AVAHI_ERR_INVALID_PROTOCOL:
        case AVAHI_ERR_INVALID_FLAGS:
        case AVAHI_ERR_INVALID_RDATA:
        case AVAHI_ERR_INVALID_DNS_CLASS:
        case AVAHI_ERR_INVALID_DNS_TYPE:
        case AVAHI_ERR_INVALID_ARGUMENT:
            return kDNSServiceErr_BadParam;

        default:
            // no daemon, no bus, connection lost, anything else
            return kDNSServiceErr_Unknown;
    }
}

DNSServiceErrorType DNSServiceCreateConnection (DNSServiceRef* sdRef)
{
    if (sdRef == nullptr)
        return kDNSServiceErr_BadParam;

    *sdRef = nullptr;
    auto* ref = new DNSServiceRefImpl();
    auto result = openClient (*ref);

    return handOver (ref, result, sdRef);
}

DNSServiceErrorType DNSServiceRegisterRecord (DNSServiceRef sdRef,
                                              DNSRecordRef* recordRef,
                                              DNSServiceFlags,
                                              std::uint32_t interfaceIndex,
                                              const char* fullname,
                                              std::uint16_t rrtype,
                                              std::uint16_t rrclass,
                                              std::uint16_t rdlen,
                                              const void* rdata,
                                              std::uint32_t,
                                              DNSServiceRegisterRecordReply callBack,
                                              void* context)
{
    // Flags and TTL are ignored, and only the IN class is accepted.
    if (sdRef == nullptr || recordRef == nullptr || fullname == nullptr || rdata == nullptr || rrclass != kDNSServiceClass_IN)
        return kDNSServiceErr_BadParam;

    *recordRef = nullptr;

    // Avahi publishes host addresses with its own TTL and defends them as unique
    // names, whatever the flags ask: two hosts answering for one name would send
    // phones to either machine.
    if (rrtype != kDNSServiceType_A)
        return kDNSServiceErr_Unsupported;

    // An address record must carry exactly four bytes.
    if (rdlen != 4)
        return kDNSServiceErr_BadParam;

    // The event thread is running by now, so the lock keeps client callbacks from running while
    // the groups change.
    EventLock lock (*sdRef);

    if (sdRef->client == nullptr)
        return kDNSServiceErr_BadReference;

    // The record sits on the heap, so the pointer passed to Avahi as userdata stays valid after
    // the unique_ptr is moved into the list.
    auto record = std::make_unique<DNSRecordRefImpl>();
    record->owner = sdRef;
    record->callBack = callBack;
    record->context = context;
    record->group = avahi_entry_group_new (sdRef->client, recordGroupChanged, record.get());

    if (record->group == nullptr)
        return errorFromAvahi (avahi_client_errno (sdRef->client));

    AvahiAddress address {};
    address.proto = AVAHI_PROTO_INET;
    // The four data bytes are copied unchanged into the IPv4 address.
    std::memcpy (&address.data.ipv4.address, rdata, 4);

    const auto name = withoutTrailingDot (fullname);
    // The reverse-lookup name of our own address belongs to the daemon's host
    // name: publishing it as well would collide locally.
    int result = avahi_entry_group_add_address (record->group, toAvahiInterface (interfaceIndex), AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE, name.c_str(), &address);

    if (result >= 0)
        result = avahi_entry_group_commit (record->group);

    if (result < 0)
    {
        // On failure the group is freed here, and the unique_ptr deletes the record when the
        // function returns.
        avahi_entry_group_free (record->group);
        return errorFromAvahi (result);
    }

    *recordRef = record.get();
    sdRef->records.push_back (std::move (record));
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceRegister (DNSServiceRef* sdRef,
                                        DNSServiceFlags,
                                        std::uint32_t interfaceIndex,
                                        const char* name,
                                        const char* regtype,
                                        const char* domain,
                                        const char* host,
                                        std::uint16_t port,
                                        std::uint16_t txtLen,
                                        const void*,
                                        DNSServiceRegisterReply callBack,
                                        void* context)
{
    if (sdRef == nullptr || regtype == nullptr)
        return kDNSServiceErr_BadParam;

    *sdRef = nullptr;

    // A TXT length of 0 or 1 is accepted, and the TXT data itself is never read.
    if (txtLen > 1) // one empty string is the same as no TXT record
        return kDNSServiceErr_Unsupported;

    auto* ref = new DNSServiceRefImpl();
    ref->serviceInterface = toAvahiInterface (interfaceIndex);
    ref->serviceType = regtype;
    ref->serviceDomain = withoutTrailingDot (domain);
    ref->serviceHost = withoutTrailingDot (host);
    // The port arrives in network order and is stored in host order for addService.
    ref->servicePort = ntohs (port);
    ref->serviceCallBack = callBack;
    ref->serviceContext = context;

    auto result = openClient (*ref);

    if (result == kDNSServiceErr_NoError)
    {
        // No name: the machine's own, as the daemon knows it.
        const char* machineName = avahi_client_get_host_name (ref->client);
        // A null or empty name takes the daemon's host name, or an empty string if the daemon
        // gives none.
        ref->serviceName = (name != nullptr && *name != 0) ? name : (machineName != nullptr ? machineName : "");
        // The reference itself is the group's userdata, because serviceGroupChanged reads and
        // renames its fields.
        ref->serviceGroup = avahi_entry_group_new (ref->client, serviceGroupChanged, ref);

        if (ref->serviceGroup == nullptr)
            result = errorFromAvahi (avahi_client_errno (ref->client));
        else
            result = errorFromAvahi (addService (*ref));
    }

    // On any error the reference is released, and its group with it.
    return handOver (ref, result, sdRef);
}

DNSServiceErrorType DNSServiceRemoveRecord (DNSServiceRef sdRef, DNSRecordRef recordRef, DNSServiceFlags)
{
    if (sdRef == nullptr || recordRef == nullptr)
        return kDNSServiceErr_BadParam;

    EventLock lock (*sdRef);

    auto& records = sdRef->records;
    // A linear search, so a record that belongs to another connection is rejected with
    // kDNSServiceErr_BadReference.
    const auto found = std::find_if (records.begin(), records.end(), [recordRef] (const auto& r)
                                     { return r.get() == recordRef; });

    if (found == records.end())
        return kDNSServiceErr_BadReference;

    // The group is freed first, which withdraws the record; erasing then deletes the record
    // object, so the caller's handle is dangling afterwards.
    avahi_entry_group_free ((*found)->group);
    records.erase (found);
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate (DNSServiceRef sdRef)
{
    // A null reference is ignored.
    if (sdRef != nullptr)
        release (sdRef);
}

} // namespace vexora::dnssd
