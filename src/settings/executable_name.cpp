#include "executable_name.h"

#include <windows.h>

#include <string.h>

namespace Nerix {

size_t ExeNameEndByExtension(const char *commandLine) {
    // At each length the quoted form is tested first, so a quoted path keeps
    // its closing quote.
    for (size_t n = strlen(commandLine); n >= 5; --n) {
        if (_strnicmp(commandLine + n - 5, ".exe\"", 5) == 0 || _strnicmp(commandLine + n - 4, ".exe", 4) == 0)
            return n;
    }
    return 0;
}

size_t ExeNameEndByProgramName(const char *commandLine) {
    if (commandLine[0] == '"') {
        const char *closingQuote = strchr(commandLine + 1, '"');
        return closingQuote != NULL ? static_cast<size_t>(closingQuote - commandLine) + 1 : strlen(commandLine);
    }
    size_t n = 0;
    while (static_cast<unsigned char>(commandLine[n]) > ' ') ++n;
    return n;
}

size_t ExecutableNameEnd(const char *commandLine) {
#ifdef _WIN32
    return ExeNameEndByExtension(commandLine);
#else
    return ExeNameEndByProgramName(commandLine);
#endif
}

namespace {

size_t CopyRecorded(const char *text, size_t length, char *path, size_t capacity) {
    if (length < capacity) {
        memcpy(path, text, length);
        path[length] = '\0';
    }
    return length;
}

#ifndef _WIN32
// The running executable's absolute path, quoted when it holds a blank.
size_t RunningExecutablePath(char *path, size_t capacity) {
    if (capacity < 3) return capacity;
    // Room for the quotes. A result as large as the room means a cut path.
    DWORD room = static_cast<DWORD>(capacity - 2);
    DWORD length = GetModuleFileNameA(NULL, path + 1, room);
    if (length == 0) return 0;
    if (length >= room) return capacity;
    if (strchr(path + 1, ' ') == NULL) {
        memmove(path, path + 1, length + 1);
        return length;
    }
    path[0] = '"';
    path[length + 1] = '"';
    path[length + 2] = '\0';
    return length + 2;
}
#endif

}  // namespace

size_t RecordedExecutablePath(const char *commandLine, char *path, size_t capacity) {
    size_t length = ExecutableNameEnd(commandLine);
#ifndef _WIN32
    const char *name = commandLine[0] == '"' ? commandLine + 1 : commandLine;
    if (length > 0 && name[0] != '/') return RunningExecutablePath(path, capacity);
#endif
    return CopyRecorded(commandLine, length, path, capacity);
}

}  // namespace Nerix
