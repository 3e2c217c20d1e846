// The registry calls over the file tree of registry_store.cpp.
//
// Platform traps this file works around:
//
// - An HKEY is a number from this file's own table (a multiple of 4 with a
//   generation in its upper bits, always below 0x80000000 so it never meets a
//   predefined key), not a pointer and not a kernel-object HANDLE: a closed,
//   stale or forged HKEY fails with ERROR_INVALID_HANDLE, and CloseHandle has
//   no business with it. Each open key holds a directory descriptor.
// - Each operation works on a duplicate of the key's descriptor, so a
//   RegCloseKey on another thread cannot close it under the operation.
// - HKEY_LOCAL_MACHINE is the root directory, looked up afresh at each
//   operation (NERIX_REGISTRY_ROOT, else /var/lib/nerix/registry), so tests
//   and tools can move it at any time.
// - On Windows HKLM\Software is always there. Here a fresh root is empty, and
//   reading must never write: opening "Software" alone while it is missing
//   hands out a stand-in key that is looked up again at each operation. It
//   reads as an empty key; creating a subkey or writing a value under it (or
//   creating a path that begins with "Software") makes the root and the key
//   first, when the caller may. Paths deeper than "Software" cannot exist yet
//   and fail to open as they would.
// - RegOpenKeyA and RegCreateKeyA with no subkey hand back the key passed in,
//   as these old calls do on Windows.
// - RegDeleteKeyA with an empty subkey deletes the key passed in, as Windows
//   does (it opens the empty path as the key itself); a null one is refused.
#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "registry_store.h"

using namespace Nerix::Posix;

namespace {

constexpr const char *MachineSoftwareKey = "Software";

class KeyTable {
public:
    // Null when the table is full.
    HKEY Add(FileDescriptor key) { return Store(key.Release(), false); }

    // A key for HKLM\Software while the store has none yet (see above).
    HKEY AddMachineSoftwareStandIn() { return Store(-1, true); }

    // A descriptor of the key's own; standIn tells a stand-in apart, for
    // which the caller looks the key up itself.
    LONG Duplicate(HKEY key, FileDescriptor &copy, bool &standIn) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot *slot = Find(key);
        if (slot == nullptr) return ERROR_INVALID_HANDLE;
        standIn = slot->machineSoftware;
        if (standIn) return ERROR_SUCCESS;
        int fd = fcntl(slot->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return StatusFromErrno(errno);
        copy = FileDescriptor(fd);
        return ERROR_SUCCESS;
    }

    bool Contains(HKEY key) {
        std::lock_guard<std::mutex> guard(mutex_);
        return Find(key) != nullptr;
    }

    bool IsStandIn(HKEY key) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot *slot = Find(key);
        return slot != nullptr && slot->machineSoftware;
    }

    LONG Remove(HKEY key) {
        std::lock_guard<std::mutex> guard(mutex_);
        Slot *slot = Find(key);
        if (slot == nullptr) return ERROR_INVALID_HANDLE;
        if (slot->fd >= 0) close(slot->fd);
        slot->fd = -1;
        slot->used = false;
        slot->machineSoftware = false;
        return ERROR_SUCCESS;
    }

private:
    struct Slot {
        int fd = -1;
        uint32_t generation = 0;
        bool used = false;
        bool machineSoftware = false;
    };
    static constexpr size_t MaxSlots = 16383;      // (index + 1) << 2 stays in 16 bits
    static constexpr uint32_t MaxGeneration = 0x7FFF;  // keeps every HKEY below 0x80000000

    HKEY Store(int fd, bool machineSoftware) {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t index = 0;
        while (index < slots_.size() && slots_[index].used) ++index;
        if (index == slots_.size()) {
            if (slots_.size() >= MaxSlots) {
                if (fd >= 0) close(fd);
                return nullptr;
            }
            slots_.push_back(Slot{});
        }
        Slot &slot = slots_[index];
        slot.generation = slot.generation % MaxGeneration + 1;
        slot.fd = fd;
        slot.used = true;
        slot.machineSoftware = machineSoftware;
        uintptr_t value = static_cast<uintptr_t>(slot.generation) << 16 | (index + 1) << 2;
        return reinterpret_cast<HKEY>(value);
    }

    Slot *Find(HKEY key) {
        uintptr_t value = reinterpret_cast<uintptr_t>(key);
        if (value == 0 || (value & 3) != 0 || value >= 0x80000000u) return nullptr;
        size_t index = ((value & 0xFFFF) >> 2) - 1;
        uint32_t generation = static_cast<uint32_t>(value >> 16);
        if (index >= slots_.size()) return nullptr;
        Slot &slot = slots_[index];
        if (!slot.used || slot.generation != generation) return nullptr;
        return &slot;
    }

