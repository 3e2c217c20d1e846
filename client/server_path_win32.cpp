// The server search's places on Windows: the module that holds this code (the
// program, or a library it loaded) names its own file, and the installer's
// records name the installed server: "ExePath", which the installed
// nerix.exe wrote (quoted, as a command line), and the uninstall entry's
// InstallLocation. Both live under HKEY_LOCAL_MACHINE, which only
// administrators may change.
#include <windows.h>

#include <cctype>
#include <cstring>

#include "server_path.h"
#include "settings.h"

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

std::string RecordedExePath() {
    char value[MAX_PATH + 3];
    if (!Nerix::ReadSettingString(Nerix::ExePathSetting, value, sizeof value, "")) return std::string();
    std::string path = value;
    if (path.size() >= 2 && path.front() == '"') {
        size_t closing = path.find('"', 1);
        path = closing == std::string::npos ? std::string() : path.substr(1, closing - 1);
    }
    return path;
}

std::string InstallLocationServer() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nerix", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return std::string();
    char value[MAX_PATH];
    DWORD type = 0;
    DWORD size = sizeof value;
    LONG read = RegQueryValueExA(key, "InstallLocation", nullptr, &type, reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ || size == 0) return std::string();
    std::string folder(value, strnlen(value, size));
    if (folder.empty()) return folder;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + ServerFileName();
}

}  // namespace

ServerSearchPlaces CurrentServerSearchPlaces() {
    ServerSearchPlaces places;
    places.libraryFile = LibraryFile();
    for (const std::string &recorded : {RecordedExePath(), InstallLocationServer()})
        if (!recorded.empty()) places.recordedServers.push_back(recorded);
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
