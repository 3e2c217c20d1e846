// nerix-reg: reads and writes the settings store the way Windows' reg.exe
// does; the verbs are in verbs.cpp.
#include "nerix_reg.h"

int main(int argc, char **argv) { return Nerix::Reg::RunNerixReg(argc, argv); }
