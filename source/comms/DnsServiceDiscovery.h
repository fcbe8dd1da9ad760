#pragma once

#include <cstdint>

/*
    The part of the DNS Service Discovery client interface that the comms server
    uses to publish its .local name and its HTTP service: open a connection,
    register a host record on it, register a service, remove a record, release
    a reference. The calls, their arguments and their error codes are those of
    the Bonjour client library; on Linux they are carried out by the Avahi
    daemon through its native client library.

    Every reference owns one client connection to the daemon and one Avahi
    event thread. Results that arrive later (a name taken by another host, the
    daemon going away) are passed to the reply callbacks on that thread, with
    the daemon's lock held: a callback must not call back into these functions.
    Only the immediate error codes are needed to publish; the callbacks are
    optional.
*/
namespace vexora::dnssd
{

//==============================================================================
using DNSServiceErrorType = std::int32_t;
using DNSServiceFlags = std::uint32_t;

enum : DNSServiceErrorType
{
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537, // also: no daemon, connection lost
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NameConflict = -65548,
};

enum : DNSServiceFlags
{
    kDNSServiceFlagsShared = 0x10,
    kDNSServiceFlagsUnique = 0x20,
};

enum : std::uint16_t
{
    kDNSServiceType_A = 1,
    kDNSServiceClass_IN = 1,
};

/** Any interface. */
constexpr std::uint32_t kDNSServiceInterfaceIndexAny = 0;

struct DNSServiceRefImpl;
struct DNSRecordRefImpl;

/** A connection (for records) or a registered service. */
using DNSServiceRef = DNSServiceRefImpl*;
/** A record registered on a connection; released with its connection. */
using DNSRecordRef = DNSRecordRefImpl*;

/** Later result of a record: kDNSServiceErr_NoError once the name is
    established, kDNSServiceErr_NameConflict when another host owns it,
    kDNSServiceErr_Unknown when the daemon went away. */
using DNSServiceRegisterRecordReply = void (*) (DNSServiceRef, DNSRecordRef, DNSServiceFlags, DNSServiceErrorType, void* context);

/** Later result of a service: its final name once established, or an error. */
using DNSServiceRegisterReply = void (*) (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char* name, const char* regtype, const char* domain, void* context);

//==============================================================================
/** Opens a connection to the daemon on which records can be registered.
    Fails with kDNSServiceErr_Unknown when no daemon is reachable. */
DNSServiceErrorType DNSServiceCreateConnection (DNSServiceRef* sdRef);

/** Registers one resource record on a connection. Address records (type A with
    4 bytes of data in network order) are supported. Whatever the flags say, the
    name is defended as unique against other hosts (a conflict is reported to
    the callback as kDNSServiceErr_NameConflict), the daemon's own TTL for host
    addresses applies, and no reverse-lookup record is published with it. */
DNSServiceErrorType DNSServiceRegisterRecord (DNSServiceRef sdRef,
                                              DNSRecordRef* recordRef,
                                              DNSServiceFlags flags,
                                              std::uint32_t interfaceIndex,
                                              const char* fullname,
                                              std::uint16_t rrtype,
                                              std::uint16_t rrclass,
                                              std::uint16_t rdlen,
                                              const void* rdata,
                                              std::uint32_t ttl,
                                              DNSServiceRegisterRecordReply callBack,
                                              void* context);

/** Registers a service instance on its own new reference. The port is in
    network byte order. When the instance name is taken on the network, the
    service is renamed ("Name #2", ...) as Bonjour does. */
DNSServiceErrorType DNSServiceRegister (DNSServiceRef* sdRef,
                                        DNSServiceFlags flags,
                                        std::uint32_t interfaceIndex,
                                        const char* name,
                                        const char* regtype,
                                        const char* domain,
                                        const char* host,
                                        std::uint16_t port,
                                        std::uint16_t txtLen,
                                        const void* txtRecord,
                                        DNSServiceRegisterReply callBack,
                                        void* context);

/** Withdraws a record registered on this connection and frees it. */
DNSServiceErrorType DNSServiceRemoveRecord (DNSServiceRef sdRef, DNSRecordRef recordRef, DNSServiceFlags flags);

/** Withdraws everything registered through the reference (a connection's records
    too) and frees it. No callback runs for it once this has returned. */
void DNSServiceRefDeallocate (DNSServiceRef sdRef);

/** The error code reported for an Avahi error number. */
DNSServiceErrorType errorFromAvahi (int avahiError) noexcept;

} // namespace vexora::dnssd
