// The per-process handle table and CloseHandle.
//
// Values start at 4 and step by 4, as on Windows, and are not reused until the
// counter wraps, so a stale handle stays invalid long after its close instead
// of silently naming the next object opened. The table is one mutex-guarded
// map: the program's client runs several threads, and handles are opened and
// closed far less often than they are used.
#include "handles.h"


#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace Nerix::Posix {
namespace {

constexpr uint32_t FirstHandle = 4;
constexpr uint32_t HandleStep = 4;
// Keeps every value inside the eight hex digits the trace lines print, and far
// from INVALID_HANDLE_VALUE.
constexpr uint32_t LastHandle = 0x00fffffc;
constexpr size_t MaxOpenHandles = 1u << 20;

struct TableState {
    std::mutex lock;
    std::unordered_map<uint32_t, HandleEntry> entries;
    uint32_t next = FirstHandle;
};

// Never destroyed: threads may still call in while static destructors run.
TableState &State() {
    static TableState *state = [] {
        auto *created = new TableState;
        // A child forked while another thread held the lock would deadlock in
        // its exit hook; holding the lock across fork() keeps it consistent.
        pthread_atfork([] { State().lock.lock(); }, [] { State().lock.unlock(); },
                       [] { State().lock.unlock(); });
        return created;
    }();
    return *state;
}

uint32_t HandleValue(HANDLE handle) {
    uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
    if (raw == 0 || raw > LastHandle || raw % HandleStep != 0) return 0;
    return static_cast<uint32_t>(raw);
}

}  // namespace

void ReleaseHoldingsAtExit() {
    HandleTable::Instance().ReleaseAllAtExit();
}

void HeldObject::Release() {
    if (counted && object) object->ReleaseReference(ownerPid);
    counted = false;
}

HANDLE InsertObjectHandle(std::shared_ptr<SharedObject> object, DWORD access, DWORD error) {
    HandleEntry entry;
    entry.held.ownerPid = getpid();
    entry.held.counted = object->Named();
    entry.held.object = std::move(object);
    entry.access = access;
    HANDLE handle = HandleTable::Instance().Insert(std::move(entry));
    if (handle) SetLastError(error);
    return handle;
}

HANDLE OpenObjectHandle(ObjectKind kind, LPCSTR name, DWORD access) {
    DWORD error = 0;
    std::shared_ptr<SharedObject> object = SharedObject::Open(kind, name, error);
    if (!object) {
        SetLastError(error);
        return nullptr;
    }
    return InsertObjectHandle(std::move(object), access, ERROR_SUCCESS);
}

HandleTable &HandleTable::Instance() {
    static HandleTable table;
    return table;
}

HANDLE HandleTable::Insert(HandleEntry entry) {
    TableState &state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.entries.size() < MaxOpenHandles) {
            uint32_t value = state.next;
            while (state.entries.count(value) != 0) {
                value = value >= LastHandle ? FirstHandle : value + HandleStep;
            }
            state.next = value >= LastHandle ? FirstHandle : value + HandleStep;
            state.entries.emplace(value, std::move(entry));
            return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
        }
    }
    entry.held.Release();
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}

std::shared_ptr<SharedObject> HandleTable::Find(HANDLE handle, ObjectKind kind,
                                                DWORD *access) const {
    uint32_t value = HandleValue(handle);
    TableState &state = State();
    if (value != 0) {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.entries.find(value);
        if (found != state.entries.end() && found->second.held.object->Kind() == kind) {
            if (access) *access = found->second.access;
            return found->second.held.object;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<SharedObject> HandleTable::FindWaitable(HANDLE handle, DWORD *access) const {
    uint32_t value = HandleValue(handle);
    TableState &state = State();
    if (value != 0) {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = state.entries.find(value);
        if (found != state.entries.end()) {
            ObjectKind kind = found->second.held.object->Kind();
            if (kind == ObjectKind::Event || kind == ObjectKind::Thread) {
                if (access) *access = found->second.access;
                return found->second.held.object;
            }
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool HandleTable::Close(HANDLE handle) {
    uint32_t value = HandleValue(handle);
    TableState &state = State();
    HandleEntry entry;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto found = value == 0 ? state.entries.end() : state.entries.find(value);
        if (found == state.entries.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        entry = std::move(found->second);
        state.entries.erase(found);
    }
    // Outside the table's lock: releasing takes the object's own lock and may
    // read /proc to prune dead holders.
    entry.held.Release();
    return true;
}

void HandleTable::ReleaseAllAtExit() {
    TableState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto &[value, entry] : state.entries) entry.held.Release();
}

void EnsureExitRelease() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(ReleaseHoldingsAtExit); });
}

}  // namespace Nerix::Posix

extern "C" BOOL WINAPI CloseHandle(HANDLE object) {
    // The current process's pseudo-handle on Windows: closing it does nothing.
    if (object == INVALID_HANDLE_VALUE) return TRUE;
    return Nerix::Posix::HandleTable::Instance().Close(object) ? TRUE : FALSE;
}
