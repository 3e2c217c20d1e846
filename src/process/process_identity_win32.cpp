// Process identity on Windows. Traps worked around here:
// - OpenProcess fails with ERROR_ACCESS_DENIED for a process that runs but
//   is not ours to query: that one still runs.
// - An ended process whose handle somebody keeps open can still be opened:
//   its exit code tells it apart.
// - The parent's id is only in the process snapshot (th32ParentProcessID);
//   it may name a process that has since ended, which the caller's start
//   time check then refuses.
// Windows has one process id space, so id and creation time tell a process
// apart without the holds on files that POSIX needs across PID namespaces.
#include <windows.h>
#include <tlhelp32.h>

#include "process_identity.h"

namespace Nerix::Process {
namespace {

uint64_t FileTimeValue(const FILETIME &time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

}  // namespace

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

uint32_t ParentProcessId() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    uint32_t parent = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

uint64_t StartTime(uint32_t processId) {
    HANDLE process = processId == GetCurrentProcessId()
                         ? GetCurrentProcess()
                         : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return 0;
    FILETIME created, exited, kernel, user;
    uint64_t start = GetProcessTimes(process, &created, &exited, &kernel, &user) ? FileTimeValue(created) : 0;
    if (process != GetCurrentProcess()) CloseHandle(process);
    return start;
}

Liveness LivenessOf(uint32_t processId, uint64_t startTime) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED ? Liveness::Runs : Liveness::Ended;
    FILETIME created, exited, kernel, user;
    DWORD exitCode = 0;
    bool runs = GetProcessTimes(process, &created, &exited, &kernel, &user) && FileTimeValue(created) == startTime &&
                GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE;
    CloseHandle(process);
    return runs ? Liveness::Runs : Liveness::Ended;
}

}  // namespace Nerix::Process
