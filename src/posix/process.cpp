// Process facts: the tick counter, the process id and the executable's module.
#include <windows.h>

#include <dlfcn.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern "C" DWORD WINAPI GetTickCount(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Wraps at 32 bits like the Windows counter; callers subtract unsigned.
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

extern "C" DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

namespace {

// The executable's own module is the handle that dlopen(NULL) gives, so that
// GetProcAddress works on it as on Windows.
HMODULE ExecutableModule() {
    static HMODULE self = reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_NOW));
    return self;
}

// Copies path the way Windows (Vista and later) truncates: at most size - 1
// characters and always a terminator; a cut path returns size with
// ERROR_INSUFFICIENT_BUFFER.
DWORD CopyModulePath(const char *path, LPSTR fileName, DWORD size) {
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t length = std::strlen(path);
    if (length >= size) {
        std::memcpy(fileName, path, size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path, length + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(length);
}

}  // namespace

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName == nullptr) return ExecutableModule();
    // RTLD_NOLOAD finds a library that is already loaded without loading it;
    // the reference taken here is dropped at once, as GetModuleHandle takes none.
    void *handle = dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(handle);
    return reinterpret_cast<HMODULE>(handle);
}

extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    if (module == nullptr || module == ExecutableModule()) {
        char path[4096];
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        path[length] = '\0';
        return CopyModulePath(path, fileName, size);
    }
    struct link_map *map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return CopyModulePath(map->l_name, fileName, size);
}
