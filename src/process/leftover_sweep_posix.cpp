/*
 * Walks one folder and unlinks each entry that passes every test in turn: name, file facts, ended
 * maker, no holder. Doubt at any step keeps the file, and failures are not reported.
 */
#include "leftover_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process_identity_posix.h"

namespace Nerix::Process {
namespace {

// A file that cannot be opened counts as held: nothing proves it free.
bool FileHeld(int folder, const char *name) {
    // O_NONBLOCK keeps the open from hanging should a FIFO have taken the name since the fstatat
    // check.
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;
    bool held = HeldByAnyone(fd);
    close(fd);
    return held;
}

}  // namespace

void RemoveLeftoverFiles(const std::string &folder, const LeftoverMaker &makerOf) {
    int descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    DIR *entries = fdopendir(descriptor);
    if (entries == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after that closedir closes
        // it.
        close(descriptor);
        return;
    }
    while (dirent *entry = readdir(entries)) {
        uint64_t maker = 0, startTime = 0;
        // The upper bound keeps the cast to uint32_t below from cutting off bits.
        if (!makerOf(entry->d_name, maker, startTime) || maker == 0 || maker > INT32_MAX) continue;
        struct stat facts;
        if (fstatat(descriptor, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(facts.st_mode) ||
            facts.st_uid != geteuid() || facts.st_nlink != 1)
            continue;
        if (LivenessOf(static_cast<uint32_t>(maker), startTime) != Liveness::Ended) continue;
        if (FileHeld(descriptor, entry->d_name)) continue;
        unlinkat(descriptor, entry->d_name, 0);
    }
    closedir(entries);
}

}  // namespace Nerix::Process
