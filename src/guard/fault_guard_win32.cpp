// The fault guard on Windows: a vectored exception handler that turns a
// processor fault inside the guarded body into GuardResult::Faulted by jumping
// back to the guard's frame.
//
// Traps this file works around or accepts:
//
// - Vectored handlers see every exception of the process first, before any
//   frame-based handler, and for every thread. The handler therefore acts only
//   on the processor-fault codes below, and only on a thread whose guard is
//   active; everything else (the debugger's OutputDebugString exception, C++
//   runtime exceptions, faults on other threads) is passed on untouched with
//   EXCEPTION_CONTINUE_SEARCH.
// - Because vectored handlers run first, a fault that code inside the body
//   expects and handles itself with structured handling (IsBadReadPtr and
//   friends) is taken by the guard as well. Neither the server loop nor the
//   interpreter relies on that.
// - The jump uses the compiler's __builtin_setjmp/__builtin_longjmp, not the C
//   runtime's longjmp: on 32-bit Windows the runtime's longjmp unwinds the
//   frame-based handler chain (fs:[0]) through RtlUnwind, which is not safe
//   from inside exception dispatch. The builtin restores only the stack, frame
//   and instruction pointers, so the guard saves the head of the handler chain
//   itself and puts it back after the jump; otherwise the chain would still
//   point into the abandoned frames of the dispatcher.
// - The handler runs on the faulting thread's own stack, below the fault. For
//   a stack overflow the guard page is used up and is not re-armed after the
//   jump, so a second overflow in the same thread ends the process.
// - Frames between the guard and the fault are abandoned without destructors
//   (fault_guard.h says so). Locks the body held stay held by this thread;
//   Windows critical sections are recursive, so the same thread can still take
//   them, and the server has one thread.
// - The handler is installed once per process and never removed: removing a
//   vectored handler from inside its own call (which a jump out of it is, as
//   far as the dispatcher's reference count knows) leaks it at best.
// - C++ exceptions of this toolchain (DWARF unwinding) never raise a Windows
//   exception, so they pass through the guard as plain C++ exceptions.
#include "fault_guard.h"

#include <windows.h>

namespace Nerix {
namespace {

struct GuardFrame {
    void *jump[5];                          // __builtin_setjmp's buffer
    EXCEPTION_REGISTRATION_RECORD *chain;   // fs:[0] when the guard was entered
    GuardFrame *outer;                      // the enclosing guard of this thread
};

thread_local GuardFrame *ActiveGuard = nullptr;

bool IsProcessorFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
        return true;
    default:
        return false;
    }
}

NT_TIB *ThreadInformationBlock() { return reinterpret_cast<NT_TIB *>(NtCurrentTeb()); }

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS *info) {
    GuardFrame *guard = ActiveGuard;
    if (guard == nullptr || !IsProcessorFault(info->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    __builtin_longjmp(guard->jump, 1);
}

bool InstallHandlerOnce() {
    // Function-local static: initialised once, thread-safely, on first use.
    static const bool installed = AddVectoredExceptionHandler(1, FaultHandler) != nullptr;
    return installed;
}

// Kept out of line so that the frame holding the jump buffer stays alive and
// unchanged for the whole body.
__attribute__((noinline)) bool RunBody(GuardFrame *guard, void (*body)(void *), void *context) {
    if (__builtin_setjmp(guard->jump) != 0)
        return false;
    body(context);
    return true;
}

}  // namespace

GuardResult RunFaultGuarded(void (*body)(void *context), void *context) {
    if (!InstallHandlerOnce()) {
        // Without the handler a fault ends the process as it would unguarded.
        body(context);
        return GuardResult::Completed;
    }
    GuardFrame guard;
    guard.chain = ThreadInformationBlock()->ExceptionList;
    guard.outer = ActiveGuard;
    ActiveGuard = &guard;
    bool completed = false;
    try {
        completed = RunBody(&guard, body, context);
    } catch (...) {
        ActiveGuard = guard.outer;
        throw;
    }
    ActiveGuard = guard.outer;
    if (!completed) {
        ThreadInformationBlock()->ExceptionList = guard.chain;
        return GuardResult::Faulted;
    }
    return GuardResult::Completed;
}

}  // namespace Nerix
