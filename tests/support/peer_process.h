// A second process that a test drives by lines on its standard input and
// reads by lines from its standard output: the Win32 subset's object peer,
// the channel's test peer, the interpreter host's client stand-in.
//
// Traps:
// - The pipes are close-on-exec, so that a peer started later does not keep
//   an earlier one's input open, which would hide its end of input.
// - Every peer is ended by its pid, also when the test fails: the destructor
//   closes its input (each peer ends at end of input), then asks with SIGTERM
//   (a peer that reads no input ends on it, closing its handles), then kills.
// - A peer killed without being reaped stays a zombie until Reap(): the
//   layer must treat a zombie's objects as those of a dead process.
#ifndef NERIX_TESTS_SUPPORT_PEER_PROCESS_H
#define NERIX_TESTS_SUPPORT_PEER_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace Nerix::Test {

class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    ~PeerProcess() { Stop(); }

    // Starts arguments[0] with the arguments. With readyLine given, waits for
    // the peer's first line and succeeds only when it is readyLine; the line
    // stays in FirstLine() either way.
    bool Start(const std::vector<std::string> &arguments, const std::string &readyLine = "") {
        int toPeer[2], fromPeer[2];
        if (pipe2(toPeer, O_CLOEXEC) != 0) return false;
        if (pipe2(fromPeer, O_CLOEXEC) != 0) {
            close(toPeer[0]);
            close(toPeer[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
        std::vector<std::string> words = arguments;
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toPeer[0]);
        close(fromPeer[1]);
        toPeer_ = toPeer[1];
        fromPeer_ = fromPeer[0];
        if (failed != 0) {
            pid_ = -1;
            return false;
        }
        if (readyLine.empty()) return true;
        firstLine_ = ReadLine();
        return firstLine_ == readyLine;
    }

    pid_t Pid() const { return pid_; }
    const std::string &FirstLine() const { return firstLine_; }

    // Sends one line without waiting for an answer.
    void Send(const std::string &line) {
        std::string text = line + "\n";
        ssize_t ignored = write(toPeer_, text.data(), text.size());
        (void)ignored;
    }

    // The peer's next line; "timeout" when none comes in time, "closed" when
    // the peer's output has ended.
    std::string ReadLine(int timeoutMs = 40000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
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

    std::string Ask(const std::string &line) {
        Send(line);
        return ReadLine();
    }

    // Closes the peer's input and waits for it to end; the wait status.
    int Finish() {
        CloseInput();
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    // True when the peer ended by itself, with exit code 0, within the time given.
    bool WaitForExit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(10000);
        }
        return false;
    }

    // Ends the peer at once, as a crash would: it closes nothing itself.
    // With reap false it stays a zombie until Reap().
    void Kill(bool reap = true) {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        CloseInput();
        if (reap) {
            waitpid(pid_, nullptr, 0);
        } else {
            siginfo_t info;
            waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
            zombie_ = pid_;
        }
        pid_ = -1;
    }

    void Reap() {
        if (zombie_ > 0) waitpid(zombie_, nullptr, 0);
        zombie_ = -1;
    }

    // Asks the peer to end with SIGTERM, which lets it close its handles;
    // forces it only when it does not.
    void Terminate() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!WaitForExit(std::chrono::seconds(10))) Kill();
    }

    // Ends the peer in order: end of input, then SIGTERM, then SIGKILL.
    void Stop() {
        CloseInput();
        if (pid_ > 0 && !WaitForExit(std::chrono::seconds(2))) Terminate();
        Reap();
        if (fromPeer_ >= 0) close(fromPeer_);
        fromPeer_ = -1;
    }

private:
    void CloseInput() {
        if (toPeer_ >= 0) close(toPeer_);
        toPeer_ = -1;
    }

    pid_t pid_ = -1;
    pid_t zombie_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
    std::string firstLine_;
};

}  // namespace Nerix::Test

#endif
