// Reads /proc/PID/stat. Traps: the command name (field 2) may hold blanks
// and parentheses, so fields are counted from the last ')'; the file is read
// with one read() into a fixed buffer, no stream and no allocation, since
// the named objects call this under a shared mutex.
#include "process_identity_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Nerix::Process {

StatRead ReadProcessStat(pid_t pid, char &state, uint64_t &startTime) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? StatRead::Gone : StatRead::Unknown;
    char buffer[1024];
    ssize_t length = read(fd, buffer, sizeof buffer - 1);
    int readError = errno;
    close(fd);
    if (length < 0) return readError == ESRCH ? StatRead::Gone : StatRead::Unknown;
    if (length == 0) return StatRead::Gone;
    buffer[length] = '\0';
    char *cursor = std::strrchr(buffer, ')');
    if (!cursor || cursor[1] == '\0') return StatRead::Unknown;
    // After ") ": field 3 is the state, 22 the start time.
    cursor += 2;
    state = *cursor;
    for (int field = 3; field < 22; ++field) {
        cursor = std::strchr(cursor, ' ');
        if (!cursor) return StatRead::Unknown;
        ++cursor;
    }
    startTime = std::strtoull(cursor, nullptr, 10);
    return StatRead::Read;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t ParentProcessId() { return static_cast<uint32_t>(getppid()); }

Liveness LivenessOf(uint32_t processId, uint64_t startTime) {
    char state = 0;
    uint64_t actual = 0;
    StatRead read = ReadProcessStat(static_cast<pid_t>(processId), state, actual);
    if (read == StatRead::Unknown) return Liveness::Unknown;
    if (read == StatRead::Gone || state == 'Z' || state == 'X' || state == 'x') return Liveness::Ended;
    return actual == startTime ? Liveness::Runs : Liveness::Ended;
}

uint64_t StartTime(uint32_t processId) {
    char state = 0;
    uint64_t startTime = 0;
    return ReadProcessStat(static_cast<pid_t>(processId), state, startTime) == StatRead::Read ? startTime : 0;
}

// flock is retried when a signal interrupts it, as a blocking one may be.
bool HoldFile(int fd) {
    int result;
    do result = flock(fd, LOCK_SH);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool HeldByAnyone(int fd) {
    int result;
    do result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result != 0 && errno == EWOULDBLOCK;
}

}  // namespace Nerix::Process
