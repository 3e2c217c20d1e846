// Who a process is, and whether it still runs: the one place that the
// Win32 layer's named objects, the session folders and the render engine's
// output files ask.
//
// A process id alone may have been reused: the process's start time tells a
// reused id apart, and a leftover names its maker by both, in a "maker's
// stamp" ("PID-START-"). Start times are the platform's own unit (clock
// ticks since boot on Linux, a FILETIME on Windows), compared only with each
// other.
#ifndef NERIX_PROCESS_PROCESS_IDENTITY_H
#define NERIX_PROCESS_PROCESS_IDENTITY_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nerix::Process {

uint32_t CurrentProcessId();
// The process that started this one; 0 when it cannot be told.
uint32_t ParentProcessId();
// The start time of `processId`; 0 when it cannot be read.
uint64_t StartTime(uint32_t processId);

// Runs when the process runs with that start time; Ended when it is gone, a
// zombie, or its id now belongs to a process started at another time;
// Unknown when its state cannot be read, which must never be taken for an
// end (a process that runs but is not ours to ask counts as running).
enum class Liveness { Runs, Ended, Unknown };
Liveness LivenessOf(uint32_t processId, uint64_t startTime);

// The stamp "PID-START-" (process id and start time in decimal).
std::string MakerStamp(uint64_t processId, uint64_t startTime);
// This process's stamp, read at each call: a child of fork() has its own.
std::string OwnMakerStamp();
// Reads a stamp at `cursor` of a name and moves `cursor` past it.
bool ReadMakerStamp(const std::string &name, size_t &cursor, uint64_t &processId, uint64_t &startTime);

}  // namespace Nerix::Process

#endif
