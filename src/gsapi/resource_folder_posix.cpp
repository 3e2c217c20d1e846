// The resource folder check on POSIX: the folders beside the server are the
// package's (see resource_folder.h).
#include "resource_folder.h"

namespace Nerix {

bool ResourceFolderTrusted(const char *) { return true; }

}  // namespace Nerix
