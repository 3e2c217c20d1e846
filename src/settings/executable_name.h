// Where the executable's own name ends in the process's command line, which
// is what "ExePath" records. The two platforms differ here, and only here.
#ifndef NERIX_SETTINGS_EXECUTABLE_NAME_H
#define NERIX_SETTINGS_EXECUTABLE_NAME_H

#include <stddef.h>

namespace Nerix {

// Windows: scanning from the end, the first place where the text before it
// ends in ".exe" followed by a double quote, or else in ".exe" (any case).
// An argument holding ".exe" therefore moves the end behind it. 0 when there
// is none.
size_t ExeNameEndByExtension(const char *commandLine);

// Linux, where an executable has no ".exe": the end of the command line's
// program name, found as the C runtime finds it when it derives the argument
// string (a quoted name up to and including its closing quote, else up to the
// first byte at or below 0x20). 0 for an empty program name.
size_t ExeNameEndByProgramName(const char *commandLine);

// The rule of the platform this is built for.
size_t ExecutableNameEnd(const char *commandLine);

// What "ExePath" records for this process's command line, in path (capacity
// bytes, NUL-terminated when it fits). Returns its length: 0 when there is
// nothing to record, capacity or more when it does not fit.
// Windows: the command line up to ExecutableNameEnd. Linux: the program name
// when it is an absolute path; a relative or bare name (found through PATH or
// the working directory) is replaced by the file the system ran, so that the
// recorded path names the same file from any folder. It is quoted when it
// holds a blank, as the command line quotes a program name.
size_t RecordedExecutablePath(const char *commandLine, char *path, size_t capacity);

}  // namespace Nerix

#endif
