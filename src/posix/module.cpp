// Modules: the executable's own (GetModuleHandleA, GetModuleFileNameA) and
// run-time loading of shared libraries (LoadLibraryA, GetProcAddress,
// FreeLibrary) over the dynamic loader.
//
// Platform traps worked around here:
// - A Win32 module handle is the library's address in memory and is never
//   taken from the handle table; dlopen's handle is opaque in the same way, so
//   HMODULE carries it unchanged. Callers only compare it with null.
// - Windows resolves every import when the library loads and fails the load
//   when one is missing; dlopen's default is lazy binding, which would defer
//   the failure to the first call of the missing symbol, deep inside the
//   library. RTLD_NOW keeps the Windows behaviour.
// - Windows keeps each library's exports to itself; RTLD_GLOBAL would let one
//   library's symbols satisfy another's, so a second candidate library could
//   bind to the first one's entry points. RTLD_LOCAL keeps them apart.
// - dlsym reports failure only through dlerror(), and a symbol's value may
//   legitimately be null; the Win32 caller tests the pointer alone, so a null
//   result always sets ERROR_PROC_NOT_FOUND.
// - dlerror() holds a text that the next failure overwrites; Win32 callers
//   read GetLastError instead, so the text is cleared and not kept.
// - dlopen with a name that holds no '/' searches the library path
//   (LD_LIBRARY_PATH, the cache, the default folders) but never the current
//   folder, much like Windows' safe search order; a name with a '/' is taken
//   as a path, as Windows takes a full path.
#include <windows.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

extern "C" HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || fileName[0] == '\0') {
        // dlopen(NULL) or dlopen("") would hand back the main program itself,
        // which is not what LoadLibraryA does with an empty name.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *library = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        dlerror();
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(library);
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (IS_INTRESOURCE(procName)) {
        // Lookup by ordinal has no counterpart in ELF exports.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void *symbol = dlsym(reinterpret_cast<void *>(module), procName);
    if (symbol == nullptr) {
        dlerror();
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dlclose(reinterpret_cast<void *>(module)) != 0) {
        dlerror();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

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
