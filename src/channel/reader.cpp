// The reading end of a block: waits for bytes, hands them out in place,
// answers the writer's commands.
#include "channel.h"

#include <string.h>

#include "block_access.h"

namespace Nerix {

namespace {

// Commands handled one after another, with no wait that timed out between
// them, before the reader asks whether the client still lives.
constexpr int CommandsBetweenLooksAtTheClient = 1000;

}  // namespace

ChannelReader::ChannelReader(const char *name, int32_t flag) : ChannelEndpoint(name, flag == 1 ? 1 : 0) {
    waitHandles[DataSlot] = dataEvent;
    waitHandles[CommandSlot] = commandEvent;
    waitHandles[ExtraSlot] = nullptr;
    for (MessageHandler &handler : handlers) handler = MessageHandler{nullptr, nullptr};
}

// The ring is empty: a writer waiting for that may go on.
void ChannelReader::AnswerWaitingWriter() {
    if (Load(block->writerWaiting) != 0) {
        Store(block->writerWaiting, 0);
        SetEvent(spaceEvent);
    }
}

bool ChannelReader::WaitForData(DWORD timeoutMs, HANDLE extraHandle) {
    abortReceived_ = false;
    int32_t unread = UnreadBytes(block);
    if (unread != 0) return unread > 0;
    AnswerWaitingWriter();
    if (timeoutMs == 0) return UnreadBytes(block) > 0;
    ResetEvent(dataEvent);
    unread = UnreadBytes(block);
    if (unread != 0) return unread > 0;

    int commandsInARow = 0;
    DWORD count = ExtraSlot;
    if (extraHandle != nullptr) {
        waitHandles[ExtraSlot] = extraHandle;
        count = ExtraSlot + 1;
    }
    for (;;) {
        DWORD result = LookBeforeSleeping(count);
        if (result == WAIT_TIMEOUT) {
            if (UnreadBytes(block) != 0) break;
            Store(block->readerWaiting, 1);
            // A writer that stored writePos before it could see the raised
            // flag has not signalled: look once more before sleeping.
            unread = UnreadBytes(block);
            if (unread != 0) {
                Store(block->readerWaiting, 0);
                break;
            }
            DWORD started = GetTickCount();
            DWORD slice = timeoutMs < waitSliceMs ? timeoutMs : waitSliceMs;
            result = WaitForMultipleObjects(count, waitHandles, FALSE, slice);
            Store(block->readerWaiting, 0);
            if (timeoutMs != INFINITE) {
                DWORD elapsed = GetTickCount() - started;
                timeoutMs = timeoutMs < elapsed ? 0 : timeoutMs - elapsed;
            }
        }
        if (result == WAIT_TIMEOUT && timeoutMs != 0 && PeerAlive()) {
            // the client lives: wait on
        } else if (result == WAIT_OBJECT_0 + CommandSlot && UnreadBytes(block) > 0) {
            // The writer sent the command after bytes that this wait has not
            // handed out: it stored them just after the last look, while the
            // flag was down, so no DataEvent came. A command is answered only
            // once the bytes before it are taken (a CmdSync answered now would
            // tell the client its bytes had been run), so the signal is put
            // back for the next wait.
            SetEvent(commandEvent);
            break;
        } else if (result == WAIT_OBJECT_0 + CommandSlot) {
            if (HandleCommand()) {
                abortReceived_ = true;
                return false;
            }
            // A CommandEvent that stays set would keep this loop from ever
            // sleeping, and so from noticing that the client has gone.
            if (++commandsInARow == CommandsBetweenLooksAtTheClient) {
                commandsInARow = 0;
                if (!PeerAlive()) break;
            }
        } else if (result == WAIT_OBJECT_0 + DataSlot && timeoutMs != 0) {
            // A DataEvent with no bytes was meant for an earlier wait: a writer
            // that saw readerWaiting raised just before this reader found its
            // bytes sets it late. No reason to stop waiting.
            ResetEvent(dataEvent);
        } else {
            break;
        }
        unread = UnreadBytes(block);
        if (unread != 0) break;
        // A writer that raised its flag after this wait began is answered here,
        // not only at the next Consume or the next call.
        AnswerWaitingWriter();
    }
    return UnreadBytes(block) > 0;
}

// Looks for bytes and for the wait handles for a short while, without
// sleeping. Gives what a wait of 0 ms on the handles gave, or WAIT_TIMEOUT
// when nothing came (bytes that came show in the positions).
DWORD ChannelReader::LookBeforeSleeping(DWORD count) {
    DWORD result = WAIT_TIMEOUT;
    bool found = false;
    int32_t looks = LooksForThisWait(looksBeforeSleeping, waitsSinceLongLook);
    int32_t look = 0;
    for (; look < looks && !found; ++look) {
        if (UnreadBytes(block) != 0) {
            found = true;
        } else if (look % 16 == 0) {
            // Taking an event costs more than loading a position: the handles
            // are looked at only now and then.
            result = WaitForMultipleObjects(count, waitHandles, FALSE, 0);
            found = result != WAIT_TIMEOUT;
        }
        if (!found) PauseBetweenLooks();
    }
    AfterLooking(looksBeforeSleeping, found, look);
    return result;
}

bool ChannelReader::Peek(const unsigned char **segment, int32_t *length) {
    RingSnapshot ring = TakeSnapshot(block);
    if (!ring.Valid() || ring.readPos == ring.writePos) return false;
    if (ring.writePos > ring.readPos) {
        *length = ring.writePos - ring.readPos;
        nextRead = ring.writePos;
    } else {
        // Wrapped: this segment runs to the ring's end, the rest comes next.
        *length = ring.ringSize - ring.readPos;
        nextRead = 0;
    }
    *segment = block->ring + ring.readPos;
    return true;
}

void ChannelReader::Consume() {
    if (block == nullptr) return;
    Store(block->readPos, nextRead);
    // SpaceEvent means "empty", not "some room": a writer is woken only once
    // everything has been taken.
    if (Load(block->writerWaiting) != 0 && Load(block->writePos) == nextRead) {
        Store(block->writerWaiting, 0);
        SetEvent(spaceEvent);
    }
}

bool ChannelReader::HandleCommand() {
    if (block == nullptr) return false;
    int32_t command = Load(block->command);
    int32_t reply = ReplyDone;
    bool abort = false;
    switch (command) {
    case CmdSync:
        break;
    case CmdAbort:
        abort = true;
        break;
    case CmdMessage:
        // The handler has returned before the writer sees the reply.
        HandleMessage(block->messageArea);
        break;
    default:
        reply = ReplyBadCommand;
        break;
    }
    Store(block->reply, reply);
    SetEvent(replyEvent);
    return abort;
}

void ChannelReader::HandleMessage(void *payload) {
    int32_t type;
    memcpy(&type, payload, sizeof type);
    if (type < 0 || type >= MessageTypeCount) return;
    const MessageHandler &handler = handlers[type];
    if (handler.function != nullptr) handler.function(payload, handler.context);
}

bool ChannelReader::SetHandler(int32_t type, MessageFunction function, void *context) {
    if (type < 0 || type >= MessageTypeCount) return false;
    handlers[type] = MessageHandler{function, context};
    return true;
}

}  // namespace Nerix
