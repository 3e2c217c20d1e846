// Prints the command line and the argument string that WinMain receives,
// each between brackets, so that blanks at either end are visible.
#include <windows.h>

#include <cstdio>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR argumentString, int) {
    std::printf("[%s]\n[%s]\n%d\n", GetCommandLineA(), argumentString, instance != nullptr);
    return 7;
}
