// Stands in for setup mode while the setup unit is not part of the build.
#include "setup.h"

void RunSetupMode(HINSTANCE, const char *) {}
