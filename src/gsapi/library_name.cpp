// The interpreter library the server loads, chosen when the server is built.
#include "library.h"

#ifndef NERIX_GS_LIBRARY_NAME
#error "the build names the interpreter library (NERIX_GS_LIBRARY_NAME)"
#endif

namespace Nerix {

const char GsLibraryFileName[] = NERIX_GS_LIBRARY_NAME;

}  // namespace Nerix
