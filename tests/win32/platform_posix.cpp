// What the tables need beyond their calls, on Linux: starting and ending the
// peer (fork and exec with two pipes), and telling Wine apart.
#include "table_peer.h"
#include "table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace Nerix::Test {
namespace {

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, FILE *input, FILE *output) : pid_(pid), input_(input), output_(output) {}
    ~PosixChild() override {
        if (pid_ > 0) Kill();
        std::fclose(output_);
    }
    FILE *Input() override { return input_; }
    FILE *Output() override { return output_; }

    // Once reaped, pid_ is -1, which waitpid would take for any child: a
    // second wait must not reap (and so hide) another peer's end.
    bool WaitForExit(unsigned milliseconds) override {
        for (unsigned waited = 0;; waited += 10) {
            if (pid_ <= 0) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (waited >= milliseconds) return false;
            timespec tenMs{0, 10 * 1000 * 1000};
            nanosleep(&tenMs, nullptr);
        }
    }
    long long ExitCode() const override { return exitCode_; }
    void Kill() override {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
    long long exitCode_ = -1;
    FILE *input_;
    FILE *output_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::StartSelf(const std::string &argument) {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return nullptr;
    self[length] = '\0';
    int toChild[2], fromChild[2];
    // Close-on-exec, so that no other peer keeps this one's input open.
    if (pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execl(self, self, argument.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r"));
}

}  // namespace Nerix::Test

namespace Nerix::Test {

bool UnderWine() { return false; }

}  // namespace Nerix::Test
