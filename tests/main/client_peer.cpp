// A client in a process of its own, for tests that kill the client: starts a
// server, brings it to the state asked for, reports, and waits to be killed.
//   main_client_peer SERVER idle      the server waits for input
//   main_client_peer SERVER blocked   the server is stuck writing output
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "nerix/client.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    std::string mode = argv[2];
    std::atomic<bool> textArrived(false);

    nerix::ServerOptions options;
    options.serverPath = argv[1];
    nerix::Callbacks callbacks;
    if (mode == "blocked") {
        // The pump stops reading at the first text: the server fills the
        // output ring and then waits for it to be emptied.
        callbacks.onText = [&textArrived](const char *, size_t) {
            textArrived = true;
            for (;;) pause();
        };
    }
    nerix::Client client;
    if (!client.Start(options, callbacks)) return 3;
    std::printf("server %ld\nregion %s\n", client.ServerProcessId(), client.RegionName().c_str());
    std::fflush(stdout);

    if (mode == "idle") {
        if (!client.Sync()) return 4;
    } else {
        client.Write("/line 1000 string def 0 1 4000 { pop line print } for flush\n");
        while (!textArrived) usleep(10000);
        usleep(300000);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
