// The server search's places on Windows: the module that holds this code (the
// program, or a library it loaded) names its own file.
#include <windows.h>

#include <cctype>

#include "server_path.h"

namespace nerix {
namespace detail {
namespace {

std::string LibraryFile() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&CurrentServerSearchPlaces), &module))
        return std::string();
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return std::string();
    return std::string(path, length);
}

}  // namespace

ServerSearchPlaces CurrentServerSearchPlaces() {
    ServerSearchPlaces places;
    places.libraryFile = LibraryFile();
    places.installedRelative = NERIX_INSTALLED_SERVER_RELATIVE;
    char value[32768];
    DWORD length = GetEnvironmentVariableA("PATH", value, sizeof value);
    places.haveSearchPath = length > 0 && length < sizeof value;
    if (places.haveSearchPath) places.searchPath.assign(value, length);
    return places;
}

const char *ServerFileName() { return "nerix.exe"; }

// A drive letter with a slash, or a UNC name; "C:name" and "\name" depend on
// the current drive's folder and are not absolute.
bool IsAbsolutePath(const std::string &path) {
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && path[0] == path[1];
}

std::string ResolvedFolder(const std::string &folder) {
    char resolved[MAX_PATH];
    DWORD length = GetFullPathNameA(folder.c_str(), sizeof resolved, resolved, nullptr);
    if (length == 0 || length >= sizeof resolved) return folder;
    return std::string(resolved, length);
}

bool IsRunnableFile(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

char PathListSeparator() { return ';'; }

}  // namespace detail
}  // namespace nerix
