// How the process's command line is rebuilt from argv (the argument string is
// cut from it by src/entry/argument_string.h).
#ifndef NERIX_POSIX_PROCESS_COMMAND_LINE_H
#define NERIX_POSIX_PROCESS_COMMAND_LINE_H

#include <string>

namespace Nerix::Posix {

// The program name (in double quotes, without any quote of its own, when it
// holds a byte from 0x01 to 0x20 or begins with a quote), then the arguments
// joined by single blanks. Arguments are taken verbatim, so one argument that
// holds blanks keeps them all, trailing ones included. Whatever the program
// name holds, ArgumentStringOf gives back exactly the arguments.
std::string BuildCommandLine(int argc, const char *const *argv);

// Installs the command line that GetCommandLineA returns from now on.
void SetProcessCommandLine(const std::string &commandLine);

}  // namespace Nerix::Posix

#endif
