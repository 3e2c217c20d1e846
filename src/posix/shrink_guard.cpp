// The table of noted mappings and the SIGBUS handler that reads it.
//
// The handler runs on the faulting thread at any moment, also while another
// thread notes or forgets a mapping: the table is a list of fixed chunks that
// are never freed, each slot claimed and released with atomics, and the
// handler calls nothing but mmap and sigaction.
#include "shrink_guard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace Nerix::Posix {
namespace {

enum SlotState : uint32_t { Free = 0, Changing = 1, InUse = 2 };

struct Slot {
    std::atomic<uint32_t> state{Free};
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> length{0};
    std::atomic<int> protection{0};
    std::atomic<uint32_t> shrunk{0};
};

constexpr size_t SlotsPerChunk = 256;

struct Chunk {
    Slot slots[SlotsPerChunk];
    std::atomic<Chunk *> next{nullptr};
};

Chunk FirstChunk;
std::atomic<uint64_t> ShrunkCount{0};
// What SIGBUS did before the guard; written once, before the guard is installed.
struct sigaction Previous;

size_t PageRounded(size_t length) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (length + page - 1) / page * page;
}

Slot *FindSlotHolding(uintptr_t address) {
    for (Chunk *chunk = &FirstChunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (Slot &slot : chunk->slots) {
            if (slot.state.load(std::memory_order_acquire) != InUse) continue;
            uintptr_t base = slot.base.load(std::memory_order_relaxed);
            if (address >= base && address - base < PageRounded(slot.length.load(std::memory_order_relaxed)))
                return &slot;
        }
    }
    return nullptr;
}

// The fault is not ours: what would have happened without the guard.
void PassOn(int signal, siginfo_t *info, void *context) {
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

void OnBusError(int signal, siginfo_t *info, void *context) {
    int savedErrno = errno;
    // BUS_ADRERR is the fault of a page past the end of a mapped file.
    if (info != nullptr && info->si_code == BUS_ADRERR) {
        Slot *slot = FindSlotHolding(reinterpret_cast<uintptr_t>(info->si_addr));
        if (slot != nullptr) {
            void *base = reinterpret_cast<void *>(slot->base.load(std::memory_order_relaxed));
            size_t length = PageRounded(slot->length.load(std::memory_order_relaxed));
            int protection = slot->protection.load(std::memory_order_relaxed);
            void *replaced =
                mmap(base, length, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (replaced != MAP_FAILED) {
                if (slot->shrunk.exchange(1) == 0) ShrunkCount.fetch_add(1);
                errno = savedErrno;
                return;
            }
        }
    }
    PassOn(signal, info, context);
    errno = savedErrno;
}

}  // namespace

void NoteMapping(void *base, size_t length, int protection) {
    for (Chunk *chunk = &FirstChunk;;) {
        for (Slot &slot : chunk->slots) {
            uint32_t expected = Free;
            if (!slot.state.compare_exchange_strong(expected, Changing)) continue;
            slot.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
            slot.length.store(length, std::memory_order_relaxed);
            slot.protection.store(protection, std::memory_order_relaxed);
            slot.shrunk.store(0, std::memory_order_relaxed);
            slot.state.store(InUse, std::memory_order_release);
            return;
        }
        Chunk *next = chunk->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            Chunk *added = new Chunk;
            if (chunk->next.compare_exchange_strong(next, added)) next = added;
            else delete added;  // another thread added one first: `next` is that one
        }
        chunk = next;
    }
}

void ForgetMapping(void *base) {
    uintptr_t wanted = reinterpret_cast<uintptr_t>(base);
    for (Chunk *chunk = &FirstChunk; chunk != nullptr; chunk = chunk->next.load(std::memory_order_acquire)) {
        for (Slot &slot : chunk->slots) {
            uint32_t expected = InUse;
            if (slot.base.load(std::memory_order_relaxed) != wanted) continue;
            if (!slot.state.compare_exchange_strong(expected, Changing)) continue;
            slot.base.store(0, std::memory_order_relaxed);
            slot.state.store(Free, std::memory_order_release);
            return;
        }
    }
}

bool GuardAgainstShrinking() {
    static std::mutex lock;
    static bool installed = false;
    std::lock_guard<std::mutex> guard(lock);
    if (installed) return true;
    struct sigaction ours = {};
    ours.sa_sigaction = OnBusError;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    if (sigaction(SIGBUS, nullptr, &Previous) != 0) return false;
    installed = sigaction(SIGBUS, &ours, nullptr) == 0;
    return installed;
}

bool MappingShrank(const void *address) {
    if (ShrunkCount.load() == 0) return false;
    Slot *slot = FindSlotHolding(reinterpret_cast<uintptr_t>(address));
    return slot != nullptr && slot->shrunk.load() != 0;
}

uint64_t MappingsShrunk() { return ShrunkCount.load(); }

}  // namespace Nerix::Posix
