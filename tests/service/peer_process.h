// Runs the test peer (the client stand-in) as a real second process and talks
// to it one line at a time.
#ifndef NERIX_TESTS_SERVICE_PEER_PROCESS_H
#define NERIX_TESTS_SERVICE_PEER_PROCESS_H

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

// A region name no other test and no earlier run uses.
inline std::string UniqueRegionName(const std::string &what) {
    static std::atomic<int> counter{0};
    return "nerix-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    ~PeerProcess() { Stop(); }

    // Starts the peer on region `name` and waits for it to have prepared
    // everything. False when it could not (its first line says why).
    bool Start(const std::string &name, const std::vector<std::string> &options = {}) {
        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        posix_spawn_file_actions_addclose(&actions, toPeer[1]);
        posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
        std::vector<std::string> words = {NERIX_TEST_PEER_PATH, name};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid_, NERIX_TEST_PEER_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toPeer[0]);
        close(fromPeer[1]);
        toPeer_ = toPeer[1];
        fromPeer_ = fromPeer[0];
        if (failed != 0) {
            pid_ = -1;
            return false;
        }
        firstLine_ = ReadLine();
        return firstLine_ == "ready";
    }

    const std::string &FirstLine() const { return firstLine_; }
    pid_t Pid() const { return pid_; }

    // Sends one step without waiting for its answer.
    void Send(const std::string &line) {
        std::string text = line + "\n";
        ssize_t ignored = write(toPeer_, text.data(), text.size());
        (void)ignored;
    }

    // The peer's next line; "timeout" when none comes in time.
    std::string ReadLine(int timeoutMs = 40000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return "timeout";
            pollfd readable{fromPeer_, POLLIN, 0};
            if (poll(&readable, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t got = read(fromPeer_, chunk, sizeof chunk);
            if (got <= 0) return "closed";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Sends one step and returns its answer.
    std::string Ask(const std::string &line) {
        Send(line);
        return ReadLine();
    }

    // Ends the peer at once, as a crash would: no handle is closed by it.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void Stop() {
        if (pid_ > 0) {
            Send("exit");
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
            if (waitpid(pid_, &status, WNOHANG) == 0) Kill();
            pid_ = -1;
        }
        if (toPeer_ >= 0) close(toPeer_);
        if (fromPeer_ >= 0) close(fromPeer_);
        toPeer_ = fromPeer_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
    std::string firstLine_;
};

#endif
