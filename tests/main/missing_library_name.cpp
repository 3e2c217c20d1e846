// The server built to look for an interpreter library that exists nowhere:
// the real library is on the system's search path, so only another name makes
// it missing.
#include "library.h"

namespace Nerix {

const char GsLibraryFileName[] = "libnerix-no-interpreter.so.0";

}  // namespace Nerix
