// The shared-memory channel: one direction of the client's region (a byte
// ring, a command mailbox and four named events) and the two endpoints that
// work on it. The server reads block 1 and writes block 0; the client takes
// the opposite roles with the same classes.
#ifndef NERIX_SERVICE_SERVICE_H
#define NERIX_SERVICE_SERVICE_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace Nerix {

// Thrown by value out of ServiceReader::WaitForData when the peer sends CmdAbort.
enum AbortCode : int32_t { AbortRequested = 0 };

}  // namespace Nerix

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
// A region name leaves room for ".alive" and the terminator in aliveName.
constexpr int32_t ChannelAliveNameSize = 100;
constexpr int32_t ChannelMaxRegionName = ChannelAliveNameSize - 7;

// Wire layout of one channel block; little-endian, no padding but `reserved`.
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

// One process's attachment to one block of the region.
class ServiceEndpoint {
public:
    ServiceEndpoint(const char *name, int32_t index) { Open(name, index); }
    virtual ~ServiceEndpoint() { Close(); }
    ServiceEndpoint(const ServiceEndpoint &) = delete;
    ServiceEndpoint &operator=(const ServiceEndpoint &) = delete;

    HANDLE mapping;
    void *view;
    ChannelBlock *block;
    HANDLE spaceEvent;
    HANDLE dataEvent;
    HANDLE commandEvent;
    HANDLE replyEvent;
    char aliveName[ChannelAliveNameSize];

    // True while the peer's ".alive" event can still be opened. A peer found
    // gone stays gone: its event cannot come back.
    bool PeerAlive();

protected:
    ServiceEndpoint() = default;
    void Open(const char *name, int32_t index);
    void Close();

    // How often a wait looks at the block before it sleeps, adapted to
    // whether looking has been paying off (block_access.h).
    int32_t looksBeforeSleeping;
    uint32_t waitsSinceLongLook;
    bool peerGone;
};

typedef void (*MessageFunction)(void *messageArea, void *context);

struct MessageHandler {
    MessageFunction function;
    void *context;
};

class ServiceReader : public ServiceEndpoint {
public:
    // flag 1 selects block 1, any other value block 0.
    ServiceReader(const char *name, int32_t flag);
    ~ServiceReader() override {}

    int32_t nextRead;
    HANDLE waitHandles[3];
    MessageHandler handlers[3];

    bool WaitForData(DWORD timeoutMs, HANDLE extraHandle);
    bool Peek(const unsigned char **segment, int32_t *length);
    bool Consume();
    void HandleCommand();
    void HandleMessage(void *payload);
    bool SetHandler(int32_t index, MessageFunction function, void *context);

private:
    void AnswerWaitingWriter();
    DWORD LookBeforeSleeping(DWORD count);
};

class ServiceWriter : public ServiceEndpoint {
public:
    ServiceWriter(const char *name, int32_t index) : ServiceEndpoint(name, index) {}
    ~ServiceWriter() override {}

    bool Write(const void *source, DWORD *length);
    bool WriteAll(const void *source, DWORD length, DWORD timeoutMs);
    bool Drain(DWORD timeoutMs);
    bool SendCommand(int32_t command, DWORD timeoutMs);
    bool Notify(const void *payload, DWORD length, DWORD timeoutMs);

private:
    void WakeWaitingReader();
    bool WaitUntilEmpty(DWORD timeoutMs);
    bool WorthSleepingFor();

    // When the ".alive" event was last found, for WorthSleepingFor.
    bool aliveSeen = false;
    DWORD aliveSeenAt = 0;
};

#endif
