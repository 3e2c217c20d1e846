// The per-process handle table. A HANDLE is a small multiple of 4 that names an
// entry here, never a pointer, so closed, stale and forged values are caught.
#ifndef NERIX_POSIX_HANDLES_H
#define NERIX_POSIX_HANDLES_H

#include "named_object.h"

#include <windows.h>

#include <sys/types.h>

#include <memory>

namespace Nerix::Posix {

// One counted reference (a handle) of one process to one object.
struct HeldObject {
    std::shared_ptr<SharedObject> object;
    pid_t ownerPid = 0;
    bool counted = false;  // whether the shared holder table knows of it

    void Release();
};

struct HandleEntry {
    HeldObject held;
    DWORD access = 0;  // the rights the handle was opened with
};

class HandleTable {
public:
    static HandleTable &Instance();

    // Null (ERROR_NO_SYSTEM_RESOURCES) when the table is full; the entry is then
    // released.
    HANDLE Insert(HandleEntry entry);
    // The object of `handle` when it is open and of `kind`; otherwise null and
    // the last error is ERROR_INVALID_HANDLE.
    std::shared_ptr<SharedObject> Find(HANDLE handle, ObjectKind kind, DWORD *access) const;
    // The same for anything a wait takes: an event or a thread.
    std::shared_ptr<SharedObject> FindWaitable(HANDLE handle, DWORD *access) const;
    bool Close(HANDLE handle);
    // At exit: drops every reference in the shared tables but unmaps nothing,
    // since other threads may still be inside a wait.
    void ReleaseAllAtExit();

private:
    HandleTable() = default;
};

// Registers, once per process, the exit hook that releases the handles.
void EnsureExitRelease();
// What that hook does: drops this process's references to every named object,
// removing the names of those it held last. Unmaps nothing.
void ReleaseHoldingsAtExit();

// A new handle of this process to `object` with `access`; on success the last
// error becomes `error` (ERROR_ALREADY_EXISTS for an existing named object).
HANDLE InsertObjectHandle(std::shared_ptr<SharedObject> object, DWORD access, DWORD error);
// Opens the existing named object of `kind` and gives a handle with `access`;
// null with the open's error when there is none.
HANDLE OpenObjectHandle(ObjectKind kind, LPCSTR name, DWORD access);

}  // namespace Nerix::Posix

#endif
