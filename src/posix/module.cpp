// Run-time loading of shared libraries: LoadLibraryA, GetProcAddress and
// FreeLibrary over the dynamic loader.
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
