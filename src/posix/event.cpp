// Events: CreateEventA, OpenEventA, SetEvent, ResetEvent.
//
// The futex calls never use FUTEX_PRIVATE_FLAG: the words live in MAP_SHARED
// memory that other processes map, and a shared futex is keyed by file and
// offset, so two mappings of one event in the same process meet as well.
#include "event_state.h"
#include "handles.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace Nerix::Posix {

void EventSignal(ObjectHeader *header) {
    __atomic_store_n(&header->signaled, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&header->seq, 1, __ATOMIC_SEQ_CST);
    if (LoadWord(&header->waiters) != 0) {
        syscall(SYS_futex, &header->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

namespace {

constexpr DWORD AllEventRights = EVENT_ALL_ACCESS;
constexpr DWORD EventQueryState = 0x0001;
constexpr DWORD ReadControl = 0x00020000;
constexpr DWORD GenericRead = 0x80000000, GenericWrite = 0x40000000;
constexpr DWORD GenericExecute = 0x20000000, GenericAll = 0x10000000;

// The generic rights as Windows maps them for an event.
DWORD EventRights(DWORD desired) {
    DWORD rights = desired & ~(GenericRead | GenericWrite | GenericExecute | GenericAll);
    if (desired & GenericRead) rights |= ReadControl | EventQueryState;
    if (desired & GenericWrite) rights |= ReadControl | EVENT_MODIFY_STATE;
    if (desired & GenericExecute) rights |= ReadControl | SYNCHRONIZE;
    if (desired & GenericAll) rights |= EVENT_ALL_ACCESS;
    return rights;
}

std::shared_ptr<SharedObject> EventFor(HANDLE handle) {
    DWORD access = 0;
    std::shared_ptr<SharedObject> object =
        HandleTable::Instance().Find(handle, ObjectKind::Event, &access);
    if (object && (access & EVENT_MODIFY_STATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

}  // namespace
}  // namespace Nerix::Posix

using namespace Nerix::Posix;

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                                      LPCSTR name) {
    DWORD error = 0;
    std::shared_ptr<SharedObject> object =
        SharedObject::Create(ObjectKind::Event, name, 0, manualReset != FALSE,
                             initialState != FALSE, error);
    if (!object) {
        SetLastError(error);
        return nullptr;
    }
    return InsertObjectHandle(std::move(object), AllEventRights, error);
}

extern "C" HANDLE WINAPI OpenEventA(DWORD desiredAccess, BOOL, LPCSTR name) {
    DWORD rights = EventRights(desiredAccess);
    if ((rights & ~AllEventRights) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenObjectHandle(ObjectKind::Event, name, rights);
}

extern "C" BOOL WINAPI SetEvent(HANDLE event) {
    std::shared_ptr<SharedObject> object = EventFor(event);
    if (!object) return FALSE;
    EventSignal(object->Header());
    return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE event) {
    std::shared_ptr<SharedObject> object = EventFor(event);
    if (!object) return FALSE;
    EventClear(object->Header());
    return TRUE;
}
