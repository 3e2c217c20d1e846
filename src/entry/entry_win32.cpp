// The process entry on Windows. mingw-w64's start-up code cuts the argument
// string for WinMain by rules of its own: a double quote anywhere in the
// program name toggles quoting, so a quoted name followed directly by an
// argument swallows that argument up to the next blank; and it compares
// signed chars, so a byte from 0x80 on ends an unquoted name. Defining main()
// keeps the runtime's WinMain caller out of the link: the runtime calls this
// main() instead, and the argument string is cut here by the program's rules.
#include <windows.h>

#include "argument_string.h"

int main() {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    int show = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
    char *argumentString = const_cast<char *>(Nerix::ArgumentStringOf(GetCommandLineA()));
    return WinMain(GetModuleHandleA(nullptr), nullptr, argumentString, show);
}
