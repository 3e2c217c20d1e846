// Choosing, making and checking the per-user directory of named objects.
//
// Traps worked around here:
// - /dev/shm is writable by everyone, so a name made directly in it can be
//   taken first by another user (a planted file under the next display
//   mapping's name made every page of a session fail). Names live in a
//   directory of our own, mode 0700, that nobody else can add a name to.
// - /dev/shm is sticky: once our directory exists nobody else can remove or
//   rename it. Another user can still make /dev/shm/nerix-<uid> first, as a
//   directory, a file or a symlink. It is opened with O_NOFOLLOW and its owner
//   and mode are checked at every use; one that is not ours is refused with a
//   message, never followed and never entered.
// - $XDG_RUNTIME_DIR is used only when it is an absolute path to a directory
//   of ours closed to others and on tmpfs: a runtime directory inherited from
//   another user (su, sudo keep the variable) fails the owner check, and one
//   on disk would back every shared page with disk writes. The runtime
//   directory is usually smaller than /dev/shm (a tenth of memory by default),
//   which bounds the largest page a session can share.
// - mkdir() applies the umask, which can only tighten 0700. A directory of
//   ours that has since been opened to others is closed again: the entries
//   inside are checked one by one anyway.
#include "object_directory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Nerix::Posix {
namespace {

constexpr const char SharedMemoryDirectory[] = "/dev/shm";
constexpr const char RuntimeDirectoryVariable[] = "XDG_RUNTIME_DIR";
constexpr const char RuntimeSubdirectory[] = "/nerix";

bool PrivateToUs(const struct stat &facts) {
    return S_ISDIR(facts.st_mode) && facts.st_uid == geteuid() && (facts.st_mode & 077) == 0;
}

bool UsableRuntimeDirectory(std::string &path) {
    const char *value = std::getenv(RuntimeDirectoryVariable);
    if (value == nullptr || value[0] != '/') return false;
    int fd = open(value, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat facts;
    struct statfs volume;
    bool usable = fstat(fd, &facts) == 0 && PrivateToUs(facts) && fstatfs(fd, &volume) == 0 &&
                  volume.f_type == TMPFS_MAGIC;
    close(fd);
    if (usable) path = std::string(value) + RuntimeSubdirectory;
    return usable;
}

void ReportForeignDirectory(const std::string &path, const char *what) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::fprintf(stderr, "nerix: %s %s; named objects cannot be made or opened\n", path.c_str(), what);
    });
}

DWORD ErrorFromErrno(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace

std::string ObjectDirectoryPath() {
    std::string path;
    if (UsableRuntimeDirectory(path)) return path;
    return std::string(SharedMemoryDirectory) + "/nerix-" + std::to_string(geteuid());
}

int OpenObjectDirectory(bool makeMissing, DWORD &error) {
    const std::string path = ObjectDirectoryPath();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (!makeMissing) {
            error = ERROR_FILE_NOT_FOUND;
            return -1;
        }
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            error = ErrorFromErrno(errno);
            return -1;
        }
        fd = open(path.c_str(), flags);
    }
    if (fd < 0) {
        int cause = errno;
        // A symlink or a file under the directory's name is somebody's plant.
        if (cause == ELOOP || cause == ENOTDIR) ReportForeignDirectory(path, "is not a directory");
        error = ErrorFromErrno(cause);
        return -1;
    }
    struct stat facts;
    if (fstat(fd, &facts) != 0) {
        error = ErrorFromErrno(errno);
        close(fd);
        return -1;
    }
    if (facts.st_uid != geteuid()) {
        ReportForeignDirectory(path, ("belongs to user " + std::to_string(facts.st_uid)).c_str());
        close(fd);
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    if (!PrivateToUs(facts) && fchmod(fd, 0700) != 0) {
        error = ErrorFromErrno(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace Nerix::Posix
