// Test support: a real second process running object_peer, driven line by line,
// and names unique to this test process.
#ifndef NERIX_TESTS_POSIX_PEER_PROCESS_H
#define NERIX_TESTS_POSIX_PEER_PROCESS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

class PeerProcess {
public:
    PeerProcess() {
        int toPeer[2], fromPeer[2];
        // Close-on-exec, so that no other peer keeps this one's stdin open.
        if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toPeer[0], 0);
            dup2(fromPeer[1], 1);
            close(toPeer[1]);
            close(fromPeer[0]);
            execl(NERIX_OBJECT_PEER, NERIX_OBJECT_PEER, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(toPeer[0]);
        close(fromPeer[1]);
        input_ = fdopen(toPeer[1], "w");
        output_ = fdopen(fromPeer[0], "r");
    }
    ~PeerProcess() {
        if (pid_ > 0) Finish();
        if (output_) std::fclose(output_);
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    pid_t Pid() const { return pid_; }

    void Send(const std::string &line) {
        std::fprintf(input_, "%s\n", line.c_str());
        std::fflush(input_);
    }
    std::string ReadLine() {
        char buffer[4096];
        if (!std::fgets(buffer, sizeof buffer, output_)) return "<peer gone>";
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    std::string Ask(const std::string &line) {
        Send(line);
        return ReadLine();
    }
    // The answer's numbers: value, last error (and for waits, the time).
    std::vector<double> Numbers(const std::string &answer) {
        std::istringstream words(answer);
        std::vector<double> numbers;
        double number;
        while (words >> number) numbers.push_back(number);
        return numbers;
    }
    long long Value(const std::string &line) {
        std::vector<double> numbers = Numbers(Ask(line));
        return numbers.empty() ? -99 : static_cast<long long>(numbers[0]);
    }

    // A normal exit: stdin closed, the peer returns from main.
    int Finish() {
        if (input_) std::fclose(input_);
        input_ = nullptr;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // SIGKILL; `reap` false leaves the peer a zombie.
    void Kill(bool reap = true) {
        kill(pid_, SIGKILL);
        if (input_) std::fclose(input_);
        input_ = nullptr;
        if (reap) {
            waitpid(pid_, nullptr, 0);
        } else {
            // Wait until it is a zombie, without reaping it.
            siginfo_t info;
            waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
        }
        zombie_ = !reap ? pid_ : -1;
        pid_ = -1;
    }
    void Reap() {
        if (zombie_ > 0) waitpid(zombie_, nullptr, 0);
        zombie_ = -1;
    }

private:
    pid_t pid_ = -1;
    pid_t zombie_ = -1;
    FILE *input_ = nullptr;
    FILE *output_ = nullptr;
};

inline std::string TestTag() { return "nxt" + std::to_string(getpid()); }

// A name no other test process uses.
inline std::string UniqueName(const std::string &what) {
    static int counter = 0;
    return TestTag() + "-" + what + "-" + std::to_string(++counter);
}

// Entries of /dev/shm whose names contain `part`.
inline std::vector<std::string> ShmFilesWith(const std::string &part) {
    std::vector<std::string> found;
    if (DIR *directory = opendir("/dev/shm")) {
        while (dirent *item = readdir(directory)) {
            std::string name = item->d_name;
            if (name.find(part) != std::string::npos) found.push_back(name);
        }
        closedir(directory);
    }
    return found;
}

// A name as one word of a peer command, whatever bytes it holds.
inline std::string PeerName(const std::string &name) {
    static const char hex[] = "0123456789abcdef";
    std::string word = "hex:";
    for (unsigned char c : name) {
        word += hex[c >> 4];
        word += hex[c & 15];
    }
    return word;
}

inline double MonotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

#endif
