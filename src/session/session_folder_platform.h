// What the session folder needs from the platform, one file per platform.
#ifndef NERIX_SESSION_SESSION_FOLDER_PLATFORM_H
#define NERIX_SESSION_SESSION_FOLDER_PLATFORM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Nerix {
namespace SessionFolderPlatform {

// The user's temporary folder, without a trailing separator.
std::string TemporaryFolder();
char Separator();
// The variables that name the temporary folder to a child (and to the
// interpreter): the first one is the one read back.
std::vector<const char *> TemporaryFolderVariables();

// A live session's hold on its folder, which tells it apart from a
// leftover where a process id cannot (another PID namespace sharing the
// temporary folder sees other ids). NoHold when it could not be taken.
using FolderHold = intptr_t;
constexpr FolderHold NoHold = -1;
FolderHold HoldFolder(const std::string &path);
void ReleaseFolder(FolderHold hold);
// True when a live process holds the folder (where holds exist).
bool FolderHeld(const std::string &path);

// The folder in `temporary` that holds this user's session folders: one
// that no other user can add a name to, so that what a start reads there
// (the sweep of leftovers) is bounded by what this user made, whatever
// others plant in a shared temporary folder. Made when missing. Empty when
// another user (or a plant that is no folder) holds its name; *plant then
// says what stands there.
std::string UsersFolderIn(const std::string &temporary, std::string *plant);

// A new folder that only this user can enter; false when the name exists.
bool MakePrivateFolder(const std::string &path);
// An existing folder (not a link) of this user's that nobody else can enter.
bool IsPrivateFolder(const std::string &path);
// Removes the folder and what it holds; links are removed, never followed.
bool RemoveTree(const std::string &path);
// The names of the entries of a folder.
void ListFolder(const std::string &path, const std::function<void(const std::string &)> &visit);

std::string ReadVariable(const char *name);
// A null value removes the variable.
bool SetVariable(const char *name, const char *value);

}  // namespace SessionFolderPlatform
}  // namespace Nerix

#endif
