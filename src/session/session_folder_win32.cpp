// The session folder on Windows.
//
// Traps worked around here:
// - The user's temporary folder lies in the profile, which only the user
//   (and administrators) may enter; a folder made there inherits that.
// - A document may leave junctions or symbolic links in the folder: an entry
//   with FILE_ATTRIBUTE_REPARSE_POINT is removed itself (RemoveDirectoryA or
//   DeleteFileA on the link), never entered.
// - Read-only files refuse DeleteFileA; their attribute is cleared first.
// - The C runtime keeps a copy of the environment of its own, which is what
//   the interpreter's getenv reads: a variable is set in both.
// - Windows has one process id space, so a maker's id and creation time
//   tell a leftover apart without a hold on the folder; holds are empty.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "session_folder_platform.h"

namespace Nerix {
namespace SessionFolderPlatform {
namespace {

constexpr int MaxDepth = 64;

bool RemoveEntries(const std::string &folder, int depth) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    bool removedAll = true;
    do {
        const char *name = entry.cFileName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string path = folder + "\\" + name;
        const DWORD attributes = entry.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                removedAll = depth < MaxDepth && RemoveEntries(path, depth + 1) && removedAll;
            removedAll = RemoveDirectoryA(path.c_str()) && removedAll;
        } else {
            removedAll = DeleteFileA(path.c_str()) && removedAll;
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    return removedAll;
}

}  // namespace

std::string TemporaryFolder() {
    char folder[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return "";
    std::string path(folder, length);
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    // Spelled with forward slashes, which Windows takes as well: the
    // interpreter DLL (built with Ghostscript's Unix file-name layer) knows
    // only '/' as a separator, and its SAFER templates for the temporary
    // folder match no file of a folder spelled with backslashes, so a PDF put
    // in the session folder would be refused (invalidfileaccess).
    for (char &c : path)
        if (c == '\\') c = '/';
    return path;
}

char Separator() { return '/'; }

// The user's temporary folder lies in the profile, which only the user may
// enter: no other user can plant names there.
std::string UsersFolderIn(const std::string &temporary, std::string *) { return temporary; }

// GetTempPathA reads TMP first, the interpreter TEMP.
std::vector<const char *> TemporaryFolderVariables() { return {"TEMP", "TMP"}; }

FolderHold HoldFolder(const std::string &) { return 0; }

void ReleaseFolder(FolderHold) {}

bool FolderHeld(const std::string &) { return false; }

bool MakePrivateFolder(const std::string &path) { return CreateDirectoryA(path.c_str(), nullptr) != FALSE; }

bool IsPrivateFolder(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool RemoveTree(const std::string &path) {
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    bool emptied = RemoveEntries(path, 0);
    return RemoveDirectoryA(path.c_str()) && emptied;
}

void ListFolder(const std::string &path, const std::function<void(const std::string &)> &visit) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        visit(entry.cFileName);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

std::string ReadVariable(const char *name) {
    char value[MAX_PATH + 1];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

bool SetVariable(const char *name, const char *value) {
    bool set = SetEnvironmentVariableA(name, value) != FALSE;
    std::string entry = std::string(name) + "=" + (value != nullptr ? value : "");
    return _putenv(entry.c_str()) == 0 && set;
}

}  // namespace SessionFolderPlatform
}  // namespace Nerix
