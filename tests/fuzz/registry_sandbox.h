// A private registry root for a fuzz target: sandbox/root, emptied before
// each input (Clear), so that whatever leaks out of the root shows up beside it.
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
#include "temporary_registry.h"

namespace Nerix::Test {

// The tests' private registry root (tests/support), with the checks a fuzz
// target makes after each input.
class RegistrySandbox : public TemporaryRegistry {
public:
    // Without its folder the root would be "root", relative to wherever the
    // process runs: no input may reach a store there.
    RegistrySandbox() { FuzzCheck(!Sandbox().empty(), "registry sandbox made under /tmp"); }

    // Nothing beside the root, and nothing inside it that the store does not
    // make: key folders, value files ("=..."), lock files. A temporary or a
    // deleted key left behind by an operation that has returned is a fault too.
    void CheckContained() const {
        CheckOnlyEntry(Sandbox().c_str(), "root");
        CheckTree(AT_FDCWD, Root().c_str(), 0);
    }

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
};

// The one sandbox of a fuzz process, made at its first input.
inline RegistrySandbox &TheRegistrySandbox() {
    static RegistrySandbox sandbox;
    return sandbox;
}

}  // namespace Nerix::Test

#endif
