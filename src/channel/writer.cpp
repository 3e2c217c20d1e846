// The writing end of a block: fills the ring, waits for it to empty, sends
// commands and messages.
#include "channel.h"

#include <string.h>

#include "block_access.h"

namespace Nerix {

namespace {

// How long a client found alive counts as alive before a writer sleeps.
constexpr DWORD AliveFoundValidMs = 10;

}  // namespace

// Whether the client is still there to wake a writer that sleeps. Opening the
// alive event is a system call, and on one processor a writer sleeps at
// every handover, so a client found alive counts as alive for a few
// milliseconds; one that dies meanwhile is noticed at the end of the slice.
bool ChannelWriter::WorthSleepingFor() {
    if (peerGone) return false;
    DWORD now = GetTickCount();
    if (aliveSeen && now - aliveSeenAt < AliveFoundValidMs) return true;
    aliveSeen = PeerAlive();
    aliveSeenAt = now;
    return aliveSeen;
}

void ChannelWriter::WakeWaitingReader() {
    if (Load(block->readerWaiting) != 0) {
        Store(block->readerWaiting, 0);
        SetEvent(dataEvent);
    }
}

bool ChannelWriter::Write(const void *source, DWORD *length) {
    RingSnapshot ring = TakeSnapshot(block);
    if (!ring.Valid()) {
        *length = 0;
        return false;
    }
    int32_t free = ring.readPos - ring.writePos;
    if (free <= 0) free += ring.ringSize;
    // One byte always stays free, so that a full ring differs from an empty one.
    DWORD taken = *length < static_cast<DWORD>(free) ? *length : static_cast<DWORD>(free - 1);
    *length = taken;
    if (taken == 0) return false;

    const unsigned char *bytes = static_cast<const unsigned char *>(source);
    DWORD toEnd = static_cast<DWORD>(ring.ringSize - ring.writePos);
    DWORD first = taken < toEnd ? taken : toEnd;
    memcpy(block->ring + ring.writePos, bytes, first);
    if (taken > first) memcpy(block->ring, bytes + first, taken - first);
    int32_t end = ring.writePos + static_cast<int32_t>(taken);
    if (end >= ring.ringSize) end -= ring.ringSize;

    // Stored once, after every byte is in place.
    Store(block->writePos, end);
    if (Load(block->readerWaiting) != 0 && Load(block->readPos) != end) {
        Store(block->readerWaiting, 0);
        SetEvent(dataEvent);
    }
    return true;
}

bool ChannelWriter::WriteAll(const void *source, DWORD length, DWORD timeoutMs) {
    const unsigned char *cursor = static_cast<const unsigned char *>(source);
    DWORD remaining = length;
    for (;;) {
        DWORD taken = remaining;
        Write(cursor, &taken);
        remaining -= taken;
        if (remaining == 0) return true;
        cursor += taken;
        if (!Drain(timeoutMs)) return false;
    }
}

// Waits until the reader has taken every byte. INFINITE waits in slices and
// gives up once the client has gone.
bool ChannelWriter::WaitUntilEmpty(DWORD timeoutMs) {
    if (block == nullptr) return false;
    WakeWaitingReader();
    int32_t looks = LooksForThisWait(looksBeforeSleeping, waitsSinceLongLook);
    for (int32_t look = 0; look < looks; ++look) {
        int32_t unread = UnreadBytes(block);
        if (unread <= 0) {
            AfterLooking(looksBeforeSleeping, true, look);
            return unread == 0;
        }
        PauseBetweenLooks();
    }
    AfterLooking(looksBeforeSleeping, false, looks);
    DWORD remaining = timeoutMs;
    for (;;) {
        ResetEvent(spaceEvent);
        int32_t unread = UnreadBytes(block);
        if (unread <= 0) return unread == 0;
        Store(block->writerWaiting, 1);
        // A reader that emptied the ring before it could see the raised flag
        // has not signalled: look once more before sleeping.
        DWORD result = WAIT_OBJECT_0;
        DWORD started = GetTickCount();
        // A client known to be gone will never empty the ring: without this
        // look every later write of a shutting-down server would sleep a slice.
        if (UnreadBytes(block) > 0)
            result = WorthSleepingFor()
                         ? WaitForSingleObject(spaceEvent, timeoutMs == INFINITE ? waitSliceMs : remaining)
                         : WAIT_FAILED;
        Store(block->writerWaiting, 0);
        unread = UnreadBytes(block);
        if (unread <= 0) return unread == 0;
        if (result == WAIT_FAILED) return false;
        if (timeoutMs != INFINITE) {
            // A SpaceEvent with bytes still unread was set late for an earlier
            // wait; only the time running out ends this one.
            DWORD elapsed = GetTickCount() - started;
            remaining = remaining < elapsed ? 0 : remaining - elapsed;
            if (result == WAIT_TIMEOUT || remaining == 0) return false;
        } else if (result == WAIT_TIMEOUT && !PeerAlive()) {
            return false;
        }
        WakeWaitingReader();
    }
}

bool ChannelWriter::Drain(DWORD timeoutMs) {
    int32_t unread = UnreadBytes(block);
    if (unread < 0) return false;
    if (unread > 0) {
        WakeWaitingReader();
        if (timeoutMs == 0 || !WaitUntilEmpty(timeoutMs)) return false;
    }
    if (timeoutMs != 0) return SendCommand(CmdSync, timeoutMs);
    return true;
}

// The answer is usually there within microseconds. The reader sets
// ReplyEvent just after it writes reply: a writer that went to sleep in that
// gap would wait for a wake-up, so it takes the event by looking too.
bool ChannelWriter::AnswerSeenByLooking() {
    bool answered = false;
    int32_t looks = LooksForThisWait(looksBeforeSleeping, waitsSinceLongLook);
    int32_t look = 0;
    for (; look < looks && !answered; ++look) {
        if (Load(block->reply) != 0) answered = WaitForSingleObject(replyEvent, 0) == WAIT_OBJECT_0;
        if (!answered) PauseBetweenLooks();
    }
    AfterLooking(looksBeforeSleeping, answered, look);
    return answered;
}

bool ChannelWriter::SendCommand(int32_t command, DWORD timeoutMs) {
    if (block == nullptr) return false;
    Store(block->command, command);
    Store(block->reply, 0);
    // Signalled once. The event stays set until the reader's wait takes it,
    // so nothing is gained by signalling again; and a second signal that
    // reaches a reader which has already taken the first makes it answer
    // twice, the second answer landing on the next command.
    SetEvent(commandEvent);
    bool answered = timeoutMs != 0 && AnswerSeenByLooking();
    DWORD remaining = timeoutMs;
    // Waits in slices; each slice that passes unanswered asks whether the
    // client still lives (nobody answers for one that has gone).
    while (!answered && remaining != 0 && WorthSleepingFor()) {
        DWORD slice = timeoutMs == INFINITE || remaining > waitSliceMs ? waitSliceMs : remaining;
        DWORD started = GetTickCount();
        DWORD result = WaitForSingleObject(replyEvent, slice);
        // A ReplyEvent with no reply was set late for an earlier command, one
        // whose writer had stopped waiting: this wait goes on.
        answered = result == WAIT_OBJECT_0 && Load(block->reply) != 0;
        if (result == WAIT_FAILED) break;
        if (timeoutMs != INFINITE) {
            DWORD elapsed = GetTickCount() - started;
            remaining = remaining < elapsed ? 0 : remaining - elapsed;
        }
        if (result == WAIT_TIMEOUT && Load(block->reply) == 0 && !PeerAlive()) break;
    }
    // Withdraws a signal that the reader has not taken.
    ResetEvent(commandEvent);
    return Load(block->reply) == ReplyDone;
}

bool ChannelWriter::Notify(const void *payload, DWORD length, DWORD timeoutMs) {
    if (block == nullptr || length > static_cast<DWORD>(ChannelMessageAreaSize)) return false;
    if (length != 0) memcpy(block->messageArea, payload, length);
    return SendCommand(CmdMessage, timeoutMs);
}

}  // namespace Nerix
