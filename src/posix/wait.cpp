// WaitForSingleObject and WaitForMultipleObjects (wait for any one).
//
// Every wait reads all `seq` words before it looks at any `signaled` word and
// then sleeps until one of those words changes, so a SetEvent between the look
// and the sleep is never lost. Several events are slept on together with
// futex_waitv (Linux 5.16 and later); one event uses FUTEX_WAIT_BITSET, which
// also takes an absolute deadline. Deadlines are absolute CLOCK_MONOTONIC
// times, so a wait interrupted by a signal (EINTR) resumes with what is left,
// and a changed wall clock does not move it.
//
// A SIGKILLed waiter leaves its count in `waiters`; SetEvent then makes a
// wake-up call nobody needs, which costs time but never a lost wake-up.
#include "event_state.h"
#include "handles.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace Nerix::Posix {
namespace {

// The kernel's struct futex_waitv, written out because older headers lack it.
struct FutexWaiter {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};
constexpr long FutexWaitvSyscall = 449;
constexpr uint32_t FutexSize32 = 0x02;  // FUTEX2_SIZE_U32, shared (not FUTEX2_PRIVATE)

timespec DeadlineAfter(DWORD milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += milliseconds / 1000;
    now.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

// 0 when woken or the word changed; otherwise the errno of the sleep.
int SleepOnWords(ObjectHeader *const *headers, const uint32_t *seen, DWORD count,
                 const timespec *deadline) {
    long result;
    if (count == 1) {
        result = syscall(SYS_futex, &headers[0]->seq, FUTEX_WAIT_BITSET, seen[0], deadline,
                         nullptr, FUTEX_BITSET_MATCH_ANY);
    } else {
        FutexWaiter waiters[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < count; ++i) {
            waiters[i] = FutexWaiter{seen[i], reinterpret_cast<uint64_t>(&headers[i]->seq),
                                     FutexSize32, 0};
        }
        result = syscall(FutexWaitvSyscall, waiters, count, 0, deadline, CLOCK_MONOTONIC);
    }
    if (result >= 0 || errno == EAGAIN) return 0;
    return errno;
}

int TakeLowest(ObjectHeader *const *headers, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        if (EventTryTake(headers[i])) return static_cast<int>(i);
    }
    return -1;
}

double MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

// Before it sleeps, a wait watches its events for a few microseconds: a peer
// that answers at once (the two sides of a channel passing a ring back and
// forth) is then seen without either process going to sleep, which spares two
// wake-ups of a sleeping CPU per round trip.
//
// Watching by pausing alone only helps when the peer runs on another CPU.
// When both share one (a process limited to one CPU, or two that the
// scheduler put on the same one), the peer cannot run while this thread
// spins, and a 30 us spin made every round trip cost that much (about 70 us
// for the first round trips of a new pair of processes, before the scheduler
// moved them apart). So after 1 us of pausing the spin gives the processor away
// (sched_yield) at every round: a peer that is ready on this CPU runs at
// once, sets the event without a wake-up call (nobody sleeps on it), and this
// thread takes it when it comes back. With nothing else ready on the CPU the
// yield returns at once and the spin goes on as before. The pause-only phase
// catches the usual answer from another CPU (well under a microsecond)
// before a yield could hand the CPU to some unrelated task for its whole
// slice. On a process limited to one CPU the spin yields from the start.
constexpr double SpinNs = 30000;
constexpr double PauseOnlyNs = 1000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The CPUs this process may run on, not those the machine has.
bool SeveralCpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    return CPU_COUNT(&allowed) > 1;
}

