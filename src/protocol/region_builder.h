// The region as a client prepares it before it starts a server: the mapping
// with both blocks, four auto-reset events per block with their names in the
// block's fields, each ring's size, and the alive event, held for as long as
// the region is. The reference client, the tests that play a client and the
// benchmarks all build their region here. (The two test peers that check the
// layout from the other side build theirs on their own, on purpose.)
#ifndef NERIX_PROTOCOL_REGION_BUILDER_H
#define NERIX_PROTOCOL_REGION_BUILDER_H

#include <windows.h>

#include <string>

#include "channel_block.h"
#include "names.h"

namespace Nerix {

class RegionBuilder {
public:
    RegionBuilder() = default;
    ~RegionBuilder() { Release(); }
    RegionBuilder(const RegionBuilder &) = delete;
    RegionBuilder &operator=(const RegionBuilder &) = delete;

    // False when anything could not be created (a region of that name that
    // exists already counts as a failure); Problem() then says what, and
    // nothing is left behind.
    bool Create(const char *regionName, int32_t inputRingSize = ChannelRingCapacity,
                int32_t outputRingSize = ChannelRingCapacity);
    void Release();

    // Clears a block and writes its event names and ring size again, as
    // before the server started: an empty ring, both flags down.
    void PrepareBlock(int32_t index, int32_t ringSize);

    // Closes the alive event early, as a client that has gone away would.
    void DropAlive();

    ChannelBlock *Block(int32_t index) const { return blocks != nullptr ? &blocks[index] : nullptr; }
    unsigned char *View() const { return reinterpret_cast<unsigned char *>(blocks); }
    HANDLE Event(int32_t index, EventRole role) const { return events[index][static_cast<int32_t>(role)]; }
    const std::string &Name() const { return name; }
    const std::string &Problem() const { return problem; }

private:
    bool Fail(const std::string &what);

    std::string name;
    std::string problem;
    HANDLE mapping = nullptr;
    ChannelBlock *blocks = nullptr;
    HANDLE events[2][EventRoleCount] = {};
    HANDLE alive = nullptr;
};

}  // namespace Nerix

#endif
