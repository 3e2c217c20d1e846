/*
 * Creates the shared region, the events of both blocks and the alive event, and holds their
 * handles until Release. Create makes them in that order, and a step that fails returns through
 * Fail, which keeps the reason and releases what was made so far. PrepareBlock works on the mapped
 * view and the stored name, so it can run only while the region is mapped; Create calls it for a
 * block once that block's events exist.
 */
#include "region_builder.h"

#include <string.h>

#include <string>

namespace Nerix {

namespace {

char *NameField(ChannelBlock &block, int32_t role) {
    char *fields[EventRoleCount] = {block.spaceEventName, block.dataEventName, block.commandEventName,
                                    block.replyEventName};
    return fields[role];
}

// The system's reason, in words, with its code.
std::string ReasonText(DWORD error) {
    const char *words = error == ERROR_ACCESS_DENIED        ? "access denied"
                        : error == ERROR_NOT_ENOUGH_MEMORY ? "no room for it (memory, or the space of shared objects)"
                        : error == ERROR_OUTOFMEMORY       ? "out of memory"
                        : error == ERROR_DISK_FULL         ? "no space left"
                        : error == ERROR_ALREADY_EXISTS    ? "a shared object of that name exists already"
                        : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                            ? "the place of shared objects is missing"
                        : error == ERROR_TOO_MANY_OPEN_FILES ? "too many open files"
                                                             : "failed";
    return std::string(words) + " (system error " + std::to_string(error) + ")";
}

}  // namespace

// Release leaves problem alone, so the reason outlives the cleanup; the false is for Create to
// pass on.
bool RegionBuilder::Fail(const std::string &what) {
    problem = what;
    Release();
    return false;
}

bool RegionBuilder::Create(const char *regionName, int32_t inputRingSize, int32_t outputRingSize) {
    Release();
    name = regionName;
    problem.clear();
    char aliveName[ChannelAliveNameSize];
    // Checked before anything is created, although the alive event itself is made last.
    if (!MakeAliveName(regionName, aliveName)) return Fail("the region name " + name + " is too long");

    mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                 static_cast<DWORD>(ChannelRegionSize), regionName);
    // Read before another call can overwrite it. CreateFileMappingA returns a valid handle even to
    // a region that exists already, so only this code tells the two cases apart; Fail then closes
    // just this handle.
    DWORD failure = GetLastError();
    if (mapping == nullptr || failure == ERROR_ALREADY_EXISTS)
        return Fail("cannot create the shared region " + name + ": " + ReasonText(failure));
    // A size of 0 maps the whole mapping, which holds both blocks.
    blocks = static_cast<ChannelBlock *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (blocks == nullptr) return Fail("cannot map the shared region " + name);

    for (int32_t index = 0; index < 2; ++index) {
        for (int32_t role = 0; role < EventRoleCount; ++role) {
            char eventName[ChannelEventNameSize];
            if (!MakeEventName(regionName, index, static_cast<EventRole>(role), eventName))
                return Fail("the event names of " + name + " do not fit");
            events[index][role] = CreateEventA(nullptr, FALSE, FALSE, eventName);
            if (events[index][role] == nullptr) return Fail(std::string("cannot create the event ") + eventName);
        }
        PrepareBlock(index, index == ServerInputBlock ? inputRingSize : outputRingSize);
    }
    alive = CreateEventA(nullptr, FALSE, FALSE, aliveName);
    if (alive == nullptr) return Fail(std::string("cannot create the event ") + aliveName);
    return true;
}

void RegionBuilder::PrepareBlock(int32_t index, int32_t ringSize) {
    ChannelBlock &block = blocks[index];
    // The handles in events are untouched, so they still match the names written back below.
    memset(&block, 0, sizeof block);
    for (int32_t role = 0; role < EventRoleCount; ++role) {
        char eventName[ChannelEventNameSize];
        // Create has checked that every name fits.
        MakeEventName(name.c_str(), index, static_cast<EventRole>(role), eventName);
        memcpy(NameField(block, role), eventName, sizeof eventName);
    }
    block.ringSize = ringSize;
}

void RegionBuilder::DropAlive() {
    if (alive != nullptr) CloseHandle(alive);
    // Null keeps a later Release from closing the handle twice.
    alive = nullptr;
}

// Each handle and the view are set to null once freed, so this may run on a partly built region,
// or a second time from the destructor.
void RegionBuilder::Release() {
    DropAlive();
    for (auto &block : events)
        for (HANDLE &event : block) {
            if (event != nullptr) CloseHandle(event);
            event = nullptr;
        }
    if (blocks != nullptr) UnmapViewOfFile(blocks);
    blocks = nullptr;
    if (mapping != nullptr) CloseHandle(mapping);
    mapping = nullptr;
}

}  // namespace Nerix
