// The process entry: Linux calls main() with an argument vector; the program
// is a Win32 program and expects WinMain with the argument string.
#include <windows.h>

#include "argument_string.h"
#include "process_command_line.h"

namespace {
constexpr int ShowNormal = 1;
}

int main(int argc, char **argv) {
    Nerix::Posix::SetProcessCommandLine(Nerix::Posix::BuildCommandLine(argc, argv));
    char *argumentString = const_cast<char *>(Nerix::ArgumentStringOf(GetCommandLineA()));
    return WinMain(GetModuleHandleA(nullptr), nullptr, argumentString, ShowNormal);
}
