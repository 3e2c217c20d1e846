// The session folder on Linux.
//
// Traps worked around here:
// - A document may create links in the folder; removal works through
//   descriptors (openat with O_NOFOLLOW, unlinkat) and never descends into a
//   link, so it cannot reach outside. Depth is bounded, so a document that
//   nests folders without end cannot exhaust the stack; what lies deeper is
//   left and the removal reports failure.
// - mkdir() applies the umask, which can only tighten 0700; a folder that is
//   found opened to others is not taken.
// - A process id alone may have been reused, and another PID namespace that
//   shares the temporary folder sees other ids: a live session's folder
//   there looks ended. Every live maker and adopter holds a shared flock on
//   the folder itself (a document cannot remove the folder, only what it
//   holds), and a leftover is one whose maker is provably gone and which
//   nobody holds (src/process tells the first).
#include "session_folder_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process_identity_posix.h"

namespace Nerix {
namespace SessionFolderPlatform {
namespace {

constexpr int MaxDepth = 64;

bool RemoveEntries(int folder, int depth) {
    bool removedAll = true;
    int listing = dup(folder);
    if (listing < 0) return false;
    DIR *entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return false;
    }
    while (dirent *entry = readdir(entries)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (unlinkat(folder, name, 0) == 0) continue;
        if (errno != EISDIR) {
            removedAll = removedAll && errno == ENOENT;
            continue;
        }
        int inner = depth < MaxDepth ? openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (inner < 0) {
            removedAll = false;
            continue;
        }
        removedAll = RemoveEntries(inner, depth + 1) && removedAll;
        close(inner);
        removedAll = unlinkat(folder, name, AT_REMOVEDIR) == 0 && removedAll;
    }
    closedir(entries);
    return removedAll;
}

}  // namespace

std::string TemporaryFolder() {
    const char *value = std::getenv("TMPDIR");
    struct stat facts;
    if (value != nullptr && value[0] == '/' && stat(value, &facts) == 0 && S_ISDIR(facts.st_mode)) {
        std::string folder(value);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    }
    return "/tmp";
}

char Separator() { return '/'; }

std::vector<const char *> TemporaryFolderVariables() { return {"TMPDIR"}; }

FolderHold HoldFolder(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return NoHold;
    if (!Process::HoldFile(fd)) {
        close(fd);
        return NoHold;
    }
    return fd;
}

void ReleaseFolder(FolderHold hold) {
    if (hold != NoHold) close(static_cast<int>(hold));
}

bool FolderHeld(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = Process::HeldByAnyone(fd);
    close(fd);
    return held;
}

std::string UsersFolderIn(const std::string &temporary, std::string *plant) {
    const std::string path = temporary + "/nerix-" + std::to_string(geteuid());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *plant = std::string("cannot be made: ") + std::strerror(errno);
        return "";
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *plant = errno == ELOOP || errno == ENOTDIR ? "is not a folder" : std::strerror(errno);
        return "";
    }
    struct stat facts;
    bool ours = fstat(fd, &facts) == 0 && facts.st_uid == geteuid();
    if (!ours) *plant = "belongs to user " + std::to_string(facts.st_uid);
    // Ours, but opened to others since: closed again. What others added
    // meanwhile is not theirs to have removed by us: the sweep skips it.
    if (ours && (facts.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        ours = false;
        *plant = "is open to others and cannot be closed";
    }
    close(fd);
    return ours ? path : "";
}

bool MakePrivateFolder(const std::string &path) { return mkdir(path.c_str(), 0700) == 0; }

bool IsPrivateFolder(const std::string &path) {
    struct stat facts;
    return !path.empty() && path[0] == '/' && lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) &&
           facts.st_uid == geteuid() && (facts.st_mode & 077) == 0;
}

bool RemoveTree(const std::string &path) {
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT;
    bool emptied = RemoveEntries(folder, 0);
    close(folder);
    return rmdir(path.c_str()) == 0 || (errno == ENOENT && emptied);
}

void ListFolder(const std::string &path, const std::function<void(const std::string &)> &visit) {
    DIR *entries = opendir(path.c_str());
    if (entries == nullptr) return;
    while (dirent *entry = readdir(entries)) visit(entry->d_name);
    closedir(entries);
}

std::string ReadVariable(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool SetVariable(const char *name, const char *value) {
    return (value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

}  // namespace SessionFolderPlatform
}  // namespace Nerix
