// A client in a process of its own, for tests that kill the client: starts a
// server, brings it to the state asked for, reports, and waits to be killed.
//   main_client_peer SERVER idle           the server waits for input
//   main_client_peer SERVER blocked        the server is stuck writing into a full output ring
//   main_client_peer SERVER image          the server waits for the answer to an image message
//   main_client_peer SERVER captured       the client holds a captured page
//   main_client_peer SERVER silent-loop    the interpreter runs a loop that prints nothing
//   main_client_peer SERVER printing-loop  the interpreter runs a loop that prints, read as it comes
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "nerix/client.h"

namespace {

[[noreturn]] void WaitToBeKilled() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[2];
    std::atomic<bool> reached(false);

    nerix::ServerOptions options;
    options.serverPath = argv[1];
    nerix::Callbacks callbacks;
    std::string document;
    if (mode == "blocked") {
        // The pump stops reading at the first text: the server fills the
        // output ring and then waits for it to be emptied.
        callbacks.onText = [&reached](const char *, size_t) {
            reached = true;
            WaitToBeKilled();
        };
        document = "/line 1000 string def 0 1 4000 { pop line print } for flush\n";
    } else if (mode == "image") {
        options.capturePages = true;
        callbacks.onImage = [&reached](const nerix::Image &) {
            reached = true;
            WaitToBeKilled();
        };
        document = "showpage\n";
    } else if (mode == "captured") {
        options.capturePages = true;
        callbacks.onPage = [&reached](const nerix::Page &) {
            reached = true;
            WaitToBeKilled();
        };
        document = "1 0 0 setrgbcolor clippath fill showpage\n";
    } else if (mode == "silent-loop") {
        document = "(looping) print flush {} loop\n";
        callbacks.onText = [&reached](const char *, size_t) { reached = true; };
    } else if (mode == "printing-loop") {
        document = "{ (x) print flush } loop\n";
        callbacks.onText = [&reached](const char *, size_t) { reached = true; };
    } else if (mode != "idle") {
        return 2;
    }
    nerix::Client client;
    if (!client.Start(options, callbacks)) return 3;
    std::printf("server %ld\nregion %s\nfolder %s\n", client.ServerProcessId(), client.RegionName().c_str(),
                client.SessionFolderPath().c_str());
    std::fflush(stdout);

    if (mode == "idle") {
        if (!client.Sync()) return 4;
    } else {
        if (!client.Write(document)) return 4;
        while (!reached) usleep(10000);
        usleep(300000);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    WaitToBeKilled();
}
