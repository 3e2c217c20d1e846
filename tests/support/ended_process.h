// Process ids for the tests of leftovers whose names carry their maker's pid
// and start time: one that has ended, and the start time as such a name has it.
#ifndef NERIX_TESTS_SUPPORT_ENDED_PROCESS_H
#define NERIX_TESTS_SUPPORT_ENDED_PROCESS_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "process_identity.h"

namespace Nerix::Test {

// The id of a child that has ended and been reaped.
inline pid_t EndedProcess() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// The start time of `pid` in clock ticks since boot, in decimal.
inline std::string StartTimeOf(pid_t pid) { return std::to_string(Nerix::Process::StartTime(static_cast<uint32_t>(pid))); }

}  // namespace Nerix::Test

#endif
