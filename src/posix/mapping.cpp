// File mappings backed by memory: CreateFileMappingA, OpenFileMappingA,
// MapViewOfFile(Ex), UnmapViewOfFile, VirtualQuery.
//
// A view maps the payload only, which starts one header page into the object
// file; the header stays the layer's own. The file holds the payload rounded
// up to a page, so the tail of a view's last page is shared memory too, as on
// Windows. A view keeps its bytes but not the name: as on Windows, the name
// goes with the last handle, and the memory of the views stays mapped.
// UnmapViewOfFile takes any address inside a view, as Windows does. Views are
// noted for the shrink guard (shrink_guard.h).
#include "handles.h"
#include "shrink_guard.h"
#include "views.h"

#include <sys/mman.h>
#include <unistd.h>

namespace Nerix::Posix {
namespace {

constexpr DWORD AllMappingRights = FILE_MAP_ALL_ACCESS;
constexpr DWORD WriteRights = FILE_MAP_WRITE;
constexpr DWORD SectionQuery = 0x0001;
constexpr DWORD SectionMapExecute = 0x0008;
constexpr DWORD ReadControl = 0x00020000;
constexpr DWORD GenericRead = 0x80000000, GenericWrite = 0x40000000;
constexpr DWORD GenericExecute = 0x20000000, GenericAll = 0x10000000;

// The generic rights as Windows maps them for a file mapping.
DWORD MappingRights(DWORD desired) {
    DWORD rights = desired & ~(GenericRead | GenericWrite | GenericExecute | GenericAll);
    if (desired & GenericRead) rights |= ReadControl | SectionQuery | FILE_MAP_READ;
    if (desired & GenericWrite) rights |= ReadControl | FILE_MAP_WRITE;
    if (desired & GenericExecute) rights |= ReadControl | SectionMapExecute;
    if (desired & GenericAll) rights |= FILE_MAP_ALL_ACCESS;
    return rights;
}

size_t RoundToPage(size_t length) {
    size_t page = ObjectPageSize();
    return (length + page - 1) / page * page;
}

}  // namespace
}  // namespace Nerix::Posix

using namespace Nerix::Posix;

extern "C" HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                                            DWORD maximumSizeHigh, DWORD maximumSizeLow,
                                            LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);  // no file handles exist in this layer
        return nullptr;
    }
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (protect != PAGE_READWRITE || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    std::shared_ptr<SharedObject> object =
        SharedObject::Create(ObjectKind::Mapping, name, size, false, false, error);
    if (!object) {
        SetLastError(error);
        return nullptr;
    }
    return InsertObjectHandle(std::move(object), AllMappingRights, error);
}

