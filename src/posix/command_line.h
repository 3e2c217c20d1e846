// How the process's command line is rebuilt from argv, and how the argument
// string is derived from it by the C runtime's rules.
#ifndef NERIX_POSIX_COMMAND_LINE_H
#define NERIX_POSIX_COMMAND_LINE_H

#include <string>

namespace Nerix::Posix {

// The program name (in double quotes when it holds a blank or a tab), then the
// arguments joined by single blanks. Arguments are taken verbatim, so one
// argument that holds blanks keeps them all, trailing ones included.
std::string BuildCommandLine(int argc, const char *const *argv);

// Skips the program name (a quoted one up to its closing quote, an unquoted
// one up to the first byte at or below 0x20), then every byte from 0x01 to
// 0x20; what is left is the argument string, pointing into commandLine.
const char *ArgumentStringOf(const char *commandLine);

// Installs the command line that GetCommandLineA returns from now on.
void SetProcessCommandLine(const std::string &commandLine);

}  // namespace Nerix::Posix

#endif
