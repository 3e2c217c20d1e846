// Watches the client from a thread of its own, so that a server whose client
// has gone ends whatever the interpreter is doing: a document in an endless
// loop never looks at the channel again, and Debian's interpreter library
// never calls a poll callback.
#ifndef NERIX_MAIN_CLIENT_WATCH_H
#define NERIX_MAIN_CLIENT_WATCH_H

#include <windows.h>

#include <atomic>

#include "session_folder.h"

namespace Nerix {

class ClientWatch {
public:
    // Starts watching the event named aliveName. Without a thread (it could
    // not be made) the server runs as before, noticing the client's departure
    // only in the reader's wait. The session's folder is removed at the end
    // when the server made it, or when the client is gone and nobody else
    // will.
    ClientWatch(const char *aliveName, SessionFolder &folder);
    // Stops the thread and waits for it (it never holds the server up for
    // longer than one look at the event), then removes the folder as above.
    ~ClientWatch();
    ClientWatch(const ClientWatch &) = delete;
    ClientWatch &operator=(const ClientWatch &) = delete;

    bool Watching() const { return thread != nullptr; }

    // The loop tells whether it is in the reader's wait, which notices the
    // client's departure itself at the end of its one-second slice.
    void LoopWaits(bool waits) { loopWaits.store(waits); }

    // How often the client's ".alive" event is looked for, and how long the
    // server may still end on its own, in order, once the event is gone: a
    // loop in the reader's wait has noticed within one slice, so it gets the
    // longer time. Either way the end comes within two seconds of the
    // client's.
    static constexpr DWORD LookIntervalMs = 1000;
    static constexpr DWORD OrderlyEndMs = 700;
    static constexpr DWORD OrderlyEndFromWaitMs = 1000;

private:
    static DWORD WINAPI Run(LPVOID self);
    bool ClientAlive() const;
    // False when the watch was stopped (or its wait failed) meanwhile.
    bool Sleep(DWORD milliseconds) const;

    void RemoveFolderWhenDone();

    char aliveName[128];
    SessionFolder &folder;
    std::atomic<bool> loopWaits{false};
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
};

}  // namespace Nerix

#endif
