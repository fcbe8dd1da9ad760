// The instance's local relay alone, for the cloud relay benchmark: it prints
// "port N" once slaves can connect, then queues every line read from standard
// input as one message to every slave, exactly as a master's show-link thread
// does. Quits when standard input closes.
//   LocalRelayServe

#include "sync/LocalRelay.h"

#include <iostream>
#include <string>

int main()
{
    vexora::LocalRelay relay (0);
    relay.start();
    for (int i = 0; i < 500 && relay.getListeningPort() == 0; ++i)
        juce::Thread::sleep (10);

    if (relay.getListeningPort() == 0)
    {
        std::cerr << "LocalRelayServe: cannot listen\n";
        return 1;
    }

    std::cout << "port " << relay.getListeningPort() << std::endl;

    std::string line;
    while (std::getline (std::cin, line))
        relay.enqueueMessage (juce::String::fromUTF8 (line.data(), (int) line.size()));

    return 0;
}
