#include "client_watch.h"

#include <cstring>

namespace Nerix {

ClientWatch::ClientWatch(const char *name, SessionFolder &sessionFolder) : folder(sessionFolder) {
    aliveName[0] = '\0';
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof aliveName) return;
    std::strcpy(aliveName, name);
    stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr) return;
    thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

ClientWatch::~ClientWatch() {
    if (thread != nullptr) {
        SetEvent(stop);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    if (stop != nullptr) CloseHandle(stop);
    RemoveFolderWhenDone();
}

void ClientWatch::RemoveFolderWhenDone() {
    // A client's folder outlives the server, so that the client can still
    // collect what the document wrote there, unless the client is gone.
    if (folder.Made() || (aliveName[0] != '\0' && !ClientAlive())) folder.Remove();
}

bool ClientWatch::ClientAlive() const {
    HANDLE alive = OpenEventA(SYNCHRONIZE, FALSE, aliveName);
    if (alive == nullptr) return false;
    CloseHandle(alive);
    return true;
}

bool ClientWatch::Sleep(DWORD milliseconds) const { return WaitForSingleObject(stop, milliseconds) == WAIT_TIMEOUT; }

DWORD WINAPI ClientWatch::Run(LPVOID self) {
    ClientWatch *watch = static_cast<ClientWatch *>(self);
    while (watch->Sleep(LookIntervalMs)) {
        if (watch->ClientAlive()) continue;
        // The loop notices the departure in its own wait and ends in the
        // order it always ends in; the watch ends the process only when that
        // does not happen in time. Ending it here neither waits on the
        // interpreter nor on a ring, and gives back every handle and view.
        if (!watch->Sleep(watch->loopWaits.load() ? OrderlyEndFromWaitMs : OrderlyEndMs)) break;
        watch->folder.Remove();
        TerminateProcess(GetCurrentProcess(), 0);
    }
    return 0;
}

}  // namespace Nerix
