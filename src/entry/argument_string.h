// How the argument string that WinMain receives is cut from the process's
// command line. Both builds use these rules: on Linux no C runtime does it, and
// on Windows the mingw-w64 runtime's own rules differ (see entry_win32.cpp).
#ifndef NERIX_ENTRY_ARGUMENT_STRING_H
#define NERIX_ENTRY_ARGUMENT_STRING_H

namespace Nerix {

// Skips the program name (a quoted one up to and including its closing quote,
// an unquoted one up to the first byte at or below 0x20, bytes from 0x80 on
// counting as above), then every byte from 0x01 to 0x20; what is left is the
// argument string, pointing into commandLine.
const char *ArgumentStringOf(const char *commandLine);

}  // namespace Nerix

#endif
