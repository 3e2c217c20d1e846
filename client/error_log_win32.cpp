// The error log's file on Windows.
//
// Sessions of several clients may end at once: a named mutex of the logon
// session is held while one of them looks at the file's size, rotates it
// and appends, so that no entry lands in a file that has just been moved
// away and no two rotations cross. The wait for it is bounded: a writer that
// hangs must not stall every session behind it, so the entry is skipped.
#include "error_log.h"

#include <windows.h>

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

bool AppendToErrorLog(const std::string &path, const std::string &entry, uint64_t limitBytes) {
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    if (!MakeFolders(path.substr(0, slash))) return false;
    HeldLock lock;
    if (!lock.held) return false;

    DWORD length = static_cast<DWORD>(entry.size() > limitBytes ? limitBytes : entry.size());
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        uint64_t size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
        if (size + length > limitBytes &&
            !MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING))
            return false;
    }
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, entry.data(), length, &written, nullptr) && written == length;
    if (!CloseHandle(file)) ok = false;
    return ok;
}

}  // namespace detail
}  // namespace nerix
