// Setup mode: records the executable's path and lets a person edit the two
// stored flags in a dialog.
#ifndef NERIX_SETUP_SETUP_H
#define NERIX_SETUP_SETUP_H

#include <windows.h>

namespace Nerix {

void RunSetupMode(HINSTANCE instance, const char *argumentString);

}  // namespace Nerix

#endif
