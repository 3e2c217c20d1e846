// Whether the interpreter may take start-up files and fonts from a resource
// folder beside the server. The interpreter reads its initialisation from the
// first include folder that holds it, before its own compiled-in copy: a
// folder that someone other than the install's owner could fill would hand
// that person every user's interpreter.
#ifndef NERIX_GSAPI_RESOURCE_FOLDER_H
#define NERIX_GSAPI_RESOURCE_FOLDER_H

namespace Nerix {

// True when the folder may be given to the interpreter: it does not exist
// (nothing to take), or only the executable's owner and the system's
// administrators may change what it holds. On POSIX always true: the Linux
// install's folders are the package manager's.
bool ResourceFolderTrusted(const char *folder);

}  // namespace Nerix

#endif
