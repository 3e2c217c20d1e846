// Setup mode: records the executable's path and lets a person edit the two
// stored flags in a dialog.
#ifndef NERIX_SETUP_SETUP_H
#define NERIX_SETUP_SETUP_H

#include <windows.h>

#include "settings.h"

namespace Nerix {

// Records the path and, unless told "-setup", shows the dialog on the
// settings read at start and stores what it leaves.
void RunSetupMode(HINSTANCE instance, const char *argumentString, Settings settings);

}  // namespace Nerix

#endif
