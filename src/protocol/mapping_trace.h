// The mapping trace: with NERIX_DEBUG_FILE_MAPPING set (to any value, even
// empty) every named mapping a unit creates, opens or closes is reported to
// the debugger output as one line, "UNIT: CALL NAME -> HANDLE" or
// "UNIT: CloseHandle HANDLE", the handle in eight hex digits.
//
// Traps:
// - The variable is looked up at every line, so that the trace can be
//   switched on for a running process's later mappings.
// - A line is cut after MappingTraceLineLimit characters, the buffer's last
//   byte kept for the terminator.
#ifndef NERIX_PROTOCOL_MAPPING_TRACE_H
#define NERIX_PROTOCOL_MAPPING_TRACE_H

#include <windows.h>

#include <cstddef>

namespace Nerix {

constexpr size_t MappingTraceLineLimit = 250;

bool MappingTraceEnabled();
// Formats one trace line and sends it to the debugger output, when the trace is on.
void TraceLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
// call is the Win32 call that gave the handle (CreateFileMapping, OpenFileMapping).
void TraceMappingOpened(const char *unit, const char *call, const char *name, HANDLE mapping);
void TraceMappingClosed(const char *unit, HANDLE mapping);

}  // namespace Nerix

#endif
