// What the setup tests share: a private registry root read and seeded through
// the registry calls, processes run with or without a terminal, and a tmux
// terminal that a test types into and reads from.
#ifndef NERIX_TESTS_SETUP_SUPPORT_H
#define NERIX_TESTS_SETUP_SUPPORT_H

#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace setup_test {

// Generous: ctest runs many tests at once on a loaded machine.
constexpr auto PatientWait = std::chrono::seconds(30);

inline std::string ShellQuoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs argv with standard input from stdinPath and standard output and error
// into *output (when given); -1 when it could not run or did not end in time.
inline int RunProgram(const std::vector<std::string> &argv, std::string *output = nullptr,
                      const char *stdinPath = "/dev/null") {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int in = open(stdinPath, O_RDONLY);
        if (in >= 0) dup2(in, STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + PatientWait;
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    for (;;) {
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            close(pipeFds[0]);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(pipeFds[0]);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary folder (readable by every user, so that a process without the
// right to write can still reach it) that holds the private registry root.
// The registry calls of this process look there too.
class PrivateRegistry {
public:
    PrivateRegistry() {
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("nerix-setup-" + std::to_string(getpid()) + "-XXXXXX")).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data())) folder = name.data();
        chmod(folder.c_str(), 0755);
        root = folder / "registry";
        std::filesystem::create_directory(root);
        chmod(root.c_str(), 0755);
        setenv("NERIX_REGISTRY_ROOT", root.c_str(), 1);
    }
    ~PrivateRegistry() {
        SetWritable(true);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    const std::filesystem::path &Folder() const { return folder; }
    const std::filesystem::path &Root() const { return root; }

    static std::string KeyPath(const std::string &key) { return "Software\\Velmora\\" + key; }

    bool SetDword(const std::string &key, const char *name, DWORD value) {
        HKEY handle;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), &handle) != ERROR_SUCCESS) return false;
        LONG status = RegSetValueExA(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                                     sizeof value);
        RegCloseKey(handle);
        return status == ERROR_SUCCESS;
    }

    bool KeyExists(const std::string &key) {
        HKEY handle;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), &handle) != ERROR_SUCCESS) return false;
        RegCloseKey(handle);
        return true;
    }

    // "missing", "dword N", "sz TEXT", or "type T size S" for anything else.
    std::string Value(const std::string &key, const char *name) {
        HKEY handle;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), &handle) != ERROR_SUCCESS) return "missing";
        BYTE data[1024];
        DWORD type = 0, size = sizeof data;
        LONG status = RegQueryValueExA(handle, name, nullptr, &type, data, &size);
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) return "missing";
        if (type == REG_DWORD && size == 4) {
            DWORD value;
            std::memcpy(&value, data, 4);
            return "dword " + std::to_string(value);
        }
        if (type == REG_SZ && size > 0 && data[size - 1] == '\0')
            return "sz " + std::string(reinterpret_cast<char *>(data));
        return "type " + std::to_string(type) + " size " + std::to_string(size);
    }

    // Takes the right to write away from everyone but root (who is kept out
    // by running as another user), or gives it back.
    void SetWritable(bool writable) {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
            chmod(it->path().c_str(), Mode(it->is_directory(), writable));
        chmod(root.c_str(), Mode(true, writable));
    }

private:
    static mode_t Mode(bool directory, bool writable) {
        return directory ? (writable ? 0755 : 0555) : (writable ? 0644 : 0444);
    }

    std::filesystem::path folder;
    std::filesystem::path root;
};

// A detached tmux session of fixed size on a private server, running one
// shell command; the command's exit status lands in a file.
class TerminalSession {
public:
    explicit TerminalSession(const std::filesystem::path &folder) {
        static int serial = 0;
        socket = "nerix-setup-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        statusFile = folder / (socket + ".status");
    }
    ~TerminalSession() { RunProgram({"tmux", "-L", socket, "kill-server"}); }

    static bool Available() { return RunProgram({"tmux", "-V"}) == 0; }

    bool Start(const std::string &command) {
        std::string status = ShellQuoted(statusFile.string());
        std::string line = command + "; echo $? > " + status + ".tmp && mv " + status + ".tmp " + status;
        return RunProgram({"tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "100",
                           "-y", "30", line}) == 0;
    }

    std::string Screen() {
        std::string text;
        RunProgram({"tmux", "-L", socket, "capture-pane", "-p"}, &text);
        return text;
    }

    bool WaitForText(const std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + PatientWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Screen().find(text) != std::string::npos) return true;
            if (Ended()) return Screen().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool Keys(const std::vector<std::string> &keys) {
        std::vector<std::string> argv = {"tmux", "-L", socket, "send-keys"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        return RunProgram(argv) == 0;
    }

    bool Ended() const { return std::filesystem::exists(statusFile); }

    // The command's exit status, or -1 when it did not end in time.
    int WaitForExit() {
        auto deadline = std::chrono::steady_clock::now() + PatientWait;
        while (!Ended()) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::atoi(ReadFile(statusFile).c_str());
    }

private:
    std::string socket;
    std::filesystem::path statusFile;
};

}  // namespace setup_test

#endif
