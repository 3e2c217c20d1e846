#include "mapping_trace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Nerix {

namespace {

// Handles print as the eight hex digits of their value, whatever a pointer's width.
unsigned HandleDigits(HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

bool MappingTraceEnabled() { return getenv("NERIX_DEBUG_FILE_MAPPING") != nullptr; }

void TraceMappingOpened(const char *unit, const char *call, const char *name, HANDLE mapping) {
    if (!MappingTraceEnabled()) return;
    char line[MappingTraceLineLimit + 1];
    _snprintf(line, MappingTraceLineLimit, "%s: %s %s -> %08x\n", unit, call, name, HandleDigits(mapping));
    line[MappingTraceLineLimit] = '\0';
    OutputDebugStringA(line);
}

void TraceMappingClosed(const char *unit, HANDLE mapping) {
    if (!MappingTraceEnabled()) return;
    char line[MappingTraceLineLimit + 1];
    _snprintf(line, MappingTraceLineLimit, "%s: CloseHandle %08x\n", unit, HandleDigits(mapping));
    line[MappingTraceLineLimit] = '\0';
    OutputDebugStringA(line);
}

}  // namespace Nerix
