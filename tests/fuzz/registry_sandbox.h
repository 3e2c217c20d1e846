// A private registry root for a fuzz target: sandbox/root, emptied before
// each input, so that whatever leaks out of the root shows up beside it.
#ifndef NERIX_TESTS_FUZZ_REGISTRY_SANDBOX_H
#define NERIX_TESTS_FUZZ_REGISTRY_SANDBOX_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"

namespace Nerix::Test {

class RegistrySandbox {
public:
    RegistrySandbox() {
        const char *temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp") +
                              "/nerix-fuzz-registry-XXXXXX";
        FuzzCheck(mkdtemp(pattern.data()) != nullptr, "sandbox", pattern);
        sandbox_ = pattern;
        root_ = sandbox_ + "/root";
        FuzzCheck(mkdir(root_.c_str(), 0755) == 0, "sandbox root", root_);
        setenv("NERIX_REGISTRY_ROOT", root_.c_str(), 1);
    }
    ~RegistrySandbox() {
        RemoveContents(AT_FDCWD, sandbox_.c_str(), 0);
        rmdir(sandbox_.c_str());
    }
    RegistrySandbox(const RegistrySandbox &) = delete;
    RegistrySandbox &operator=(const RegistrySandbox &) = delete;

    // An empty root for the next input.
    void Clear() {
        RemoveContents(AT_FDCWD, root_.c_str(), 0);
        mkdir(root_.c_str(), 0755);
    }

    // Nothing beside the root, and nothing inside it that the store does not
    // make: key folders, value files ("=..."), lock files. A temporary or a
    // deleted key left behind by an operation that has returned is a fault too.
    void CheckContained() const {
        CheckOnlyEntry(sandbox_.c_str(), "root");
        CheckTree(AT_FDCWD, root_.c_str(), 0);
    }

    const std::string &Root() const { return root_; }

private:
    static void CheckOnlyEntry(const char *folder, const char *name) {
        DIR *dir = opendir(folder);
        FuzzCheck(dir != nullptr, "sandbox readable", folder);
        std::string stray;
        while (struct dirent *entry = readdir(dir)) {
            const char *found = entry->d_name;
            if (std::strcmp(found, ".") != 0 && std::strcmp(found, "..") != 0 && std::strcmp(found, name) != 0)
                stray = found;
        }
        closedir(dir);
        FuzzCheck(stray.empty(), "nothing beside the registry root, found", stray);
    }

    static void CheckTree(int parent, const char *name, int depth) {
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        FuzzCheck(fd >= 0, "registry folder opens", name);
        DIR *dir = fdopendir(fd);
        FuzzCheck(dir != nullptr, "registry folder reads", name);
        while (struct dirent *entry = readdir(dir)) {
            const char *entryName = entry->d_name;
            if (std::strcmp(entryName, ".") == 0 || std::strcmp(entryName, "..") == 0) continue;
            struct stat info {};
            FuzzCheck(fstatat(dirfd(dir), entryName, &info, AT_SYMLINK_NOFOLLOW) == 0, "stat", entryName);
            if (std::strcmp(entryName, ".lock") == 0 || entryName[0] == '=') {
                FuzzCheck(S_ISREG(info.st_mode), "value and lock entries are files", entryName);
            } else {
                FuzzCheck(entryName[0] != '.', "no leftover of the store's own", entryName);
                FuzzCheck(S_ISDIR(info.st_mode), "key entries are folders", entryName);
                CheckTree(dirfd(dir), entryName, depth + 1);
            }
        }
        closedir(dir);
    }

    // Depth-first through descriptors, so that no path ever grows too long.
    static void RemoveContents(int parent, const char *name, int depth) {
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        DIR *dir = fdopendir(fd);
        if (dir == nullptr) {
            close(fd);
            return;
        }
        while (struct dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) continue;
            RemoveContents(dirfd(dir), entry->d_name, depth + 1);
        }
        closedir(dir);
        if (depth > 0) unlinkat(parent, name, AT_REMOVEDIR);
    }

    std::string sandbox_;
    std::string root_;
};

}  // namespace Nerix::Test

#endif
