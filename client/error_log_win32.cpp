// The error log's file on Windows.
//
// Sessions of several clients may end at once: a named mutex of the logon
// session is held while one of them looks at the file's size, rotates it
// and appends, so that no entry lands in a file that has just been moved
// away and no two rotations cross. The wait for it is bounded: a writer that
// hangs must not stall every session behind it, so the entry is skipped.
#include "error_log.h"

#include <windows.h>

#include <string>

namespace nerix {
namespace detail {
namespace {

constexpr const char *LockName = "Local\\Nerix-error-log";
constexpr DWORD LockWaitMs = 1000;

// Creates the folder and those above it that are missing.
bool MakeFolders(const std::string &folder) {
    if (folder.empty()) return false;
    for (size_t end = folder.find('\\', 3);; end = folder.find('\\', end + 1)) {
        std::string part = folder.substr(0, end);
        DWORD attributes = GetFileAttributesA(part.c_str());
        bool present = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!present && !CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (end == std::string::npos) return true;
    }
}

// The words for the causes a user can act on; others by their number.
std::string CauseOf(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_SHARING_VIOLATION: return "another program has it open";
    default: return "Windows error " + std::to_string(error);
    }
}

class HeldLock {
public:
    HeldLock() {
        mutex = CreateMutexA(nullptr, FALSE, LockName);
        if (mutex == nullptr) return;
        // An abandoned mutex (its holder died) is held all the same.
        DWORD result = WaitForSingleObject(mutex, LockWaitMs);
        held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    ~HeldLock() {
        if (held) ReleaseMutex(mutex);
        if (mutex != nullptr) CloseHandle(mutex);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    HANDLE mutex = nullptr;
    bool held = false;
};

}  // namespace

std::string ErrorLogPath() {
    char folder[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", folder, sizeof folder);
    if (length == 0 || length >= sizeof folder) return std::string();
    return std::string(folder, length) + "\\Nerix\\errors.log";
}

bool AppendToErrorLog(const std::string &path, const std::string &entry, uint64_t limitBytes,
                      std::string *problem) {
    std::string ignored;
    std::string &why = problem != nullptr ? *problem : ignored;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        why = "not a path to a file";
        return false;
    }
    if (!MakeFolders(path.substr(0, slash))) {
        why = "its folder cannot be made: " + CauseOf(GetLastError());
        return false;
    }
    HeldLock lock;
    if (!lock.held) {
        why = "another session held its lock too long";
        return false;
    }

    DWORD length = static_cast<DWORD>(entry.size() > limitBytes ? limitBytes : entry.size());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        if (size + length > limitBytes &&
            !MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DWORD cause = GetLastError();
            DWORD older = GetFileAttributesA((path + ".1").c_str());
            why = older != INVALID_FILE_ATTRIBUTES && (older & FILE_ATTRIBUTE_DIRECTORY) != 0
                      ? "it is full, and cannot be rotated: " + path + ".1 is not a file; remove it to log again"
                      : "it is full, and cannot be rotated: " + CauseOf(cause);
            return false;
        }
    }
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = CauseOf(GetLastError());
        return false;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        why = "it is not a regular file";
        CloseHandle(file);
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, entry.data(), length, &written, nullptr) && written == length;
    if (!ok) why = CauseOf(GetLastError());
    if (!CloseHandle(file) && ok) {
        ok = false;
        why = CauseOf(GetLastError());
    }
    return ok;
}

}  // namespace detail
}  // namespace nerix
