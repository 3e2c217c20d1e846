// The fault guard on Linux. A processor fault arrives as a signal; C++ offers
// no way to catch it, so the guard installs handlers for SIGSEGV, SIGBUS,
// SIGILL and SIGFPE that jump back to the guard's sigsetjmp.
//
// Traps worked around:
// - A fault caused by stack exhaustion leaves no stack to run a handler on, so
//   each guarded thread gets an alternate signal stack (SA_ONSTACK).
// - Returning from a SIGSEGV or SIGFPE handler re-executes the faulting
//   instruction, so the handler never returns while a guard is active; it
//   leaves with siglongjmp, and sigsetjmp(..., 1) restores the signal mask that
//   the kernel changed on delivery, so the next fault is delivered too.
// - A fault outside any guard must still kill the process as it would have:
//   the handler then puts the previous disposition back and returns, and the
//   instruction faults again under it.
// - A thread that ends with an alternate stack of ours in place has it
//   unmapped by whoever manages the thread's own (AddressSanitizer unmaps
//   the alternate stack of every thread that ends, and fails on memory it
//   did not map): the outermost guard puts the previous alternate stack back
//   when it returns, and frees ours.
#include "fault_guard.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace Nerix {
namespace {

constexpr int GuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t GuardedSignalCount = sizeof GuardedSignals / sizeof GuardedSignals[0];

thread_local sigjmp_buf *activeGuard = nullptr;
// In place while the thread runs inside a guard (guards may nest).
thread_local void *alternateStack = nullptr;
thread_local stack_t previousStack = {};
thread_local int guardDepth = 0;

void OnFault(int signal, siginfo_t *, void *) {
    sigjmp_buf *target = activeGuard;
    if (target != nullptr) {
        activeGuard = nullptr;
        siglongjmp(*target, 1);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

// Only at depth 0, where the last RestoreAlternateStack left none of ours.
bool PrepareAlternateStack() {
    size_t size = 64 * 1024;
    void *memory = std::malloc(size);
    if (memory == nullptr) return false;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, &previousStack) != 0) {
        std::free(memory);
        return false;
    }
    alternateStack = memory;
    return true;
}

void RestoreAlternateStack() {
    if (alternateStack == nullptr) return;
    sigaltstack(&previousStack, nullptr);
    std::free(alternateStack);
    alternateStack = nullptr;
}

// Entered and left once for each guard; the outermost owns the stack.
class GuardDepth {
public:
    GuardDepth() {
        if (guardDepth++ == 0) PrepareAlternateStack();
    }
    ~GuardDepth() {
        if (--guardDepth == 0) RestoreAlternateStack();
    }
};

}  // namespace

GuardResult RunFaultGuarded(void (*body)(void *context), void *context) {
    GuardDepth depth;
    struct sigaction previous[GuardedSignalCount];
    struct sigaction handler = {};
    handler.sa_sigaction = OnFault;
    handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&handler.sa_mask);
    for (size_t i = 0; i < GuardedSignalCount; ++i) sigaction(GuardedSignals[i], &handler, &previous[i]);

    sigjmp_buf here;
    sigjmp_buf *outer = activeGuard;
    GuardResult result = GuardResult::Completed;
    if (sigsetjmp(here, 1) == 0) {
        activeGuard = &here;
        try {
            body(context);
        } catch (...) {
            activeGuard = outer;
            for (size_t i = 0; i < GuardedSignalCount; ++i) sigaction(GuardedSignals[i], &previous[i], nullptr);
            throw;
        }
    } else {
        result = GuardResult::Faulted;
    }
    activeGuard = outer;
    for (size_t i = 0; i < GuardedSignalCount; ++i) sigaction(GuardedSignals[i], &previous[i], nullptr);
    return result;
}

}  // namespace Nerix
