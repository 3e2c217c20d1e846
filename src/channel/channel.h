// The two endpoints of a channel block (src/protocol/channel_block.h): the
// reader and the writer of one direction of the client's region. The server
// reads block 1 and writes block 0; the client takes the opposite roles with
// the same classes, and only tells them differently whether the other side
// still lives.
#ifndef NERIX_CHANNEL_CHANNEL_H
#define NERIX_CHANNEL_CHANNEL_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "channel_block.h"
#include "display_messages.h"

namespace Nerix {

// Asks whether the process at the other end of the region still runs.
typedef bool (*PeerAliveFunction)(void *context);

// One process's attachment to one block of the region.
class ChannelEndpoint {
public:
    ChannelEndpoint(const char *name, int32_t index) { Open(name, index); }
    virtual ~ChannelEndpoint() { Close(); }
    ChannelEndpoint(const ChannelEndpoint &) = delete;
    ChannelEndpoint &operator=(const ChannelEndpoint &) = delete;

    // The block attached to; null when the region or the block failed the
    // checks at opening, and then every other call fails or does nothing.
    ChannelBlock *Block() const { return block; }
    HANDLE Mapping() const { return mapping; }
    void *View() const { return view; }
    HANDLE SpaceEvent() const { return spaceEvent; }
    HANDLE DataEvent() const { return dataEvent; }
    HANDLE CommandEvent() const { return commandEvent; }
    HANDLE ReplyEvent() const { return replyEvent; }
    // The client's ".alive" event for this region.
    const char *AliveName() const { return aliveName; }

    // Whether the other side still lives: by default, whether the client's
    // alive event can still be opened (the server's view); WatchPeer puts the
    // owner's own test in its place. A peer found gone stays gone.
    bool PeerAlive();

    // Replaces the alive event by `function`, asked after every wait of
    // `sliceMs` that passed unanswered. The client asks whether the server
    // process still runs, which it knows at once, so it looks more often.
    void WatchPeer(PeerAliveFunction function, void *context, DWORD sliceMs);

    // True when every byte written has been taken (and the ring is sound).
    bool RingEmpty() const;

protected:
    void Open(const char *name, int32_t index);
    void Close();

    HANDLE mapping;
    void *view;
    ChannelBlock *block;
    HANDLE spaceEvent;
    HANDLE dataEvent;
    HANDLE commandEvent;
    HANDLE replyEvent;
    char aliveName[ChannelAliveNameSize];

    // How often a wait looks at the block before it sleeps, adapted to
    // whether looking has been paying off (block_access.h).
    int32_t looksBeforeSleeping;
    uint32_t waitsSinceLongLook;
    bool peerGone;
    // No wait lasts longer than this, so that a peer that has gone is noticed.
    DWORD waitSliceMs;
    PeerAliveFunction peerAlive;
    void *peerAliveContext;
};

typedef void (*MessageFunction)(void *messageArea, void *context);

struct MessageHandler {
    MessageFunction function;
    void *context;
};

class ChannelReader : public ChannelEndpoint {
public:
    // flag 1 selects block 1, any other value block 0.
    ChannelReader(const char *name, int32_t flag);
    ~ChannelReader() override {}

    // True once bytes are unread. False when the wait ended without them: the
    // time ran out, extraHandle was signalled, the peer has gone, or the peer
    // sent CmdAbort (answered before the wait returns; AbortReceived says so).
    bool WaitForData(DWORD timeoutMs, HANDLE extraHandle);
    // Whether the last WaitForData ended on the peer's CmdAbort. The server
    // ends on it; the client, to whom a server has no abort to send, waits on.
    bool AbortReceived() const { return abortReceived_; }
    bool Peek(const unsigned char **segment, int32_t *length);
    // Releases what the last Peek handed out.
    void Consume();
    // Answers the command in the mailbox: CmdSync and CmdMessage with
    // ReplyDone, an unknown code with ReplyBadCommand. True when it was
    // CmdAbort (answered with ReplyDone).
    bool HandleCommand();
    // Hands a CmdMessage's payload to the handler of its type; a type with
    // no handler, or none of ours, is dropped.
    void HandleMessage(void *payload);
    // The handler of messages of `type` (PageEventMessageType,
    // ImageMessageType or DeviceMessageType); false for any other type.
    bool SetHandler(int32_t type, MessageFunction function, void *context);

    // Where the segment that Peek handed out ends (the next Consume's readPos).
    int32_t NextRead() const { return nextRead; }

private:
    // The handles a wait waits on, in the order that decides which wins.
    enum WaitSlot : DWORD { DataSlot = 0, CommandSlot = 1, ExtraSlot = 2, WaitSlotCount = 3 };

    void AnswerWaitingWriter();
    DWORD LookBeforeSleeping(DWORD count);

    int32_t nextRead = 0;
    HANDLE waitHandles[WaitSlotCount];
    MessageHandler handlers[MessageTypeCount];
    bool abortReceived_ = false;
};

class ChannelWriter : public ChannelEndpoint {
public:
    ChannelWriter(const char *name, int32_t index) : ChannelEndpoint(name, index) {}
    ~ChannelWriter() override {}

    bool Write(const void *source, DWORD *length);
    bool WriteAll(const void *source, DWORD length, DWORD timeoutMs);
    bool Drain(DWORD timeoutMs);
    bool SendCommand(int32_t command, DWORD timeoutMs);
    bool Notify(const void *payload, DWORD length, DWORD timeoutMs);
    // Wakes a waiting reader and waits until it has taken every byte: a
    // Drain without its CmdSync.
    bool WaitUntilEmpty(DWORD timeoutMs);

private:
    void WakeWaitingReader();
    bool AnswerSeenByLooking();
    bool WorthSleepingFor();

    // When the peer was last found alive, for WorthSleepingFor.
    bool aliveSeen = false;
    DWORD aliveSeenAt = 0;
};

}  // namespace Nerix

#endif