    std::mutex mutex_;
    std::vector<Slot> slots_;
};

KeyTable &Keys() {
    static KeyTable *table = new KeyTable;  // never destroyed: handles outlive static destructors
    return *table;
}

bool IsMachineKey(HKEY key) { return key == HKEY_LOCAL_MACHINE; }

enum class KeyUse { Read, Change };

// HKLM\Software as the store holds it now; made (with the root) only for a change.
LONG OpenMachineSoftware(KeyUse use, FileDescriptor &software) {
    FileDescriptor root;
    LONG status = OpenRoot(use == KeyUse::Change, root);
    if (status != ERROR_SUCCESS) return status;
    if (use == KeyUse::Change) return CreateSubkey(root.Get(), MachineSoftwareKey, software);
    return OpenSubkey(root.Get(), MachineSoftwareKey, software);
}

// A descriptor for the key a call names. A change may make a missing root, or
// the Software key behind a stand-in; a read never makes anything.
LONG OpenKeyDescriptor(HKEY key, KeyUse use, FileDescriptor &fd) {
    if (IsMachineKey(key)) return OpenRoot(use == KeyUse::Change, fd);
    bool standIn = false;
    LONG status = Keys().Duplicate(key, fd, standIn);
    if (status != ERROR_SUCCESS || !standIn) return status;
    return OpenMachineSoftware(use, fd);
}

// A stand-in whose key is still missing reads as an empty key.
LONG EnumerationStatus(HKEY key, LONG status) {
    return status == ERROR_FILE_NOT_FOUND && Keys().IsStandIn(key) ? ERROR_NO_MORE_ITEMS : status;
}

bool IsValidKey(HKEY key) { return IsMachineKey(key) || Keys().Contains(key); }

// Backslash-separated components; a trailing backslash is allowed, a leading
// one or an empty component is not.
LONG SplitPath(LPCSTR subKey, std::vector<std::string> &components) {
    components.clear();
    if (subKey == nullptr || subKey[0] == '\0') return ERROR_SUCCESS;
    if (subKey[0] == '\\') return ERROR_BAD_PATHNAME;
    const char *start = subKey;
    for (;;) {
        const char *end = std::strchr(start, '\\');
        if (end == nullptr) {
            if (*start != '\0') components.emplace_back(start);
            return ERROR_SUCCESS;
        }
        if (end == start) return ERROR_BAD_PATHNAME;
        components.emplace_back(start, end);
        start = end + 1;
    }
}

bool NamesMachineSoftware(HKEY key, const std::vector<std::string> &components) {
    return IsMachineKey(key) && !components.empty() && SameRegistryName(components[0], MachineSoftwareKey);
}

LONG WalkPath(HKEY key, LPCSTR subKey, bool create, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string> components;
    LONG status = SplitPath(subKey, components);
    if (status != ERROR_SUCCESS) return status;
    if (components.empty()) {
        if (!IsValidKey(key)) return ERROR_INVALID_HANDLE;
        *result = key;
        return ERROR_SUCCESS;
    }
    KeyUse use = create ? KeyUse::Change : KeyUse::Read;
    FileDescriptor current;
    size_t first = 0;
    if (NamesMachineSoftware(key, components)) {
        // Software under its own spelling, whatever case the caller wrote.
        status = OpenMachineSoftware(use, current);
        if (status == ERROR_FILE_NOT_FOUND && !create && components.size() == 1) {
            HKEY standIn = Keys().AddMachineSoftwareStandIn();
            if (standIn == nullptr) return ERROR_NO_SYSTEM_RESOURCES;
            *result = standIn;
            return ERROR_SUCCESS;
        }
        first = 1;
    } else {
        status = OpenKeyDescriptor(key, use, current);
    }
    if (status != ERROR_SUCCESS) return status;
    for (size_t index = first; index < components.size(); ++index) {
        const std::string &name = components[index];
        FileDescriptor next;
        status = create ? CreateSubkey(current.Get(), name, next) : OpenSubkey(current.Get(), name, next);
        if (status != ERROR_SUCCESS) return status;
        current = std::move(next);
    }
    HKEY opened = Keys().Add(std::move(current));
    if (opened == nullptr) return ERROR_NO_SYSTEM_RESOURCES;
    *result = opened;
    return ERROR_SUCCESS;
}

std::string ValueNameOf(LPCSTR valueName) { return valueName == nullptr ? std::string() : std::string(valueName); }

}  // namespace

extern "C" LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return WalkPath(key, subKey, false, result);
}

extern "C" LSTATUS WINAPI RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return WalkPath(key, subKey, true, result);
}

