// A private registry root for one test, and what tests need to look at it.
#ifndef NERIX_TESTS_SUPPORT_TEMPORARY_REGISTRY_H
#define NERIX_TESTS_SUPPORT_TEMPORARY_REGISTRY_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace Nerix::Test {

// sandbox/root, so that anything that would leak out of the root shows up in
// the sandbox beside it. Both readable to all, as the real root is.
class TemporaryRegistry {
public:
    TemporaryRegistry() {
        std::string pattern = "/tmp/nerix-registry-" + std::to_string(getpid()) + "-XXXXXX";
        char *made = mkdtemp(pattern.data());
        if (made != nullptr) sandbox_ = made;
        root_ = sandbox_ / "root";
        std::filesystem::create_directory(root_);
        chmod(sandbox_.c_str(), 0755);
        chmod(root_.c_str(), 0755);
        setenv("NERIX_REGISTRY_ROOT", root_.c_str(), 1);
    }
    ~TemporaryRegistry() {
        unsetenv("NERIX_REGISTRY_ROOT");
        if (sandbox_.empty()) return;
        RemoveContents(AT_FDCWD, sandbox_.c_str(), 0);
        rmdir(sandbox_.c_str());
    }
    TemporaryRegistry(const TemporaryRegistry &) = delete;
    TemporaryRegistry &operator=(const TemporaryRegistry &) = delete;

    const std::filesystem::path &Root() const { return root_; }
    const std::filesystem::path &Sandbox() const { return sandbox_; }

    // An empty root again, for the next case.
    void Clear() {
        RemoveContents(AT_FDCWD, root_.c_str(), 0);
        mkdir(root_.c_str(), 0755);
    }

    // Every entry of the sandbox with its permission bits and, for a file,
    // its bytes: equal snapshots mean nothing changed.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> entries;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(sandbox_)) {
            std::string relative = std::filesystem::relative(entry.path(), sandbox_).string();
            struct stat info {};
            lstat(entry.path().c_str(), &info);
            std::string content = std::to_string(info.st_mode) + ":";
            if (entry.is_regular_file()) {
                std::ifstream file(entry.path(), std::ios::binary);
                content.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            }
            entries[relative] = content;
        }
        return entries;
    }

private:
    // Depth-first through descriptors, so that no path grows too long for a
    // key tree deeper than PATH_MAX allows by name.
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

    std::filesystem::path sandbox_;
    std::filesystem::path root_;
};

// Runs body in a forked child as user nobody; the child's exit code is body's
// result (0 for success), or 100 when it could not drop its rights.
inline int RunAsNobody(const std::function<int()> &body) {
    pid_t child = fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace Nerix::Test

#endif
