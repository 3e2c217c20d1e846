// The client's region: two channel blocks, one per direction, each a byte
// ring, a mailbox for one command, and the names of four events. Wire layout,
// little-endian; docs/protocol.md describes the rules that go with it.
#ifndef NERIX_PROTOCOL_CHANNEL_BLOCK_H
#define NERIX_PROTOCOL_CHANNEL_BLOCK_H

#include <cstddef>
#include <cstdint>

namespace Nerix {

// Which block carries what: the client writes block 1 and the server reads
// it; the server writes block 0 and the client reads it.
constexpr int32_t ServerInputBlock = 1;
constexpr int32_t ServerOutputBlock = 0;

enum : int32_t {
    CmdSync = 1,
    CmdAbort = 2,
    CmdMessage = 3,
};

enum : int32_t {
    ReplyNone = 0,
    ReplyDone = 1,
    ReplyBadCommand = 2,
};

constexpr int32_t ChannelRingCapacity = 16384;
constexpr int32_t ChannelMessageAreaSize = 256;
constexpr int32_t ChannelEventNameSize = 200;
// A region name leaves room for the alive suffix and the terminator here.
constexpr int32_t ChannelAliveNameSize = 100;
constexpr int32_t ChannelMaxRegionName = ChannelAliveNameSize - 7;

// Wire layout of one channel block; no padding but `reserved`.
struct ChannelBlock {
    int32_t writePos;
    int32_t readPos;
    int32_t ringSize;
    unsigned char messageArea[ChannelMessageAreaSize];
    uint8_t readerWaiting;
    uint8_t writerWaiting;
    char spaceEventName[ChannelEventNameSize];
    char dataEventName[ChannelEventNameSize];
    char commandEventName[ChannelEventNameSize];
    char replyEventName[ChannelEventNameSize];
    unsigned char reserved[2];
    int32_t command;
    int32_t reply;
    unsigned char ring[ChannelRingCapacity];
};

static_assert(sizeof(ChannelBlock) == 17464, "channel block size");
static_assert(offsetof(ChannelBlock, readPos) == 4, "readPos offset");
static_assert(offsetof(ChannelBlock, ringSize) == 8, "ringSize offset");
static_assert(offsetof(ChannelBlock, messageArea) == 12, "messageArea offset");
static_assert(offsetof(ChannelBlock, readerWaiting) == 268, "readerWaiting offset");
static_assert(offsetof(ChannelBlock, writerWaiting) == 269, "writerWaiting offset");
static_assert(offsetof(ChannelBlock, spaceEventName) == 270, "spaceEventName offset");
static_assert(offsetof(ChannelBlock, dataEventName) == 470, "dataEventName offset");
static_assert(offsetof(ChannelBlock, commandEventName) == 670, "commandEventName offset");
static_assert(offsetof(ChannelBlock, replyEventName) == 870, "replyEventName offset");
static_assert(offsetof(ChannelBlock, reserved) == 1070, "reserved offset");
static_assert(offsetof(ChannelBlock, command) == 1072, "command offset");
static_assert(offsetof(ChannelBlock, reply) == 1076, "reply offset");
static_assert(offsetof(ChannelBlock, ring) == 1080, "ring offset");

constexpr size_t ChannelRegionSize = 2 * sizeof(ChannelBlock);

}  // namespace Nerix

#endif
