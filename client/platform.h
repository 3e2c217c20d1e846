// What the client needs from the operating system beyond the Win32 calls of
// the channel: threads, a lock with a condition, a monotonic clock and the
// server process itself. One implementation file per platform.
#ifndef NERIX_CLIENT_PLATFORM_H
#define NERIX_CLIENT_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

namespace nerix {
namespace detail {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void Lock();
    void Unlock();

private:
    friend class Condition;
    void *impl;
};

class ScopedLock {
public:
    explicit ScopedLock(Mutex &mutex) : mutex(mutex) { mutex.Lock(); }
    ~ScopedLock() { mutex.Unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    Mutex &mutex;
};

class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;
    // The mutex is held on entry and on return; false when the time ran out.
    bool Wait(Mutex &mutex, uint32_t timeoutMs);
    void NotifyAll();

private:
    void *impl;
};

class Thread {
public:
    Thread();
    ~Thread();  // joins a thread that is still running
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    bool Start(void (*body)(void *context), void *context);
    void Join();

private:
    void *impl;
};

// Where the named shared objects live, for a message that cannot make one:
// " (shared objects live in PATH)" on Linux, where they are files in a
// folder; empty on Windows, whose objects are the kernel's.
std::string SharedObjectsPlace();

uint64_t MonotonicMilliseconds();
// Some bits that differ between processes and runs, for unique names.
uint64_t RandomBits();
long CurrentProcessId();

struct ProcessEnd {
    bool exited = false;
    int exitCode = 0;
    int signal = 0;
};

// The server process: started with one argument string, waited for by one
// thread, killed only as a last resort.
class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // memoryLimitBytes, when not 0, caps the process's memory from its
    // first instruction on.
    bool Launch(const std::string &executable, const std::string &argumentString,
                const std::vector<std::string> &environment, uint64_t memoryLimitBytes, std::string *error);
    // Blocks until the process has ended.
    ProcessEnd WaitForEnd();
    void Kill();
    long Id() const;

private:
    void *impl;
};

}  // namespace detail
}  // namespace nerix

#endif
