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

// Where the client holds the server once the state is reached.
enum class Hold { Nothing, InText, InImage, InPage };

struct State {
    const char *mode;
    bool capture;
    Hold hold;
    const char *document;
};

// idle writes nothing: it syncs. blocked stops reading at the first text,
// so the server fills the output ring and waits for it to be emptied.
const State States[] = {
    {"idle", false, Hold::Nothing, ""},
    {"blocked", false, Hold::InText, "/line 1000 string def 0 1 4000 { pop line print } for flush\n"},
    {"image", true, Hold::InImage, "showpage\n"},
    {"captured", true, Hold::InPage, "1 0 0 setrgbcolor clippath fill showpage\n"},
    {"silent-loop", false, Hold::Nothing, "(looping) print flush {} loop\n"},
    {"printing-loop", false, Hold::Nothing, "{ (x) print flush } loop\n"},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[2];
    const State *state = nullptr;
    for (const State &candidate : States)
        if (mode == candidate.mode) state = &candidate;
    if (state == nullptr) return 2;
    std::atomic<bool> reached(false);

    nerix::ServerOptions options;
    options.serverPath = argv[1];
    options.capturePages = state->capture;
    const Hold hold = state->hold;
    // The state is reached in the callback that holds the server, or for a
    // document that holds nothing, at its first text.
    auto arrive = [&reached, hold](Hold here) {
        if (hold != Hold::Nothing && here != hold) return;
        reached = true;
        if (here == hold) WaitToBeKilled();
    };
    nerix::Callbacks callbacks;
    callbacks.onText = [arrive](const char *, size_t) { arrive(Hold::InText); };
    callbacks.onImage = [arrive](const nerix::Image &) { arrive(Hold::InImage); };
    callbacks.onPage = [arrive](const nerix::Page &) { arrive(Hold::InPage); };
    const std::string document = state->document;
    nerix::Client client;
    if (!client.Start(options, callbacks)) return 3;
    std::printf("server %ld\nregion %s\nfolder %s\n", client.ServerProcessId(), client.RegionName().c_str(),
                client.SessionFolderPath().c_str());
    std::fflush(stdout);

    if (document.empty()) {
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
