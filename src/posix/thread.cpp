// Threads and the process's end: CreateThread, GetCurrentProcess,
// TerminateProcess.
//
// Traps worked around here:
// - A thread handle must be waitable as on Windows. It names an unnamed object
//   of its own kind that behaves as a manual-reset event, set by the thread
//   once its routine has returned; SetEvent and ResetEvent refuse it as
//   Windows does. The pthread is detached: the handle, not a join, tells
//   whether it has ended, and closing the handle early frees nothing the
//   thread still uses (it holds its own reference to the object).
// - A stack size asks for the thread's whole stack, as Windows reserves it
//   with STACK_SIZE_PARAM_IS_A_RESERVATION; pthread stacks are mapped
//   without committing memory, so both forms reserve. It is rounded up to
//   whole pages and to the system's smallest stack, which pthread_attr
//   refuses to go below.
// - The thread's signal mask is the creator's; a routine started from a
//   thread that blocks signals keeps them blocked.
// - TerminateProcess on the calling process must not run anything that could
//   wait on another thread: no atexit hooks, no static destructors, no stdio
//   flush. It drops this process's references to named objects (what the
//   kernel does on Windows when a process ends) and leaves with _exit().
#include <windows.h>

#include "event_state.h"
#include "handles.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <memory>

namespace Nerix::Posix {
namespace {

// (HANDLE)-1, as on Windows; never a value of the handle table (not a multiple of 4).
HANDLE const CurrentProcessPseudoHandle = INVALID_HANDLE_VALUE;

struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::shared_ptr<SharedObject> ended;
};

void *RunThread(void *context) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(context));
    start->routine(start->parameter);
    EventSignal(start->ended->Header());
    return nullptr;
}

size_t ThreadStackSize(SIZE_T asked) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t smallest = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t size = asked < smallest ? smallest : asked;
    return (size + page - 1) / page * page;
}

}  // namespace
}  // namespace Nerix::Posix

using namespace Nerix::Posix;

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                      LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                                      DWORD creationFlags, LPDWORD threadId) {
    // A thread id would have to come from the space of process ids to mean
    // anything to anybody else; the program never asks for one.
    if (attributes != nullptr || (creationFlags & ~DWORD{STACK_SIZE_PARAM_IS_A_RESERVATION}) != 0 ||
        startAddress == nullptr || threadId != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    std::shared_ptr<SharedObject> ended = SharedObject::Create(ObjectKind::Thread, nullptr, 0, true, false, error);
    if (!ended) {
        SetLastError(error);
        return nullptr;
    }
    HANDLE handle = InsertObjectHandle(ended, THREAD_ALL_ACCESS, ERROR_SUCCESS);
    if (handle == nullptr) return nullptr;
    auto *start = new ThreadStart{startAddress, parameter, ended};
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    int status = stackSize != 0 ? pthread_attr_setstacksize(&detached, ThreadStackSize(stackSize)) : 0;
    pthread_t thread;
    if (status == 0) status = pthread_create(&thread, &detached, RunThread, start);
    pthread_attr_destroy(&detached);
    if (status != 0) {
        delete start;
        CloseHandle(handle);
        SetLastError(status == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE WINAPI GetCurrentProcess(void) { return CurrentProcessPseudoHandle; }

extern "C" BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode) {
    if (process != CurrentProcessPseudoHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ReleaseHoldingsAtExit();
    _exit(static_cast<int>(exitCode));
}
