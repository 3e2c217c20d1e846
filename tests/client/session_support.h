// Shared by the server's and the client's tests: real server processes, a
// private registry root, and checks that nothing of a session is left behind.
#ifndef NERIX_TESTS_SESSION_SUPPORT_H
#define NERIX_TESTS_SESSION_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nerix/client.h"

extern char **environ;

namespace testing_support {

inline std::string ServerPath() { return NERIX_SERVER; }

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/nerix-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

inline bool FolderIsEmpty(const std::string &path) {
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) return true;
    bool empty = true;
    while (dirent *entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    }
    closedir(folder);
    return empty;
}

// True when some key or value below `root` has `part` in its name, compared
// without regard to case as the registry compares names.
inline bool RegistryHolds(const std::string &root, const std::string &part) {
    std::string command = "find '" + root + "' -iname '*" + part + "*' | grep -q .";
    return std::system(command.c_str()) == 0;
}

// Names in /dev/shm that belong to objects whose name contains `part`.
inline std::vector<std::string> SharedObjectsNamed(const std::string &part) {
    std::vector<std::string> found;
    DIR *folder = opendir("/dev/shm");
    if (folder == nullptr) return found;
    std::string prefix = "nerix-" + std::to_string(geteuid()) + "-";
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find(part) != std::string::npos) found.push_back(name);
    }
    closedir(folder);
    return found;
}

// Every test process gets a registry of its own, and adopts orphaned
// servers so that their exit status can still be collected.
class Environment {
public:
    Environment() {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        registry = TempDir();
        setenv("NERIX_REGISTRY_ROOT", registry.path.c_str(), 1);
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
    }
    TempDir registry;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct ProcessResult {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    double seconds = 0;
};

// Runs a program to its end with standard output and error in files; the
// child gets a session of its own, so it never has a terminal to talk to.
inline ProcessResult RunProgram(const std::vector<std::string> &arguments, const std::string &stdoutPath,
                                const std::string &stderrPath, const std::string &stdinPath = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    ProcessResult result;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        result.exited = WIFEXITED(status);
        result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result;
}

// Collects a session's text on the pump thread.
class TextSink {
public:
    void Append(const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        collected.append(text, length);
    }
    std::string Text() {
        std::lock_guard<std::mutex> guard(lock);
        return collected;
    }

private:
    std::mutex lock;
    std::string collected;
};

inline nerix::ServerOptions DefaultOptions() {
    nerix::ServerOptions options;
    options.serverPath = ServerPath();
    return options;
}

}  // namespace testing_support

#endif
