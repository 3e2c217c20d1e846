// What process identity has only on POSIX: the reader of /proc/PID/stat
// behind process_identity.h, and holds on files.
//
// The start time is field 22 of the stat file, in clock ticks since boot. A
// zombie has ended, since a killed child stays one until its parent reaps it.
// Another PID namespace sees other ids, so a process that is not seen is not
// proof of an end to anybody who shares files across namespaces: such
// callers need a second proof (a lock the live process holds).
#ifndef NERIX_PROCESS_PROCESS_IDENTITY_POSIX_H
#define NERIX_PROCESS_PROCESS_IDENTITY_POSIX_H

#include <sys/types.h>

#include <cstdint>

#include "process_identity.h"

namespace Nerix::Process {

enum class StatRead { Read, Gone, Unknown };

// State letter and start time of `pid`. Gone when there is no such
// process; Unknown when the file could not be read for another reason (this
// process out of descriptors, say), which must never be taken for an end.
StatRead ReadProcessStat(pid_t pid, char &state, uint64_t &startTime);

// That second proof: a live process holds a shared flock on a file of its
// own (an object file, a session folder) for as long as it keeps `fd` open,
// which unlike a pid holds across PID namespaces. False when the lock could
// not be taken.
bool HoldFile(int fd);

// Whether any process holds `fd`'s file with HoldFile. Takes the file
// exclusively when nobody does; closing `fd` lets it go.
bool HeldByAnyone(int fd);

}  // namespace Nerix::Process

#endif
