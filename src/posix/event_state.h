// The two words of an event in its shared header, and the futex calls on them.
//
// `signaled` is the state; `seq` changes on every SetEvent and is what waiters
// sleep on, so a waiter that read `seq` before looking at `signaled` can never
// miss a SetEvent that happens in between: the kernel sees the changed word
// and does not let it sleep. `waiters` lets SetEvent skip the wake-up call when
// nobody sleeps. All three are seq_cst: SetEvent stores `signaled` and `seq`
// before it reads `waiters`, a waiter raises `waiters` before it reads `seq`,
// so at least one of them sees the other.
#ifndef NERIX_POSIX_EVENT_STATE_H
#define NERIX_POSIX_EVENT_STATE_H

#include "named_object.h"

#include <cstdint>

namespace Nerix::Posix {

inline uint32_t LoadWord(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

// Takes the event for one waiter: auto-reset events by compare-and-swap, so
// exactly one of several waiters wins.
inline bool EventTryTake(ObjectHeader *header) {
    if (header->manualReset) return LoadWord(&header->signaled) != 0;
    uint32_t expected = 1;
    return __atomic_compare_exchange_n(&header->signaled, &expected, 0, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void EventSignal(ObjectHeader *header);

inline void EventClear(ObjectHeader *header) {
    __atomic_store_n(&header->signaled, 0, __ATOMIC_SEQ_CST);
}

}  // namespace Nerix::Posix

#endif
