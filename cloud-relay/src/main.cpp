// vexora-cloud-relay: a WebSocket gateway that lets followers anywhere follow
// a master's show. Any number of gateways share one NATS cluster and keep no
// show state of their own.

#include "Gateway.h"
#include "ShowBus.h"

#include <nats/nats.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
// Set only while gateway.run() is in progress, so the signal handler has a gateway to stop; null
// at other times.
vexora::cloud::Gateway* runningGateway = nullptr;

// Installed for SIGINT and SIGTERM; asks the running gateway to stop and does nothing when none is
// set.
void onSignal (int)
{
    if (runningGateway != nullptr)
        runningGateway->requestStop();
}

void printUsage()
{
    std::cout << "Usage: vexora-cloud-relay [options]\n"
                 "  --listen ADDRESS        address to listen on (default 0.0.0.0)\n"
                 "  --port PORT             WebSocket port (default 8080; 0 picks a free one)\n"
                 "  --nats URL[,URL...]     NATS servers of the cluster (default nats://127.0.0.1:4222)\n"
                 "  --nats-in-order         try the NATS servers in the order given (default: random first)\n"
                 "  --replicas N            copies of the show stream and claims (default 3; 1 for one server)\n"
                 "  --trusted-proxy ADDRESS a TLS terminator whose X-Forwarded-Proto: https lets senders in\n"
                 "                          (repeatable; senders are otherwise accepted only from loopback)\n"
                 "  --consumer-heartbeat-ms N  how soon a lost NATS feed is noticed (default 250)\n"
                 "  --verbose               log the shows followed and slow NATS answers\n"
                 "  --start-timeout-ms N    how long to wait for NATS at start (default 30000)\n";
}

// Accepts only a text that std::stoi consumes entirely, so "80x" fails; empty, non-numeric or
// out-of-range text throws, which is turned into false.
bool parseInt (const std::string& text, int& value)
{
    try
    {
        size_t used = 0;
        value = std::stoi (text, &used);
        return used == text.size();
    }
    catch (...)
    {
        return false;
    }
}
} // namespace

int main (int argc, char** argv)
{
    vexora::cloud::GatewaySettings gatewaySettings;
    vexora::cloud::BusSettings busSettings;
    bool serversGiven = false;
    int startTimeoutMs = 30000;

    // The flags that take no value are handled first. Every other flag consumes the next argument,
    // and a missing value, an unknown flag or a bad value exits with status 2.
    for (int i = 1; i < argc; ++i)
    {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h")
        {
            printUsage();
            return 0;
        }
        if (flag == "--verbose")
        {
            gatewaySettings.verbose = true;
            continue;
        }
        if (flag == "--nats-in-order")
        {
            busSettings.serversInOrder = true;
            continue;
        }
        if (i + 1 >= argc)
        {
            std::cerr << "vexora-cloud-relay: " << flag << " needs a value\n";
            return 2;
        }

        const std::string value = argv[++i];
        bool ok = true;
        if (flag == "--listen")
        {
            gatewaySettings.listenAddress = value;
        }
        else if (flag == "--port")
        {
            ok = parseInt (value, gatewaySettings.port) && gatewaySettings.port >= 0 && gatewaySettings.port < 65536;
        }
        else if (flag == "--nats")
        {
            // The first --nats replaces the default server list and later ones append, so "--nats
            // a --nats b,c" yields a, b and c. Empty entries between commas are dropped.
            if (! serversGiven)
                busSettings.servers.clear();
            serversGiven = true;
            std::istringstream urls (value);
            std::string url;
            while (std::getline (urls, url, ','))
                if (! url.empty())
                    busSettings.servers.push_back (url);
        }
        else if (flag == "--replicas")
        {
            // Replica counts are limited to 1 through 5.
            ok = parseInt (value, busSettings.replicas) && busSettings.replicas >= 1 && busSettings.replicas <= 5;
        }
        else if (flag == "--trusted-proxy")
        {
            gatewaySettings.trustedProxies.push_back (value);
        }
        else if (flag == "--consumer-heartbeat-ms")
        {
            // Heartbeats below 100 ms are refused.
            ok = parseInt (value, busSettings.consumerHeartbeatMs) && busSettings.consumerHeartbeatMs >= 100;
        }
        else if (flag == "--start-timeout-ms")
        {
            ok = parseInt (value, startTimeoutMs) && startTimeoutMs >= 0;
        }
        else
        {
            std::cerr << "vexora-cloud-relay: unknown option " << flag << "\n";
            printUsage();
            return 2;
        }

        if (! ok)
        {
            std::cerr << "vexora-cloud-relay: bad value for " << flag << ": " << value << "\n";
            return 2;
        }
    }

    // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
    // process.
    std::signal (SIGPIPE, SIG_IGN);

    // The inner block destroys the gateway and then the bus before nats_Close releases the NATS
    // library.
    int status = 0;
    {
        vexora::cloud::ShowBus bus (busSettings);
        std::string error;
        if (! bus.start (startTimeoutMs, error))
        {
            std::cerr << "vexora-cloud-relay: " << error << "\n";
            return 1;
        }

        // The gateway is built with the bus only after the bus has started.
        vexora::cloud::Gateway gateway (gatewaySettings, bus);
        if (! gateway.open (error))
        {
            std::cerr << "vexora-cloud-relay: " << error << "\n";
            status = 1;
        }
        else
        {
            // The pointer is set before the handlers are installed and cleared only after they are
            // reset to default, so a signal never finds a stale gateway.
            runningGateway = &gateway;
            std::signal (SIGINT, onSignal);
            std::signal (SIGTERM, onSignal);

            // boundPort reports the real port, which differs from the setting when --port 0 asked
            // for a free one.
            std::cout << "vexora-cloud-relay: listening on " << gatewaySettings.listenAddress << ":" << gateway.boundPort()
                      << std::endl;
            gateway.run();

            std::signal (SIGINT, SIG_DFL);
            std::signal (SIGTERM, SIG_DFL);
            runningGateway = nullptr;
        }
    }

    nats_Close();
    return status;
}
