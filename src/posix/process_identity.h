// Who a process is, and whether it still runs, from /proc/PID/stat: the one
// reader of that file for the named objects' holders and the session
// folders' makers.
//
// A process id alone may have been reused: the start time (field 22, in
// clock ticks since boot) tells a reused id apart. A zombie has ended, since
// a killed child stays one until its parent reaps it. Another PID namespace
// sees other ids, so a process that is not seen is not proof of an end to
// anybody who shares files across namespaces: such callers need a second
// proof (a lock the live process holds).
#ifndef NERIX_POSIX_PROCESS_IDENTITY_H
#define NERIX_POSIX_PROCESS_IDENTITY_H

#include <sys/types.h>

#include <cstdint>

namespace Nerix::Posix {

enum class StatRead { Read, Gone, Unknown };

// State letter and start time of `pid`. Gone when there is no such
// process; Unknown when the file could not be read for another reason (this
// process out of descriptors, say), which must never be taken for an end.
StatRead ReadProcessStat(pid_t pid, char &state, uint64_t &startTime);

enum class Liveness { Runs, Ended, Unknown };

// Runs when `pid` runs with that start time; Ended when it is gone, a
// zombie, or the id now belongs to a process started at another time.
Liveness ProcessLiveness(pid_t pid, uint64_t startTime);

// The start time of `pid`; 0 when it cannot be read.
uint64_t ProcessStartTime(pid_t pid);

// That second proof: a live process holds a shared flock on a file of its
// own (an object file, a session folder) for as long as it keeps `fd` open,
// which unlike a pid holds across PID namespaces. False when the lock could
// not be taken.
bool HoldFile(int fd);

// Whether any process holds `fd`'s file with HoldFile. Takes the file
// exclusively when nobody does; closing `fd` lets it go.
bool HeldByAnyone(int fd);

}  // namespace Nerix::Posix

#endif
