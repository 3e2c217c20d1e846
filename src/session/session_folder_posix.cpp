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
// - A process id alone may have been reused: the start time from
//   /proc/PID/stat (field 22, counted from the last ')' since the command
//   name may hold blanks and parentheses) tells the maker apart. A zombie has
//   ended.
#include "session_folder_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Nerix {
namespace SessionFolderPlatform {
namespace {

constexpr int MaxDepth = 64;

bool ReadProcessStat(uint32_t processId, char &state, uint64_t &startTime) {
    std::ifstream file("/proc/" + std::to_string(processId) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 is the state; the start time is field 22.
    for (int number = 3; fields >> field; ++number) {
        if (number == 3) state = field[0];
        if (number == 22) {
            startTime = std::strtoull(field.c_str(), nullptr, 10);
            return true;
        }
    }
    return false;
}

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

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t ProcessStartTime(uint32_t processId) {
    char state = 0;
    uint64_t startTime = 0;
    return ReadProcessStat(processId, state, startTime) ? startTime : 0;
}

bool ProcessRuns(uint32_t processId, uint64_t startTime) {
    char state = 0;
    uint64_t actual = 0;
    if (!ReadProcessStat(processId, state, actual)) return false;
    return state != 'Z' && state != 'X' && actual == startTime;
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
