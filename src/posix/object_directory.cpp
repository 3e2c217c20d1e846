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
//   and mode are checked at every use; one that is not ours is never followed
//   and never entered. Since only root can remove it, the objects then live
//   in a directory nobody else can make: "nerix" in $XDG_RUNTIME_DIR when
//   that is a private directory of ours (on disk or not), else
//   "nerix/objects" in the user's cache folder ($XDG_CACHE_HOME, else
//   ~/.cache), whose base must be ours and closed to others' writes. A
//   message names the plant and the way out (root removes it). Client and
//   server look at the same names with the same environment, so they agree.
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
        std::fprintf(stderr,
                     "nerix: %s %s; named objects cannot be made or opened. As root, remove %s (only root can), "
                     "or set XDG_RUNTIME_DIR or HOME to a folder of this user's own\n",
                     path.c_str(), what, path.c_str());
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

// What stands at /dev/shm/nerix-<uid>: nothing, our directory, or a plant.
enum class SharedEntry { Missing, Ours, Foreign };

SharedEntry LookAtSharedEntry(const std::string &path, std::string &what) {
    struct stat facts;
    if (lstat(path.c_str(), &facts) != 0) return errno == ENOENT ? SharedEntry::Missing : SharedEntry::Ours;
    if (!S_ISDIR(facts.st_mode)) {
        what = "is not a directory";
        return SharedEntry::Foreign;
    }
    if (facts.st_uid != geteuid()) {
        what = "belongs to user " + std::to_string(facts.st_uid);
        return SharedEntry::Foreign;
    }
    return SharedEntry::Ours;
}

// A directory of ours that others cannot write in: a base under which our
// own folders cannot be swapped by anybody else.
bool OwnBase(const std::string &path) {
    struct stat facts;
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
           facts.st_uid == geteuid() && (facts.st_mode & 022) == 0;
}

// Where the objects live when another user holds /dev/shm/nerix-<uid>.
std::string FallbackDirectory() {
    const char *runtime = std::getenv(RuntimeDirectoryVariable);
    if (runtime != nullptr && OwnBase(runtime)) {
        struct stat facts;
        if (stat(runtime, &facts) == 0 && (facts.st_mode & 077) == 0) return std::string(runtime) + RuntimeSubdirectory;
    }
    const char *cache = std::getenv("XDG_CACHE_HOME");
    std::string base = cache != nullptr && cache[0] == '/' ? cache : "";
    if (base.empty()) {
        const char *home = std::getenv("HOME");
        if (home == nullptr || !OwnBase(home)) return std::string();
        base = std::string(home) + "/.cache";
        mkdir(base.c_str(), 0700);
    }
    if (!OwnBase(base)) return std::string();
    mkdir((base + "/nerix").c_str(), 0700);
    if (!OwnBase(base + "/nerix")) return std::string();
    return base + "/nerix/objects";
}

}  // namespace

std::string ObjectDirectoryPath() {
    std::string path;
    if (UsableRuntimeDirectory(path)) return path;
    const std::string shared = std::string(SharedMemoryDirectory) + "/nerix-" + std::to_string(geteuid());
    std::string what;
    if (LookAtSharedEntry(shared, what) != SharedEntry::Foreign) return shared;
    // Without a folder of our own the plant is refused (and named) at its use.
    const std::string fallback = FallbackDirectory();
    if (fallback.empty()) return shared;
    static std::once_flag once;
    std::call_once(once, [&] {
        std::fprintf(stderr, "nerix: %s %s; named objects live in %s instead. As root, remove %s to use it again\n",
                     shared.c_str(), what.c_str(), fallback.c_str(), shared.c_str());
    });
    return fallback;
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
