// The client's platform on POSIX systems: the server is started with
// posix_spawn and reaped by waitpid on the client's exit thread.
#include "platform.h"

#include "object_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

// Puts the client's locks, threads, clock and server process on standard C++ threads and POSIX
// calls, each class keeping its native object behind an untyped pointer. Launch merges the
// environment, starts the server with or without a memory cap and keeps its pid, which WaitForEnd
// and Kill use afterwards. Those two share a lock and a flag, so that no signal is sent once the
// end has been recorded. Launch must have succeeded before WaitForEnd is called: with the pid
// still -1, waitpid would wait for any child of the client.
extern char **environ;

namespace nerix {
namespace detail {

Mutex::Mutex() : impl(new std::mutex) {}
Mutex::~Mutex() { delete static_cast<std::mutex *>(impl); }
void Mutex::Lock() { static_cast<std::mutex *>(impl)->lock(); }
void Mutex::Unlock() { static_cast<std::mutex *>(impl)->unlock(); }

Condition::Condition() : impl(new std::condition_variable_any) {}
Condition::~Condition() { delete static_cast<std::condition_variable_any *>(impl); }
// The "any" kind of condition variable waits on the bare mutex, which the caller has locked
// through Mutex. True can also mean a spurious wakeup, so callers must test their own condition
// again.
bool Condition::Wait(Mutex &mutex, uint32_t timeoutMs) {
    std::mutex &native = *static_cast<std::mutex *>(mutex.impl);
    return static_cast<std::condition_variable_any *>(impl)->wait_for(native, std::chrono::milliseconds(timeoutMs)) ==
           std::cv_status::no_timeout;
}
void Condition::NotifyAll() { static_cast<std::condition_variable_any *>(impl)->notify_all(); }

Thread::Thread() : impl(nullptr) {}
Thread::~Thread() { Join(); }
// False only means that an earlier thread has not been joined; when the system cannot make a
// thread, std::thread throws instead and impl stays null.
bool Thread::Start(void (*body)(void *context), void *context) {
    if (impl != nullptr) return false;
    impl = new std::thread(body, context);
    return true;
}
// Clearing impl makes a second call, such as the destructor's, do nothing and lets Start be used
// again.
void Thread::Join() {
    std::thread *thread = static_cast<std::thread *>(impl);
    if (thread == nullptr) return;
    if (thread->joinable()) thread->join();
    delete thread;
    impl = nullptr;
}

uint64_t MonotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Both parts are cut to whole milliseconds: 5 s and 250999999 ns give 5250.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t RandomBits() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

long CurrentProcessId() { return static_cast<long>(getpid()); }

std::string SharedObjectsPlace() { return " (shared objects live in " + Nerix::Posix::ObjectDirectoryPath() + ")"; }

namespace {
struct PosixProcess {
    // Stays -1 until Launch succeeds. Kill tests for a positive pid because kill with -1 would
    // signal every process the client may signal.
    pid_t pid = -1;
    // Once reaped the pid may belong to somebody else: Kill must not touch it.
    std::mutex lock;
    bool reaped = false;
};
}  // namespace

ServerProcess::ServerProcess() : impl(new PosixProcess) {}
ServerProcess::~ServerProcess() { delete static_cast<PosixProcess *>(impl); }

namespace {

// With a memory cap the child sets it between fork and exec, where only
// async-signal-safe calls are allowed: everything it needs is built before.
pid_t StartCapped(const char *path, char *const argv[], char *const envp[], uint64_t memoryLimitBytes, int *cause) {
    struct rlimit cap;
    // The hard limit is set as well, so an unprivileged server cannot raise its own cap.
    cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(memoryLimitBytes);
    int report[2];
    // Close-on-exec is what turns a successful execve into end of file for the parent.
    if (pipe2(report, O_CLOEXEC) != 0) {
        *cause = errno;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // The limit covers address space and survives the exec.
        int failure = setrlimit(RLIMIT_AS, &cap) == 0 ? 0 : errno;
        if (failure == 0) {
            execve(path, argv, envp);
            failure = errno;
        }
        // The parent reads why; the exec closed the pipe otherwise.
        ssize_t written = write(report[1], &failure, sizeof failure);
        (void)written;
        // Unlike exit, this runs no exit handlers and flushes no stdio buffers copied from the
        // parent.
        _exit(127);
    }
    // While the parent held this end open, its read below would never see end of file.
    close(report[1]);
    if (pid < 0) {
        *cause = errno;
        close(report[0]);
        return -1;
    }
    int failure = 0;
    ssize_t got;
    do {
        // Blocks until the child has called execve or failed: 0 bytes mean the server runs, a
        // whole int is the errno that stopped it.
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // Reaps the failed child here, since the caller gets no pid to wait for.
        waitpid(pid, nullptr, 0);
        *cause = failure;
        return -1;
    }
    return pid;
}

}  // namespace

bool ServerProcess::Launch(const std::string &executable, const std::string &argumentString,
                           const std::vector<std::string> &environment, uint64_t memoryLimitBytes,
                           std::string *error) {
    PosixProcess *process = static_cast<PosixProcess *>(impl);
    // One argument: the server rebuilds its argument string by joining its
    // arguments with single blanks, and the region name may hold blanks.
    char *argv[] = {const_cast<char *>(executable.c_str()), const_cast<char *>(argumentString.c_str()), nullptr};
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const std::string &extra : environment) {
            size_t equals = extra.find('=');
            // The comparison includes the equals sign: for "PATH=/x" it covers five characters, so
            // "PATH=/bin" is replaced but "PATHS=/bin" stays.
            if (equals != std::string::npos && text.compare(0, equals + 1, extra, 0, equals + 1) == 0) replaced = true;
        }
        if (!replaced) entries.push_back(text);
    }
    for (const std::string &extra : environment) entries.push_back(extra);
    std::vector<char *> envp;
    // The pointers are taken only when the list is complete, because a growing vector would move
    // its strings.
    for (std::string &entry : entries) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    pid_t pid = -1;
    int result = 0;
    if (memoryLimitBytes != 0) {
        pid = StartCapped(executable.c_str(), argv, envp.data(), memoryLimitBytes, &result);
    } else {
        // posix_spawn returns the error number itself, so both ways of starting leave 0 or an
        // errno value in result.
        result = posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, envp.data());
    }
    if (result != 0) {
        *error = "cannot start the server " + executable + ": " + std::strerror(result);
        return false;
    }
    process->pid = pid;
    return true;
}

ProcessEnd ServerProcess::WaitForEnd() {
    PosixProcess *process = static_cast<PosixProcess *>(impl);
    ProcessEnd end;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(process->pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    {
        std::lock_guard<std::mutex> guard(process->lock);
        // Set even when waitpid failed, so that Kill does nothing from here on.
        process->reaped = true;
    }
    // If waitpid failed, the result keeps its defaults: not exited, signal 0. Otherwise exit code
    // 3 gives exited with 3, and a SIGKILL gives signal 9 with exited false.
    if (result == process->pid) {
        if (WIFEXITED(status)) {
            end.exited = true;
            end.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            end.signal = WTERMSIG(status);
        }
    }
    return end;
}

void ServerProcess::Kill() {
    PosixProcess *process = static_cast<PosixProcess *>(impl);
    std::lock_guard<std::mutex> guard(process->lock);
    if (process->pid > 0 && !process->reaped) kill(process->pid, SIGKILL);
}

long ServerProcess::Id() const { return static_cast<long>(static_cast<PosixProcess *>(impl)->pid); }

}  // namespace detail
}  // namespace nerix
