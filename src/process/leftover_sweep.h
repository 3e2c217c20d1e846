// The sweep of leftovers: files that a process killed outright (SIGKILL, a
// crash) left behind, whose names carry their maker's stamp. A file is
// removed only when its maker has provably ended and nobody holds it: a live
// writer holds its file (HoldFile) from creation on, since another PID
// namespace sharing the folder sees other ids.
//
// POSIX only so far: on Windows a writer's file is not held yet, so an end
// is not proven there and nothing is swept.
#ifndef NERIX_PROCESS_LEFTOVER_SWEEP_H
#define NERIX_PROCESS_LEFTOVER_SWEEP_H

#include <cstdint>
#include <functional>
#include <string>

namespace Nerix::Process {

// Reads the maker of a leftover from its file name; false for a name that
// is no leftover's.
using LeftoverMaker = std::function<bool(const std::string &name, uint64_t &processId, uint64_t &startTime)>;

// Removes the leftovers of ended makers in `folder` ("" for the working
// folder). Only regular files of this user with one link are looked at,
// never followed: one with a second link is somebody's file linked under a
// leftover's name, and its unlink frees nothing.
void RemoveLeftoverFiles(const std::string &folder, const LeftoverMaker &makerOf);

}  // namespace Nerix::Process

#endif
