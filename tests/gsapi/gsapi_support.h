// Helpers shared by the interpreter host's tests: temporary folders, child
// processes with a chosen environment, and the fake library's call log.
#ifndef NERIX_TESTS_GSAPI_SUPPORT_H
#define NERIX_TESTS_GSAPI_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. RunProcess starts from this list and applies its
// changes to a copy; PeerProcess passes it on as it is.
extern char **environ;

namespace gsapi_test {

// A folder under the system's temporary folder, removed with its contents.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string &tag) {
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("nerix-gsapi-" + tag + "-" + std::to_string(getpid()) + "-XXXXXX"))
                                  .string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // mkdtemp writes the chosen name over the six X's, so it needs a writable, terminated copy
        // of the pattern. If it fails, path_ stays empty and the destructor removes nothing.
        if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
    }
    ~TemporaryFolder() {
        // The overload with an error code reports file system errors there instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string &path) {
    // A file that can't be opened gives an empty string, just as an empty file does. Reading to
    // the end of the stream, without asking for a size, also works for files under /proc, which
    // report a size of 0.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(path));
    // A last line without a newline still counts, and a closing newline adds no empty line: "a\nb"
    // and "a\nb\n" both give two lines.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

struct ProcessResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    // 0 unless a signal ended the process. With exitCode still -1 and signal 0, the pipe or the
    // start itself failed.
    int signal = 0;
    std::string output;  // standard output and standard error together
};

// Runs program with arguments; environment changes are applied on top of this
// process's environment (an empty value removes the variable).
inline ProcessResult RunProcess(const std::vector<std::string> &arguments,
                                const std::map<std::string, std::string> &environmentChanges = {}) {
    std::map<std::string, std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // Only the first equals sign separates name from value: "A=b=c" becomes the name "A" with
        // the value "b=c". An entry without one is dropped.
        size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto &[name, value] : environmentChanges) {
        if (value.empty())
            environment.erase(name);
        else
            environment[name] = value;
    }
    std::vector<std::string> environmentTexts;
    for (const auto &[name, value] : environment) environmentTexts.push_back(name + "=" + value);
    // The pointers lead into environmentTexts, so they are taken only once that vector is full; a
    // later push_back could move the strings and leave them dangling. The same holds for
    // argumentTexts and argv.
    std::vector<char *> envp;
    for (auto &text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argumentTexts = arguments;
    std::vector<char *> argv;
    for (auto &text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    ProcessResult result;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    pid_t child = 0;
    // posix_spawn doesn't search PATH, so the first argument has to be a usable path, and the
    // argument list must not be empty.
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its own write end before reading; otherwise the read loop would never
    // see the end of the output.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return result;
    }
    char buffer[4096];
    // The pipe is emptied before waitpid. A child with more output than the pipe holds would
    // otherwise block in its write while this process waited for it to exit.
    for (ssize_t count; (count = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;)
        result.output.append(buffer, static_cast<size_t>(count));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// The files mapped into this process whose name is the interpreter library's.
inline std::vector<std::string> MappedLibraries(const std::string &fileName) {
    std::vector<std::string> found;
    for (const std::string &line : ReadLines("/proc/self/maps")) {
        size_t slash = line.rfind('/');
        // The text after the last slash must equal the name exactly, so a longer name that merely
        // starts with it is passed over. The path itself is cut from the first slash, behind the
        // address columns.
        if (slash == std::string::npos || line.compare(slash + 1, std::string::npos, fileName) != 0) continue;
        std::string path = line.substr(line.find('/'));
        // A library is usually mapped in several neighbouring pieces, each with a line of its own;
        // comparing with the last path found reports such a run once.
        if (found.empty() || found.back() != path) found.push_back(path);
    }
    return found;
}

// The peer program (gsapi_peer), started on a fresh region.
class PeerProcess {
public:
    bool Start(const std::string &peerProgram, const std::string &region, const std::string &folder) {
        int ends[2];
        if (pipe(ends) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output goes into the pipe, as the peer reports its state there; standard
        // error stays the test's own.
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addclose(&actions, ends[1]);
        std::string program = peerProgram;
        char *argv[] = {program.data(), const_cast<char *>(region.c_str()), const_cast<char *>(folder.c_str()),
                        nullptr};
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (spawned != 0) {
            pid_ = 0;
            close(ends[0]);
            return false;
        }
        char line[16] = {};
        // Blocks until the peer has built its region and says "ready", or says "failed", or ends,
        // which makes read return 0. After a false result from here pid_ is still set, so Kill or
        // the destructor still ends and reaps the peer.
        ssize_t count = read(ends[0], line, sizeof(line) - 1);
        close(ends[0]);
        return count > 0 && std::string(line, static_cast<size_t>(count)).rfind("ready", 0) == 0;
    }

    // True when the peer ended by itself within the time given.
    bool WaitForExit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ != 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the number may be given to another process; clearing it keeps Kill
                // from signalling a stranger.
                pid_ = 0;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Asks the peer to end, which lets it close its handles; forces it only
    // when it does not.
    void Kill() {
        if (pid_ == 0) return;
        // The peer's handler only sets a flag. Its reading loop sees that within a 500 ms slice,
        // and its stalled loop when the signal interrupts pause.
        kill(pid_, SIGTERM);
        // WaitForExit is also false for a peer that ended with an error, so pid_ tells whether
        // there is still a process to force.
        if (WaitForExit(std::chrono::seconds(10)) || pid_ == 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    ~PeerProcess() { Kill(); }

private:
    pid_t pid_ = 0;
};

}  // namespace gsapi_test

#endif
