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
// Kept for the thread's life, since the kernel may run a handler on it at any
// time; held here, too, so that nothing takes it for lost memory.
thread_local void *alternateStack = nullptr;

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

bool PrepareAlternateStack() {
    if (alternateStack != nullptr) return true;
    size_t size = 64 * 1024;
    void *memory = std::malloc(size);
    if (memory == nullptr) return false;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return false;
    }
    alternateStack = memory;
    return true;
}

}  // namespace

GuardResult RunFaultGuarded(void (*body)(void *context), void *context) {
    PrepareAlternateStack();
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
