/*
 * Writes the mapping trace to the debugger output. The two mapping functions only choose the text;
 * both go through TraceLine, which decides whether anything is sent.
 */
#include "mapping_trace.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Nerix {

namespace {

// Handles print as the eight hex digits of their value, whatever a pointer's width.
unsigned HandleDigits(HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

bool MappingTraceEnabled() { return getenv("NERIX_DEBUG_FILE_MAPPING") != nullptr; }

void TraceLine(const char *format, ...) {
    if (!MappingTraceEnabled()) return;
    char line[MappingTraceLineLimit + 1];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts at the buffer's end and still terminates, so a line that is too long loses
    // its closing newline along with its tail.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    OutputDebugStringA(line);
}

void TraceMappingOpened(const char *unit, const char *call, const char *name, HANDLE mapping) {
    TraceLine("%s: %s %s -> %08x\n", unit, call, name, HandleDigits(mapping));
}

void TraceMappingClosed(const char *unit, HANDLE mapping) {
    TraceLine("%s: CloseHandle %08x\n", unit, HandleDigits(mapping));
}

}  // namespace Nerix
