// The client's platform on Windows: the server is started with CreateProcessA
// and waited for with WaitForSingleObject on the client's exit thread. The
// threads and locks are the system's own, since the compiler's thread support
// may be missing.
#include "platform.h"

#include <windows.h>

#include <cstring>

namespace nerix {
namespace detail {

// Puts the client's locks, threads, clock and server process on Win32 objects kept behind untyped
// pointers. Launch builds the command line and environment block, starts the server, inside a job
// if its memory is capped, and keeps the process handles. WaitForEnd and Kill work on those
// handles until the destructor closes them, so Launch must come first and the object must outlive
// both calls. An open handle keeps naming the same process even after it has ended, so no record
// of its end is needed before a kill.
Mutex::Mutex() : impl(new CRITICAL_SECTION) { InitializeCriticalSection(static_cast<CRITICAL_SECTION *>(impl)); }
Mutex::~Mutex() {
    DeleteCriticalSection(static_cast<CRITICAL_SECTION *>(impl));
    delete static_cast<CRITICAL_SECTION *>(impl);
}
// A critical section lets its owner enter again, while the std::mutex of the POSIX side does not:
// code shared by both must not lock twice.
void Mutex::Lock() { EnterCriticalSection(static_cast<CRITICAL_SECTION *>(impl)); }
void Mutex::Unlock() { LeaveCriticalSection(static_cast<CRITICAL_SECTION *>(impl)); }

Condition::Condition() : impl(new CONDITION_VARIABLE) {
    InitializeConditionVariable(static_cast<CONDITION_VARIABLE *>(impl));
}
Condition::~Condition() { delete static_cast<CONDITION_VARIABLE *>(impl); }
// The caller must have entered the critical section exactly once, since the wait leaves it once.
// True may also be a spurious wakeup, so the awaited condition has to be tested again.
bool Condition::Wait(Mutex &mutex, uint32_t timeoutMs) {
    return SleepConditionVariableCS(static_cast<CONDITION_VARIABLE *>(impl),
                                    static_cast<CRITICAL_SECTION *>(mutex.impl), timeoutMs) != 0;
}
void Condition::NotifyAll() { WakeAllConditionVariable(static_cast<CONDITION_VARIABLE *>(impl)); }

namespace {
// Lives on the heap because the new thread reads it after Start has returned; Join frees it.
struct ThreadStart {
    void (*body)(void *context);
    void *context;
    // Filled in when the thread may already be running, which is harmless as RunThread does not
    // read it.
    HANDLE handle;
};
DWORD WINAPI RunThread(LPVOID parameter) {
    ThreadStart *start = static_cast<ThreadStart *>(parameter);
    start->body(start->context);
    return 0;
}
}  // namespace

Thread::Thread() : impl(nullptr) {}
Thread::~Thread() { Join(); }
// False when a thread has not been joined yet or the system refuses a new one. In the second case
// impl stays null and Start may be tried again.
bool Thread::Start(void (*body)(void *context), void *context) {
    if (impl != nullptr) return false;
    ThreadStart *start = new ThreadStart{body, context, nullptr};
    start->handle = CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
    if (start->handle == nullptr) {
        delete start;
        return false;
    }
    impl = start;
    return true;
}
void Thread::Join() {
    ThreadStart *start = static_cast<ThreadStart *>(impl);
    if (start == nullptr) return;
    // The wait must come before the delete, since the thread takes its body and context from this
    // block.
    WaitForSingleObject(start->handle, INFINITE);
    CloseHandle(start->handle);
    delete start;
    impl = nullptr;
}

// Counts from system start in 64 bits, so it does not wrap in practice, but it advances in steps
// of some 10 to 16 ms.
uint64_t MonotonicMilliseconds() { return GetTickCount64(); }

uint64_t RandomBits() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The product wraps modulo 2^64, which spreads the counter's low bits upwards. The process id
    // separates clients that run at the same moment.
    return (static_cast<uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ull) ^ (GetTickCount64() << 20) ^
           GetCurrentProcessId();
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string SharedObjectsPlace() { return std::string(); }

namespace {
struct Win32Process {
    PROCESS_INFORMATION info = {};
    // Tells whether info holds real handles; the destructor, Kill and Id depend on it.
    bool started = false;
    HANDLE job = nullptr;  // holds the memory cap; closing it leaves the process alone
};

// A job that caps each process in it at `bytes` of committed memory.
HANDLE MemoryCapJob(uint64_t bytes) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    // Clamped rather than cut: in a 32-bit build 8 GiB would otherwise become 0, and now becomes
    // 4294967295.
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(bytes > SIZE_MAX ? SIZE_MAX : bytes);
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}
}  // namespace

ServerProcess::ServerProcess() : impl(new Win32Process) {}
// Only closes handles: a server that is still running is neither stopped nor waited for.
ServerProcess::~ServerProcess() {
    Win32Process *process = static_cast<Win32Process *>(impl);
    if (process->started) {
        CloseHandle(process->info.hProcess);
        CloseHandle(process->info.hThread);
    }
    if (process->job != nullptr) CloseHandle(process->job);
    delete process;
}

bool ServerProcess::Launch(const std::string &executable, const std::string &argumentString,
                           const std::vector<std::string> &environment, uint64_t memoryLimitBytes,
                           std::string *error) {
    Win32Process *process = static_cast<Win32Process *>(impl);
    // The C runtime derives the argument string from the command line: the
    // quoted program path, one blank, then the argument string verbatim.
    std::string commandLine = "\"" + executable + "\" " + argumentString;
    // The environment block: the client's own entries, those named again in
    // `environment` replaced, each NUL-terminated, the block ended by a NUL.
    std::string block;
    // With nothing to add the block stays empty and CreateProcessA gets null, which hands down the
    // client's own environment.
    if (!environment.empty()) {
        char *own = GetEnvironmentStringsA();
        for (const char *entry = own; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1) {
            bool replaced = false;
            for (const std::string &extra : environment) {
                size_t equals = extra.find('=');
                // Compares the name with its equals sign and ignores case, as Windows does for
                // variable names: "PATH=C:" covers five characters and also replaces an entry that
                // starts with "Path=".
                if (equals != std::string::npos && _strnicmp(entry, extra.c_str(), equals + 1) == 0) replaced = true;
            }
            if (!replaced) block.append(entry, std::strlen(entry) + 1);
        }
        if (own != nullptr) FreeEnvironmentStringsA(own);
        for (const std::string &extra : environment) block.append(extra.c_str(), extra.size() + 1);
        block.push_back('\0');
    }
    if (memoryLimitBytes != 0) {
        process->job = MemoryCapJob(memoryLimitBytes);
        if (process->job == nullptr) {
            *error = "cannot make the job that caps the server's memory (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // Suspended until it is in the job, so that the cap holds from its start.
    DWORD flags = process->job != nullptr ? CREATE_SUSPENDED : 0;
    // The FALSE keeps the client's inheritable handles out of the server.
    if (!CreateProcessA(executable.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags,
                        block.empty() ? nullptr : &block[0], nullptr, &startup,
                        &process->info)) {
        *error = "cannot start the server " + executable + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // Set before the job steps, so that the destructor closes the handles even when one of them
    // fails.
    process->started = true;
    if (process->job != nullptr) {
        if (!AssignProcessToJobObject(process->job, process->info.hProcess)) {
            *error = "cannot cap the server's memory (error " + std::to_string(GetLastError()) + ")";
            // The process is still suspended and would stay so for good. The message is built
            // first, because this call may change the last error.
            TerminateProcess(process->info.hProcess, 1);
            return false;
        }
        ResumeThread(process->info.hThread);
    }
    return true;
}

ProcessEnd ServerProcess::WaitForEnd() {
    Win32Process *process = static_cast<Win32Process *>(impl);
    ProcessEnd end;
    WaitForSingleObject(process->info.hProcess, INFINITE);
    DWORD code = 0;
    // Asked only after the wait, as a running process would report 259 (STILL_ACTIVE). The signal
    // stays 0 here, and a server ended by Kill shows exit code 1.
    if (GetExitCodeProcess(process->info.hProcess, &code)) {
        end.exited = true;
        end.exitCode = static_cast<int>(code);
    }
    return end;
}

void ServerProcess::Kill() {
    Win32Process *process = static_cast<Win32Process *>(impl);
    if (process->started) TerminateProcess(process->info.hProcess, 1);
}

long ServerProcess::Id() const {
    Win32Process *process = static_cast<Win32Process *>(impl);
    return process->started ? static_cast<long>(process->info.dwProcessId) : -1;
}

}  // namespace detail
}  // namespace nerix
