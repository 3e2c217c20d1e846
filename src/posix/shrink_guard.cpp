// The table of noted mappings and the SIGBUS handler that reads it.
//
// The handler runs on the faulting thread at any moment, also while another
// thread notes or forgets a mapping: the table is a list of fixed chunks that
// are never freed, each slot claimed and released with atomics by the
// threads that note and forget.
//
// Traps worked around here:
// - The fault may come from inside a sanitizer's runtime, which holds its own
//   locks then (ThreadSanitizer's atomic store to a lost page did): the
//   handler takes no lock, and nothing it runs is instrumented. It reads the
//   slots with plain volatile loads of aligned words, replaces the memory with
//   the mmap system call itself (the sanitizers intercept the library's
//   mmap), and marks with plain stores.
// - The page size is read before the guard is installed: sysconf may not be
//   safe in a handler.
#include "shrink_guard.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>

#if defined(__clang__) || defined(__GNUC__)
#define NERIX_UNINSTRUMENTED __attribute__((no_sanitize("thread", "address", "undefined")))
#else
#define NERIX_UNINSTRUMENTED
#endif

namespace Nerix::Posix {
namespace {

enum SlotState : uint32_t { Free = 0, Changing = 1, InUse = 2 };

// Written by noting and forgetting threads with atomics; the handler only
// loads, and stores `shrunk`.
struct Slot {
    uint32_t state;
    int protection;
    uintptr_t base;
    size_t length;
    uint32_t shrunk;
};

constexpr size_t SlotsPerChunk = 256;

struct Chunk {
    Slot slots[SlotsPerChunk];
    Chunk *next;
};

Chunk FirstChunk;
uint64_t ShrunkCount = 0;  // stored by the handler, loaded by anyone
size_t PageBytes = 4096;   // set before the guard is installed
// What SIGBUS did before the guard; written once, before the guard is installed.
struct sigaction Previous;

template <typename T>
NERIX_UNINSTRUMENTED T LoadInHandler(const T &field) {
    return *static_cast<const volatile T *>(&field);
}

template <typename T>
NERIX_UNINSTRUMENTED void StoreInHandler(T &field, T value) {
    *static_cast<volatile T *>(&field) = value;
}

NERIX_UNINSTRUMENTED size_t PageRounded(size_t length) { return (length + PageBytes - 1) / PageBytes * PageBytes; }

NERIX_UNINSTRUMENTED Slot *SlotHolding(uintptr_t address) {
    for (Chunk *chunk = &FirstChunk; chunk != nullptr; chunk = LoadInHandler(chunk->next)) {
        for (Slot &slot : chunk->slots) {
            if (LoadInHandler(slot.state) != InUse) continue;
            uintptr_t base = LoadInHandler(slot.base);
            if (address >= base && address - base < PageRounded(LoadInHandler(slot.length))) return &slot;
        }
    }
    return nullptr;
}

NERIX_UNINSTRUMENTED void *ZerosAt(void *base, size_t length, int protection) {
#ifdef SYS_mmap2
    long result = syscall(SYS_mmap2, base, length, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#else
    long result = syscall(SYS_mmap, base, length, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#endif
    return result == -1 ? MAP_FAILED : reinterpret_cast<void *>(result);
}

// The fault is not ours: what would have happened without the guard.
NERIX_UNINSTRUMENTED void PassOn(int signal, siginfo_t *info, void *context) {
    if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr) {
        Previous.sa_sigaction(signal, info, context);
        return;
    }
    if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
        Previous.sa_handler(signal);
        return;
    }
    // The default action: a fault comes again once the handler has returned;
    // a signal somebody sent is sent again.
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signal);
}

NERIX_UNINSTRUMENTED void OnBusError(int signal, siginfo_t *info, void *context) {
    int savedErrno = errno;
    // BUS_ADRERR is the fault of a page past the end of a mapped file.
    if (info != nullptr && info->si_code == BUS_ADRERR) {
        Slot *slot = SlotHolding(reinterpret_cast<uintptr_t>(info->si_addr));
        if (slot != nullptr) {
            void *base = reinterpret_cast<void *>(LoadInHandler(slot->base));
            if (ZerosAt(base, PageRounded(LoadInHandler(slot->length)), LoadInHandler(slot->protection)) !=
                MAP_FAILED) {
                if (LoadInHandler(slot->shrunk) == 0) {
                    StoreInHandler(slot->shrunk, 1u);
                    StoreInHandler(ShrunkCount, LoadInHandler(ShrunkCount) + 1);
                }
                errno = savedErrno;
                return;
            }
        }
    }
    PassOn(signal, info, context);
    errno = savedErrno;
}

template <typename T>
T Load(const T &field) {
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}

template <typename T>
void Store(T &field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}

bool Claim(uint32_t &state, uint32_t from) {
    return __atomic_compare_exchange_n(&state, &from, static_cast<uint32_t>(Changing), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

Slot *FindNoted(uintptr_t address) {
    for (Chunk *chunk = &FirstChunk; chunk != nullptr; chunk = Load(chunk->next)) {
        for (Slot &slot : chunk->slots) {
            if (Load(slot.state) != InUse) continue;
            uintptr_t base = Load(slot.base);
            if (address >= base && address - base < PageRounded(Load(slot.length))) return &slot;
        }
    }
    return nullptr;
}

}  // namespace

void NoteMapping(void *base, size_t length, int protection) {
    for (Chunk *chunk = &FirstChunk;;) {
        for (Slot &slot : chunk->slots) {
            if (!Claim(slot.state, Free)) continue;
            Store(slot.base, reinterpret_cast<uintptr_t>(base));
            Store(slot.length, length);
            Store(slot.protection, protection);
            Store(slot.shrunk, 0u);
            Store(slot.state, static_cast<uint32_t>(InUse));
            return;
        }
        Chunk *next = Load(chunk->next);
        if (next == nullptr) {
            // Out of memory (a server at its address-space cap, say), the
            // mapping goes unnoted: a shrink of it ends the process as any
            // SIGBUS would, where a throw here would end it at once.
            Chunk *added = new (std::nothrow) Chunk();
            if (added == nullptr) return;
            if (__atomic_compare_exchange_n(&chunk->next, &next, added, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
                next = added;
            else
                delete added;  // another thread added one first: `next` is that one
        }
        chunk = next;
    }
}

void ForgetMapping(void *base) {
    uintptr_t wanted = reinterpret_cast<uintptr_t>(base);
    for (Chunk *chunk = &FirstChunk; chunk != nullptr; chunk = Load(chunk->next)) {
        for (Slot &slot : chunk->slots) {
            if (Load(slot.base) != wanted || !Claim(slot.state, InUse)) continue;
            Store(slot.base, uintptr_t{0});
            Store(slot.state, static_cast<uint32_t>(Free));
            return;
        }
    }
}

bool GuardAgainstShrinking() {
    static std::mutex lock;
    static bool installed = false;
    std::lock_guard<std::mutex> guard(lock);
    if (installed) return true;
    PageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction ours = {};
    ours.sa_sigaction = OnBusError;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGBUS, nullptr, &Previous) != 0) return false;
    installed = sigaction(SIGBUS, &ours, nullptr) == 0;
    return installed;
}

bool MappingShrank(const void *address) {
    if (Load(ShrunkCount) == 0) return false;
    Slot *slot = FindNoted(reinterpret_cast<uintptr_t>(address));
    return slot != nullptr && Load(slot->shrunk) != 0;
}

uint64_t MappingsShrunk() { return Load(ShrunkCount); }

}  // namespace Nerix::Posix
