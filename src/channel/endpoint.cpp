// Attaching to one block of the client's region, and letting go of it.
#include "channel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block_access.h"
#include "mapping_trace.h"
#include "names.h"

namespace Nerix {

namespace {

// The server's slice: the client's alive event is opened once a second.
constexpr DWORD DefaultWaitSliceMs = 1000;

// The view must hold both blocks, whichever one this endpoint uses: the client
// sizes the region, and a short one would put the ring past its end.
bool ViewHoldsBothBlocks(const void *view) {
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(view, &info, sizeof info) != 0 && info.RegionSize >= ChannelRegionSize;
}

// Copies an event name out of the block, so that the client cannot take its
// terminator away between the check and the open.
bool CopyEventName(const char (&field)[ChannelEventNameSize], char (&name)[ChannelEventNameSize]) {
    memcpy(name, field, ChannelEventNameSize);
    return memchr(name, '\0', ChannelEventNameSize) != nullptr;
}

}  // namespace

void ChannelEndpoint::Open(const char *name, int32_t index) {
    mapping = nullptr;
    view = nullptr;
    block = nullptr;
    spaceEvent = nullptr;
    dataEvent = nullptr;
    commandEvent = nullptr;
    replyEvent = nullptr;
    aliveName[0] = '\0';
    // Looking starts short and grows as it pays off: a peer on the same CPU
    // cannot answer while this side looks, and a long first look made the
    // first waits of a session cost tens of microseconds each there.
    looksBeforeSleeping = FewestLooksBeforeSleeping;
    waitsSinceLongLook = 0;
    peerGone = false;
    waitSliceMs = DefaultWaitSliceMs;
    peerAlive = nullptr;
    peerAliveContext = nullptr;
    if (name == nullptr) name = "";

    mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    // Tried also without a mapping, and then it fails.
    view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    TraceMappingOpened("service", "OpenFileMapping", name, mapping);

    // A longer name leaves no room for the alive suffix in aliveName: such a
    // client could never be told apart from a dead one, so it is not served.
    if (!Nerix::MakeAliveName(name, aliveName)) return;

    if (view == nullptr || (index != 0 && index != 1)) return;
    if (!ViewHoldsBothBlocks(view)) return;
    ChannelBlock *candidate = reinterpret_cast<ChannelBlock *>(static_cast<unsigned char *>(view) +
                                                               index * sizeof(ChannelBlock));

    char spaceName[ChannelEventNameSize];
    char dataName[ChannelEventNameSize];
    char commandName[ChannelEventNameSize];
    char replyName[ChannelEventNameSize];
    if (!CopyEventName(candidate->spaceEventName, spaceName) ||
        !CopyEventName(candidate->dataEventName, dataName) ||
        !CopyEventName(candidate->commandEventName, commandName) ||
        !CopyEventName(candidate->replyEventName, replyName)) {
        return;
    }
    if (!TakeSnapshot(candidate).Valid()) return;

    block = candidate;
    spaceEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, spaceName);
    dataEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, dataName);
    commandEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, commandName);
    replyEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, replyName);
}

void ChannelEndpoint::Close() {
    TraceMappingClosed("service", mapping);
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    if (spaceEvent != nullptr) CloseHandle(spaceEvent);
    if (dataEvent != nullptr) CloseHandle(dataEvent);
    if (commandEvent != nullptr) CloseHandle(commandEvent);
    if (replyEvent != nullptr) CloseHandle(replyEvent);
}

bool ChannelEndpoint::PeerAlive() {
    if (peerGone) return false;
    bool alive = false;
    if (peerAlive != nullptr) {
        alive = peerAlive(peerAliveContext);
    } else if (aliveName[0] != '\0') {
        HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, aliveName);
        if (event != nullptr) CloseHandle(event);
        alive = event != nullptr;
    }
    peerGone = !alive;
    return alive;
}

void ChannelEndpoint::WatchPeer(PeerAliveFunction function, void *context, DWORD sliceMs) {
    peerAlive = function;
    peerAliveContext = context;
    waitSliceMs = sliceMs;
}

bool ChannelEndpoint::RingEmpty() const { return block != nullptr && UnreadBytes(block) == 0; }

}  // namespace Nerix
