// How the endpoints touch the fields of a ChannelBlock that the other process
// changes at any moment.
//
// Every shared field is read and written through these atomic accesses: a
// plain load of memory that another process writes is a data race that the
// compiler may merge, hoist out of a loop or reorder. They are sequentially
// consistent, not merely acquire and release, because the waiting handshake is
// a store followed by a load of a different field on each side ("raise my
// flag, then look at your position" against "move my position, then look at
// your flag"); only a total order keeps both sides from missing each other.
// On x86 that costs one locked store per position or flag change and nothing
// on loads.
//
// The ring bytes themselves are plain memory: the position stores order them.
#ifndef NERIX_CHANNEL_BLOCK_ACCESS_H
#define NERIX_CHANNEL_BLOCK_ACCESS_H

#include "channel.h"

namespace Nerix {

inline int32_t Load(const int32_t &field) { return __atomic_load_n(&field, __ATOMIC_SEQ_CST); }

inline uint8_t Load(const uint8_t &field) { return __atomic_load_n(&field, __ATOMIC_SEQ_CST); }

inline void Store(int32_t &field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_SEQ_CST); }

inline void Store(uint8_t &field, uint8_t value) { __atomic_store_n(&field, value, __ATOMIC_SEQ_CST); }

// ringSize and both positions, each read once. The client may write anything
// into them at any time, so every operation takes one snapshot, checks it and
// works only with the snapshot; a value out of range ends the operation. An
// endpoint that attached to no block takes a snapshot that is never valid.
struct RingSnapshot {
    int32_t ringSize;
    int32_t readPos;
    int32_t writePos;

    bool Valid() const {
        return ringSize >= 2 && ringSize <= ChannelRingCapacity && readPos >= 0 &&
               readPos < ringSize && writePos >= 0 && writePos < ringSize;
    }
    int32_t Unread() const {
        int32_t unread = writePos - readPos;
        return unread < 0 ? unread + ringSize : unread;
    }
};

inline RingSnapshot TakeSnapshot(const ChannelBlock *block) {
    RingSnapshot snapshot{0, 0, 0};
    if (block == nullptr) return snapshot;
    snapshot.ringSize = Load(block->ringSize);
    snapshot.readPos = Load(block->readPos);
    snapshot.writePos = Load(block->writePos);
    return snapshot;
}

// Number of unread bytes, or -1 when the client has left the ring out of range.
inline int32_t UnreadBytes(const ChannelBlock *block) {
    RingSnapshot snapshot = TakeSnapshot(block);
    return snapshot.Valid() ? snapshot.Unread() : -1;
}

// Before a side goes to sleep in a wait it looks again for a while: when the
// two processes run on different processors the other one usually answers
// within microseconds, while a sleep and its wake-up cost tens of them. When
// they share one processor, looking only keeps the other from running. So the
// number of looks adapts: a wait that looking ended makes the next one look
// twice as long, a wait that had to sleep shortens it by an eighth (slowly,
// so that the odd wait for a peer that is busy elsewhere does not undo it);
// and every so often one wait looks for the longest time, in case the
// processes have moved apart since. A look costs a load and a pause; the
// longest look takes a fraction of a millisecond. An endpoint starts with the
// fewest looks, and the long look is rare, because on one processor every
// look is lost time (the wait behind them hands the processor over, see
// src/posix/wait.cpp): with 32 looks at the least and a long look every 64th
// wait, a CmdSync round trip on one processor took 9 us instead of 6.
constexpr int32_t MostLooksBeforeSleeping = 2000;
constexpr int32_t FewestLooksBeforeSleeping = 4;
constexpr uint32_t WaitsBetweenLongLooks = 1024;

inline int32_t LooksForThisWait(int32_t &looks, uint32_t &waitsSinceLongLook) {
    if (++waitsSinceLongLook < WaitsBetweenLongLooks) return looks;
    waitsSinceLongLook = 0;
    return MostLooksBeforeSleeping;
}

// `used` looks were made when looking ended the wait (`found`).
inline void AfterLooking(int32_t &looks, bool found, int32_t used) {
    if (found) {
        int32_t more = 2 * (used > looks ? used : looks);
        looks = more < MostLooksBeforeSleeping ? more : MostLooksBeforeSleeping;
    } else {
        int32_t fewer = looks - looks / 8;
        looks = fewer > FewestLooksBeforeSleeping ? fewer : FewestLooksBeforeSleeping;
    }
}

// Tells the processor that this is a busy wait, where it knows how.
inline void PauseBetweenLooks() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // namespace Nerix

#endif