extern "C" HANDLE WINAPI OpenFileMappingA(DWORD desiredAccess, BOOL, LPCSTR name) {
    // No rights at all is allowed, as on Windows: such a handle maps nothing.
    DWORD rights = MappingRights(desiredAccess);
    if ((rights & ~AllMappingRights) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenObjectHandle(ObjectKind::Mapping, name, rights);
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh,
                                       DWORD fileOffsetLow, SIZE_T numberOfBytesToMap) {
    return MapViewOfFileEx(mapping, desiredAccess, fileOffsetHigh, fileOffsetLow, numberOfBytesToMap, nullptr);
}

// A base address must be free, as on Windows: a view never replaces memory.
extern "C" LPVOID WINAPI MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh,
                                         DWORD fileOffsetLow, SIZE_T numberOfBytesToMap, LPVOID baseAddress) {
    DWORD handleAccess = 0;
    std::shared_ptr<SharedObject> object =
        HandleTable::Instance().Find(mapping, ObjectKind::Mapping, &handleAccess);
    if (!object) return nullptr;

    int protection;
    int sharing = MAP_SHARED;
    DWORD protect;
    DWORD needed;
    if (desiredAccess == FILE_MAP_ALL_ACCESS || desiredAccess == FILE_MAP_WRITE ||
        desiredAccess == (FILE_MAP_WRITE | FILE_MAP_READ)) {
        protection = PROT_READ | PROT_WRITE;
        protect = PAGE_READWRITE;
        needed = WriteRights;
    } else if (desiredAccess == FILE_MAP_READ) {
        protection = PROT_READ;
        protect = PAGE_READONLY;
        needed = FILE_MAP_READ;
    } else if (desiredAccess == FILE_MAP_COPY) {
        protection = PROT_READ | PROT_WRITE;
        sharing = MAP_PRIVATE;
        protect = 0x08;  // PAGE_WRITECOPY
        needed = FILE_MAP_READ;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((handleAccess & needed) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (fileOffsetHigh != 0 || fileOffsetLow != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);  // every view starts at the payload's start
        return nullptr;
    }
    uint64_t length = numberOfBytesToMap == 0 ? object->PayloadSize() : numberOfBytesToMap;
    if (length > object->PayloadSize()) {
        SetLastError(ERROR_ACCESS_DENIED);  // what Windows answers for a view past the end
        return nullptr;
    }

    if (reinterpret_cast<uintptr_t>(baseAddress) % ObjectPageSize() != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    int placement = baseAddress == nullptr ? 0 : MAP_FIXED_NOREPLACE;
    void *address = mmap(baseAddress, length, protection, sharing | placement, object->Descriptor(),
                         static_cast<off_t>(object->PayloadOffset()));
    View view;
    // Kernels before 4.17 take the flag for a hint and may map elsewhere.
    if (address != MAP_FAILED && baseAddress != nullptr && address != baseAddress) {
        munmap(address, length);
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    if (address == MAP_FAILED) {
        if (baseAddress != nullptr) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    NoteMapping(address, length, protection);
    view.base = reinterpret_cast<uintptr_t>(address);
    view.length = length;
    view.protect = protect;
    ViewTable::Instance().Add(std::move(view));
    return address;
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID baseAddress) {
    View view;
    if (!ViewTable::Instance().RemoveContaining(reinterpret_cast<uintptr_t>(baseAddress), view)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    ForgetMapping(reinterpret_cast<void *>(view.base));
    munmap(reinterpret_cast<void *>(view.base), view.length);
    return TRUE;
}

// Not a Windows call (windows.h declares it as this layer's own): moves a
// whole view to newBase, which must be free (null: wherever the kernel
// chooses). The pages go with their page tables, so neither this process
// nor any other faults on them again; the old range is free afterwards.
extern "C" LPVOID WINAPI NerixMoveViewOfFile(LPCVOID baseAddress, LPVOID newBase) {
    View view;
    if (!ViewTable::Instance().RemoveContaining(reinterpret_cast<uintptr_t>(baseAddress), view)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    void *old = reinterpret_cast<void *>(view.base);
    // mremap leaves a view of the same length where it is unless told where
    // to go: a reserved range gives it a place, which the move replaces.
    void *target = newBase;
    if (target == nullptr) {
        target = mmap(nullptr, view.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (target == MAP_FAILED) target = nullptr;
    }
    void *moved = old != baseAddress || target == nullptr
                      ? MAP_FAILED
                      : mremap(old, view.length, view.length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
        if (newBase == nullptr && target != nullptr) munmap(target, view.length);
        ViewTable::Instance().Add(std::move(view));
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    ForgetMapping(old);
    NoteMapping(moved, view.length, view.protect == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE);
    view.base = reinterpret_cast<uintptr_t>(moved);
    ViewTable::Instance().Add(std::move(view));
    return moved;
}

// Knows the views only: any other address answers 0 with ERROR_INVALID_ADDRESS
// instead of a description of memory the layer did not map.
extern "C" SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer,
                                      SIZE_T length) {
    if (buffer == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    if (length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    uintptr_t where = reinterpret_cast<uintptr_t>(address);
    ViewFacts facts;
    if (!ViewTable::Instance().FindContaining(where, facts)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return 0;
    }
    uintptr_t page = where / ObjectPageSize() * ObjectPageSize();
    buffer->BaseAddress = reinterpret_cast<PVOID>(page);
    buffer->AllocationBase = reinterpret_cast<PVOID>(facts.base);
    buffer->AllocationProtect = facts.protect;
    buffer->RegionSize = facts.base + RoundToPage(facts.length) - page;
    buffer->State = MEM_COMMIT;
    buffer->Protect = facts.protect;
    buffer->Type = MEM_MAPPED;
    return sizeof(MEMORY_BASIC_INFORMATION);
}
