// The render engine's platform calls on POSIX.
#include "render_platform.h"
#include "options.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "object_directory.h"

namespace Nerix::Render {

// The close-on-exec flag is set by open itself: set in a second call, it would leave a moment in
// which a server started by another thread inherits the descriptor.
int OpenToRead(const std::string &path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool RenameReplacing(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void RemoveFile(const std::string &path) { unlink(path.c_str()); }

size_t LastPathSeparator(const std::string &path) { return path.rfind('/'); }

long ReadAt(int descriptor, void *buffer, size_t length, uint64_t offset) {
    ssize_t count;
    do {
        // A signal may interrupt the read before any byte came, so that case is tried again. A
        // short count is returned as it is.
        count = pread(descriptor, buffer, length, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    return static_cast<long>(count);
}

void WriteBinary(FILE *) {}

bool ErrorStreamIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void EndProcessNow(long pid) {
    // To kill, 0 means the caller's whole process group and -1 every process it may signal, so
    // only a positive pid goes through.
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
}

int ProcessorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask comes first: a process confined to 2 of 16 processors gets 2, where
    // sysconf would say 16.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

uint64_t SharedRasterRoom(std::string *where) {
    *where = Nerix::Posix::ObjectDirectoryPath();
    struct statvfs space;
    // Not made yet: its file system is the one it will be made in.
    std::string folder = *where;
    // Climbs one folder per failure, from "/a/b/c" to "/a/b" to "/a", and then reports no bound.
    while (statvfs(folder.c_str(), &space) != 0) {
        size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0) return UINT64_MAX;
        folder.resize(slash);
    }
    return static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

}  // namespace Nerix::Render
