// The error log's file on POSIX systems.
//
// Sessions of several clients may end at once: the log's folder is locked
// (flock) while one of them looks at the file's size, rotates it and
// appends, so that no entry lands in a file that has just been moved away
// and no two rotations cross. The folder is the user's own (0700).
//
// Traps worked around here:
// - Whatever sits at the log's name, logging must never hold a session: a
//   FIFO there blocks an open for writing until somebody reads it, and a
//   session waiting in that open could not even be ended by SIGTERM (the
//   tool waits for the session to end). The file is opened with O_NONBLOCK
//   and O_NOFOLLOW and written only when it is a regular file; a FIFO
//   without a reader fails at once (ENXIO), a link with ELOOP.
// - A writer stuck on the lock (another session hung on the file, a stalled
//   folder) would stall every session behind it: the lock is tried without
//   blocking for at most LockWaitMs, and the entry is skipped after that.
// - Only a regular file is rotated, so a plant cannot be moved into
//   errors.log.1 and shown as the user's.
#include "error_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace nerix {
namespace detail {
namespace {

constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;
constexpr long LockWaitMs = 1000;
constexpr long LockRetryMs = 2;

// Creates the folder and those above it that are missing.
bool MakeFolders(const std::string &folder) {
    if (folder.empty()) return false;
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        std::string part = folder.substr(0, end);
        struct stat info;
        bool present = stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!present && mkdir(part.c_str(), FolderMode) != 0 && errno != EEXIST) return false;
        if (end == std::string::npos) return true;
    }
}

bool WriteAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The folder's descriptor, locked for as long as it is open.
class LockedFolder {
public:
    explicit LockedFolder(const std::string &folder) {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        const timespec pause = {0, LockRetryMs * 1000 * 1000};
        bool locked = false;
        for (long waitedMs = 0; !locked && waitedMs <= LockWaitMs; waitedMs += LockRetryMs) {
            locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked && errno != EWOULDBLOCK && errno != EINTR) break;
            if (!locked) nanosleep(&pause, nullptr);
        }
        if (!locked) {
            close(fd);
            fd = -1;
        }
    }
    ~LockedFolder() {
        if (fd >= 0) close(fd);  // and with it the lock
    }
    LockedFolder(const LockedFolder &) = delete;
    LockedFolder &operator=(const LockedFolder &) = delete;

    int fd = -1;
};

}  // namespace

std::string ErrorLogPath() {
    const char *state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is to be ignored, as the XDG rules for these folders say.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/nerix/errors.log";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/nerix/errors.log";
    return std::string();
}

bool AppendToErrorLog(const std::string &path, const std::string &entry, uint64_t limitBytes,
                      std::string *problem) {
    std::string ignored;
    std::string &why = problem != nullptr ? *problem : ignored;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        why = "not a path to a file";
        return false;
    }
    std::string folder = path.substr(0, slash), name = path.substr(slash + 1);
    if (!MakeFolders(folder)) {
        why = "its folder cannot be made: " + std::string(std::strerror(errno));
        return false;
    }
    LockedFolder locked(folder);
    if (locked.fd < 0) {
        why = "another session held its lock too long, or its folder cannot be opened";
        return false;
    }

    size_t length = entry.size() > limitBytes ? static_cast<size_t>(limitBytes) : entry.size();
    struct stat info;
    if (fstatat(locked.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        static_cast<uint64_t>(info.st_size) + length > limitBytes) {
        std::string older = name + ".1";
        if (renameat(locked.fd, name.c_str(), locked.fd, older.c_str()) != 0) {
            int cause = errno;
            struct stat olderInfo;
            bool inTheWay = fstatat(locked.fd, older.c_str(), &olderInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                            !S_ISREG(olderInfo.st_mode);
            why = inTheWay ? "it is full, and cannot be rotated: " + folder + "/" + older +
                                 " is not a file; remove it to log again"
                           : "it is full, and cannot be rotated: " + std::string(std::strerror(cause));
            return false;
        }
    }
    int fd = openat(locked.fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    FileMode);
    if (fd < 0) {
        int cause = errno;
        why = cause == ELOOP ? "it is a symbolic link, not a regular file"
              : cause == ENXIO ? "it is a FIFO, not a regular file"
              : cause == EISDIR ? "it is a folder, not a regular file"
                                : std::string(std::strerror(cause));
        return false;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
        close(fd);
        return false;
    }
    bool written = WriteAll(fd, entry.data(), length);
    int cause = errno;
    if (close(fd) != 0 && written) {
        written = false;
        cause = errno;
    }
    if (!written) why = std::strerror(cause);
    return written;
}

}  // namespace detail
}  // namespace nerix