int SpinBriefly(ObjectHeader *const *headers, DWORD count) {
    static const bool severalCpus = SeveralCpus();
    const double started = MonotonicNs();
    const double yieldFrom = severalCpus ? started + PauseOnlyNs : started;
    const double until = started + SpinNs;
    int roundsPerLook = severalCpus ? 64 : 1;
    for (;;) {
        for (int round = 0; round < roundsPerLook; ++round) {
            for (DWORD i = 0; i < count; ++i) {
                if (LoadWord(&headers[i]->signaled) != 0) {
                    int taken = TakeLowest(headers, count);
                    if (taken >= 0) return taken;
                }
            }
            CpuRelax();
        }
        double now = MonotonicNs();
        if (now >= until) return -1;
        if (now >= yieldFrom) {
            sched_yield();
            roundsPerLook = 1;
        }
    }
}

// Sleeps until the deadline, or for ever without one: a wait on nothing but
// the current process.
DWORD SleepUntil(const timespec *deadline) {
    for (;;) {
        if (deadline == nullptr) {
            pause();
        } else if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, nullptr) == 0) {
            return WAIT_TIMEOUT;
        }
    }
}

DWORD WaitForAny(DWORD count, const HANDLE *handles, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every header mapped for the whole wait, even when
    // another thread closes a handle meanwhile. INVALID_HANDLE_VALUE is the
    // current process, as on Windows: it cannot end while it waits, so it is
    // left out of the events, and indexOf maps an event back to its handle.
    std::shared_ptr<SharedObject> objects[MAXIMUM_WAIT_OBJECTS];
    ObjectHeader *headers[MAXIMUM_WAIT_OBJECTS];
    DWORD indexOf[MAXIMUM_WAIT_OBJECTS];
    DWORD events = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (handles[i] == INVALID_HANDLE_VALUE) continue;
        DWORD access = 0;
        objects[events] = HandleTable::Instance().FindWaitable(handles[i], &access);
        if (!objects[events]) {
            // A mapping's handle lacks the right to wait, which Windows checks first.
            if (HandleTable::Instance().Find(handles[i], ObjectKind::Mapping, nullptr)) {
                SetLastError(ERROR_ACCESS_DENIED);
            }
            return WAIT_FAILED;
        }
        if ((access & SYNCHRONIZE) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        headers[events] = objects[events]->Header();
        indexOf[events] = i;
        ++events;
    }
    auto signalled = [&](int taken) { return WAIT_OBJECT_0 + indexOf[taken]; };
    int taken = TakeLowest(headers, events);
    if (taken >= 0) return signalled(taken);
    if (milliseconds == 0) return WAIT_TIMEOUT;
    timespec deadline{};
    const timespec *limit = nullptr;
    if (milliseconds != INFINITE) {
        deadline = DeadlineAfter(milliseconds);
        limit = &deadline;
    }
    if (events == 0) return SleepUntil(limit);
    taken = SpinBriefly(headers, events);
    if (taken >= 0) return signalled(taken);

    for (DWORD i = 0; i < events; ++i) __atomic_add_fetch(&headers[i]->waiters, 1, __ATOMIC_SEQ_CST);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        uint32_t seen[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < events; ++i) seen[i] = LoadWord(&headers[i]->seq);
        taken = TakeLowest(headers, events);
        if (taken >= 0) {
            result = signalled(taken);
            break;
        }
        int slept = SleepOnWords(headers, seen, events, limit);
        if (slept == 0 || slept == EINTR) continue;
        if (slept == ETIMEDOUT) {
            taken = TakeLowest(headers, events);
            if (taken >= 0) result = signalled(taken);
            break;
        }
        SetLastError(slept == ENOSYS ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        result = WAIT_FAILED;
        break;
    }
    for (DWORD i = 0; i < events; ++i) __atomic_sub_fetch(&headers[i]->waiters, 1, __ATOMIC_SEQ_CST);
    return result;
}

}  // namespace
}  // namespace Nerix::Posix

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return Nerix::Posix::WaitForAny(1, &object, milliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll,
                                               DWORD milliseconds) {
    if (waitAll) {
        // Nothing in the program waits for all; an emulation that takes several
        // auto-reset events atomically across processes is not worth its risk.
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    return Nerix::Posix::WaitForAny(count, handles, milliseconds);
}
