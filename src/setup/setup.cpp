// Setup mode: records where the executable lives and, unless told "-setup",
// lets a person edit the two flags and stores them. Nothing here reports a
// failure: without the right to write the store the dialog still opens.
#include "setup.h"

#include <cstring>

#include "resource.h"
#include "settings.h"
#include "setup_dialog.h"

namespace Nerix {

namespace {

constexpr const char QuietPrefix[] = "-setup";
constexpr size_t QuietPrefixLength = sizeof QuietPrefix - 1;

}  // namespace

void RunSetupMode(HINSTANCE instance, const char *argumentString, Settings settings) {
    RegisterExePath(GetCommandLineA(), argumentString);
    // Case matters, and so does the position: "-SETUP" and "x -setup" show the dialog.
    if (std::strncmp(argumentString, QuietPrefix, QuietPrefixLength) == 0) return;

    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_SETUP), GetDesktopWindow(), SetupDialogProc,
                    reinterpret_cast<LPARAM>(&settings));
    // However the dialog ended, and also when it could not be shown at all.
    WriteSettings(settings);
}

}  // namespace Nerix
