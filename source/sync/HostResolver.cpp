/*
 * Turns host names into IPv4 address text without blocking its caller for long. Numeric addresses
 * come back at once, and cached answers are reused until they are older than answerKeptMs.
 * Otherwise a detached thread runs the blocking look-up and writes into a shared Running record,
 * while resolve waits on that record's condition variable in short slices until the deadline or
 * the stop check fires. collectFinished moves finished look-ups into the answer cache and expires
 * old answers; resolve calls it before consulting the cache and again after a wait.
 */
#include "HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexora
{

/** One look-up, shared by the thread doing it and the resolver waiting for it. */
struct HostResolver::Running
{
    // Guards finished and address: the look-up thread writes both under it, and the waiting caller
    // and collectFinished read them under it.
    std::mutex lock;
    std::condition_variable finishedSignal;
    bool finished = false;
    std::optional<juce::String> address;
};

HostResolver::HostResolver (LookUp lookUpToUse, Options optionsToUse)
    : lookUp (lookUpToUse != nullptr ? std::move (lookUpToUse) : LookUp (systemLookUp))
    , options (optionsToUse)
{
}

// Look-ups still running finish on their own threads and only touch their
// shared record, which outlives the resolver.
HostResolver::~HostResolver() = default;

std::optional<juce::String> HostResolver::numericAddress (const juce::String& host)
{
    in_addr address {};
    if (::inet_pton (AF_INET, host.toRawUTF8(), &address) == 1)
        return host;

    return std::nullopt;
}

std::optional<juce::String> HostResolver::systemLookUp (const juce::String& host)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* found = nullptr;
    if (::getaddrinfo (host.toRawUTF8(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;

    std::optional<juce::String> result;
    char text[INET_ADDRSTRLEN] = {};
    // The cast holds because the hints ask for AF_INET only; only the first result is used.
    const auto* address = reinterpret_cast<const sockaddr_in*> (found->ai_addr);
    if (::inet_ntop (AF_INET, &address->sin_addr, text, sizeof (text)) != nullptr)
        result = juce::String (text);

    ::freeaddrinfo (found);
    return result;
}

void HostResolver::collectFinished()
{
    const auto now = juce::Time::getMillisecondCounter();

    for (auto it = running.begin(); it != running.end();)
    {
        std::unique_lock<std::mutex> sl (it->second->lock);
        if (! it->second->finished)
        {
            ++it;
            continue;
        }

        // A failed look-up leaves no answer, so the next resolve for that name starts a fresh
        // look-up.
        if (it->second->address.has_value())
            answers[it->first] = { *it->second->address, now };

        sl.unlock();
        it = running.erase (it);
    }

    for (auto it = answers.begin(); it != answers.end();)
        it = (int) (now - it->second.at) > options.answerKeptMs ? answers.erase (it) : std::next (it);
}

int HostResolver::getRunningCount() const
{
    int count = 0;
    for (const auto& [name, r] : running)
    {
        const std::lock_guard<std::mutex> sl (r->lock);
        count += r->finished ? 0 : 1;
    }
    return count;
}

std::optional<juce::String> HostResolver::resolve (const juce::String& host, int timeoutMs, const std::function<bool()>& shouldStop)
{
    if (auto numeric = numericAddress (host))
        return numeric;

    collectFinished();

    if (const auto known = answers.find (host); known != answers.end())
        return known->second.address;

    auto found = running.find (host);

    if (found == running.end())
    {
        if ((int) running.size() >= options.maxRunning)
            return std::nullopt;

        auto record = std::make_shared<Running>();
        // The thread holds its own copies of the record and the look-up, so it may finish after
        // the resolver is gone.
        std::thread ([record, lookUpCopy = lookUp, name = host]
                     {
                         auto address = lookUpCopy (name);
                         const std::lock_guard<std::mutex> sl (record->lock);
                         record->address = std::move (address);
                         record->finished = true;
                         record->finishedSignal.notify_all(); })
            .detach();

        found = running.emplace (host, std::move (record)).first;
    }

    const auto record = found->second;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

    std::unique_lock<std::mutex> sl (record->lock);

    while (! record->finished)
    {
        // Wrapped difference cast to int is negative once the deadline has passed.
        const auto left = (int) (deadline - juce::Time::getMillisecondCounter());
        if (left <= 0 || (shouldStop != nullptr && shouldStop()))
            return std::nullopt;

        // Waking at least every waitSliceMs keeps shouldStop checked, about 15 times in a 300 ms
        // wait with the default 20 ms slice.
        record->finishedSignal.wait_for (sl, std::chrono::milliseconds (juce::jmin (left, options.waitSliceMs)));
    }

    auto address = record->address;
    // Unlocked first because collectFinished locks every record's mutex itself, and std::mutex is
    // not recursive.
    sl.unlock();
    collectFinished();
    return address;
}

} // namespace vexora
