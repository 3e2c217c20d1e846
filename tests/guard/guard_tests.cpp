/*
 * Runs small bodies that fault, throw or count through RunFaultGuarded and checks the result it
 * returns. Each body takes one untyped pointer, through which it gets its counter or hands back
 * what it saw. The tests repeat guarded runs in one process, so state spoiled by one recovery
 * shows up in the next. They also check that the thread's alternate signal stack is restored, and
 * use a forked child for the fault that must stay fatal.
 */
#include "fault_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace {

// The pointer is volatile as well as its target, so the compiler can neither assume the null value
// nor drop the store.
volatile int *volatile nowhere = nullptr;
volatile int zero = 0;

void DereferenceNull(void *) { *nowhere = 1; }
void DivideByZero(void *) {
    volatile int result = 10 / zero;
    (void)result;
}
#pragma GCC diagnostic ignored "-Winfinite-recursion"
void Recurse(void *depth) {
    // Every level takes at least 4096 bytes, so a stack of 8 MiB is used up within 2048 calls.
    volatile char frame[4096];
    frame[0] = 1;
    Recurse(depth);
    // Work after the call keeps the compiler from turning it into a loop.
    *static_cast<long *>(depth) += frame[0];
}
void CountCall(void *counter) { ++*static_cast<int *>(counter); }
void Throw(void *) { throw std::runtime_error("passes through"); }

TEST(FaultGuard, TurnsFaultsIntoResultsAndCanGuardAgain) {
    struct Case {
        const char *what;
        void (*body)(void *);
    };
    long depth = 0;
    const Case faults[] = {{"null dereference", DereferenceNull},
                           {"division by zero", DivideByZero},
                           {"stack overflow", Recurse}};
    // Later rounds fail if a recovery leaves the signal blocked or the guard's stack unusable.
    for (int round = 0; round < 3; ++round) {
        for (const Case &c : faults) {
            EXPECT_EQ(Nerix::GuardResult::Faulted, Nerix::RunFaultGuarded(c.body, &depth)) << c.what;
        }
    }
    int calls = 0;
    EXPECT_EQ(Nerix::GuardResult::Completed, Nerix::RunFaultGuarded(CountCall, &calls));
    EXPECT_EQ(1, calls);
}

TEST(FaultGuard, LetsExceptionsThrough) {
    EXPECT_THROW(Nerix::RunFaultGuarded(Throw, nullptr), std::runtime_error);
    // The guard has to work again after an exception has left it without a normal return.
    EXPECT_EQ(Nerix::GuardResult::Faulted, Nerix::RunFaultGuarded(DereferenceNull, nullptr));
}

// With a null first argument sigaltstack changes nothing and only reports the stack in force.
void NoteAlternateStack(void *seen) { sigaltstack(nullptr, static_cast<stack_t *>(seen)); }
void NoteAlternateStackAfterAnInnerGuard(void *seen) {
    int calls = 0;
    Nerix::RunFaultGuarded(CountCall, &calls);
    NoteAlternateStack(seen);
}

// The thread's own alternate stack is back when the guard returns, so that a
// thread that ends is never left with the guard's (a sanitizer's runtime
// unmaps the alternate stack of a thread that ends); nested guards keep the
// outer one's in place.
TEST(FaultGuard, PutsTheThreadsOwnAlternateStackBack) {
    static char own[64 * 1024];
    stack_t mine = {};
    mine.ss_sp = own;
    mine.ss_size = sizeof own;
    stack_t before = {};
    ASSERT_EQ(sigaltstack(&mine, &before), 0);
    stack_t inside = {}, afterInner = {};
    EXPECT_EQ(Nerix::GuardResult::Completed, Nerix::RunFaultGuarded(NoteAlternateStack, &inside));
    EXPECT_EQ(Nerix::GuardResult::Completed, Nerix::RunFaultGuarded(NoteAlternateStackAfterAnInnerGuard, &afterInner));
    long depth = 0;
    // An overflow leaves no room for a handler on the ordinary stack, so this run really uses the
    // alternate one.
    EXPECT_EQ(Nerix::GuardResult::Faulted, Nerix::RunFaultGuarded(Recurse, &depth));
    stack_t after = {};
    sigaltstack(nullptr, &after);
    // The original stack is put back before the expectations, after the state to be judged has
    // been noted.
    sigaltstack(&before, nullptr);
    EXPECT_NE(inside.ss_sp, static_cast<void *>(own));
    EXPECT_FALSE(afterInner.ss_flags & SS_DISABLE);
    EXPECT_NE(afterInner.ss_sp, static_cast<void *>(own));
    EXPECT_EQ(after.ss_sp, static_cast<void *>(own));
}

TEST(FaultGuard, AFaultOutsideTheGuardStillKillsTheProcess) {
    // A guarded fault comes first, so that the child inherits whatever handlers the guard leaves
    // behind.
    EXPECT_EQ(Nerix::GuardResult::Faulted, Nerix::RunFaultGuarded(DereferenceNull, nullptr));
    pid_t child = fork();
    if (child == 0) {
        DereferenceNull(nullptr);
        // Reached only if the fault was swallowed; the parent then sees a normal exit and fails
        // the test.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
}

}  // namespace
