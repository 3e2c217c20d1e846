// nerix-reg, the registry tool of the Linux build, as a function: main() only
// calls it, so that a fuzz target can run the whole tool too.
#ifndef NERIX_REG_NERIX_REG_H
#define NERIX_REG_NERIX_REG_H

namespace Nerix::Reg {

// Runs one command line (argv[0] is the program's name); the exit code.
int RunNerixReg(int argc, char **argv);

}  // namespace Nerix::Reg

#endif
