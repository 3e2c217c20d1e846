// The directory that holds this user's named objects: one that no other user
// can create a name in, so that nobody can take one of our names first.
#ifndef NERIX_POSIX_OBJECT_DIRECTORY_H
#define NERIX_POSIX_OBJECT_DIRECTORY_H

#include <windows.h>

#include <string>

namespace Nerix::Posix {

// The directory as chosen now: "nerix" in $XDG_RUNTIME_DIR when that is a
// memory-backed directory of ours that only we may enter, else
// /dev/shm/nerix-<euid>, unless another user (or a plant that is no
// directory) holds that name: then a directory nobody else can make, "nerix"
// in a private $XDG_RUNTIME_DIR or "nerix/objects" in the user's cache
// folder, and standard error says so once. Both processes of a session
// inherit the same environment, so they agree on it.
std::string ObjectDirectoryPath();

// Opens the directory, making it (mode 0700) when it is missing and
// makeMissing is set, and checks that it is a directory of ours that no other
// user may enter. Returns its descriptor, or -1 with `error` set: a missing
// directory that is not to be made fails with ERROR_FILE_NOT_FOUND, one held
// by another user with ERROR_ACCESS_DENIED, and says so once on standard error.
int OpenObjectDirectory(bool makeMissing, DWORD &error);

}  // namespace Nerix::Posix

#endif