extern "C" LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                           LPBYTE data, LPDWORD dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    FileDescriptor fd;
    LONG status = OpenKeyDescriptor(key, KeyUse::Read, fd);
    if (status != ERROR_SUCCESS) return status;
    StoredValue value;
    status = ReadValue(fd.Get(), ValueNameOf(valueName), value);
    if (status != ERROR_SUCCESS) return status;
    if (type != nullptr) *type = value.type;
    DWORD size = static_cast<DWORD>(value.data.size());
    if (data != nullptr) {
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size > 0) std::memcpy(data, value.data.data(), size);
        // A string stored without its terminator gets one where the buffer has
        // room, as the ANSI call does on Windows; the size stays the stored one.
        bool stringType = value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ;
        if (stringType && size > 0 && size < *dataSize && data[size - 1] != 0) data[size] = 0;
    }
    if (dataSize != nullptr) *dataSize = size;
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE *data,
                                         DWORD dataSize) {
    if (data == nullptr && dataSize > 0) return ERROR_NOACCESS;  // Windows reads there and faults
    // Windows counts a string's terminator that the size leaves out by reading
    // the byte after the caller's data. We store exactly the bytes given: that
    // read lies outside the caller's buffer (a .reg file's hex(1) string is one
    // such buffer), and a query adds the terminator where the buffer has room.
    FileDescriptor fd;
    LONG status = OpenKeyDescriptor(key, KeyUse::Change, fd);
    if (status != ERROR_SUCCESS) return status;
    return WriteValue(fd.Get(), ValueNameOf(valueName), type, data, dataSize);
}

extern "C" LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
    FileDescriptor fd;
    LONG status = OpenKeyDescriptor(key, KeyUse::Read, fd);
    if (status != ERROR_SUCCESS) return status;
    return DeleteValue(fd.Get(), ValueNameOf(valueName));
}

extern "C" LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    std::vector<std::string> components;
    LONG status = SplitPath(subKey, components);
    if (status != ERROR_SUCCESS) return status;
    if (subKey == nullptr) return IsValidKey(key) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    if (components.empty() && IsMachineKey(key)) return ERROR_ACCESS_DENIED;
    FileDescriptor current;
    status = OpenKeyDescriptor(key, KeyUse::Read, current);
    if (status != ERROR_SUCCESS) return status;
    if (components.empty()) return DeleteKey(current.Get());
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        FileDescriptor next;
        status = OpenSubkey(current.Get(), components[i], next);
        if (status != ERROR_SUCCESS) return status;
        current = std::move(next);
    }
    return DeleteSubkey(current.Get(), components.back());
}

extern "C" LSTATUS WINAPI RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    FileDescriptor fd;
    LONG status = OpenKeyDescriptor(key, KeyUse::Read, fd);
    if (status != ERROR_SUCCESS) return EnumerationStatus(key, status);
    std::vector<std::string> names;
    status = ListNames(fd.Get(), EntryKind::Key, names);
    if (status != ERROR_SUCCESS) return status;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string &found = names[index];
    if (found.size() + 1 > nameSize) return ERROR_MORE_DATA;
    std::memcpy(name, found.c_str(), found.size() + 1);
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                                        LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (valueName == nullptr || valueNameSize == nullptr || reserved != nullptr ||
        (data != nullptr && dataSize == nullptr))
        return ERROR_INVALID_PARAMETER;
    FileDescriptor fd;
    LONG status = OpenKeyDescriptor(key, KeyUse::Read, fd);
    if (status != ERROR_SUCCESS) return EnumerationStatus(key, status);
    std::vector<std::string> names;
    status = ListNames(fd.Get(), EntryKind::Value, names);
    if (status != ERROR_SUCCESS) return status;
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    const std::string &found = names[index];
    StoredValue value;
    status = ReadValue(fd.Get(), found, value);
    if (status != ERROR_SUCCESS) return status;
    DWORD size = static_cast<DWORD>(value.data.size());
    bool nameFits = found.size() + 1 <= *valueNameSize;
    bool dataFits = data == nullptr || size <= *dataSize;
    if (nameFits) {
        std::memcpy(valueName, found.c_str(), found.size() + 1);
        *valueNameSize = static_cast<DWORD>(found.size());
    }
    if (type != nullptr) *type = value.type;
    if (dataSize != nullptr) {
        if (data != nullptr && dataFits && size > 0) std::memcpy(data, value.data.data(), size);
        *dataSize = size;
    }
    return nameFits && dataFits ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY key) {
    // Predefined keys are never really opened; closing one succeeds.
    if (IsMachineKey(key) || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    return Keys().Remove(key);
}
