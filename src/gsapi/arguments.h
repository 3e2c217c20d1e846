// The interpreter's argument vector: fixed options, the two resource folders
// beside the executable's recorded path, and three settings.
//
// Traps:
// - The interpreter may keep pointers to its arguments (search paths among
//   them) beyond initialisation, so the texts live in GsArguments, which
//   lives as long as the host.
// - "-sPAPERSIZE=a4" stands in the vector behind the setting values and is
//   passed only in place of all three, when every one of them is empty: the
//   interpreter then still starts with a known page.
// - The resource folders come from the recorded path (the setting
//   "ExePath"), not from the running executable, unless that gives a folder
//   relative to the working folder (nothing recorded, or a bare or relative
//   name): whoever may write in the working folder would hand the
//   interpreter its initialisation, so the running executable's folder
//   stands in. A recorded path keeps the
//   double quotes of a quoted command line; only the opening one can stand in
//   front of the folder, and the closing one falls away with the file name.
// - An include folder that exists but that others than the install's owner
//   could fill (see resource_folder.h) is left out of the vector: the
//   interpreter would run its start-up files before its own.
// - A setting value that would switch off the interpreter's file protection
//   counts as empty: settings choose the interpreter's options, not whether a
//   document may reach every file.
#ifndef NERIX_GSAPI_ARGUMENTS_H
#define NERIX_GSAPI_ARGUMENTS_H

#include "path_rules.h"
#include "settings.h"

namespace Nerix {

constexpr int SettingBufferSize = 250;
constexpr int MaxArguments = 9;

struct GsArguments {
    char includeArgument[SettingBufferSize + 16];
    char fontIncludeArgument[SettingBufferSize + 24];
    char settingArguments[ArgumentSettingCount][SettingBufferSize];
    char *vector[MaxArguments + 1];  // null-terminated
    int count;
};

// Reads "ExePath" and the settings "arg.1" to "arg.3" (pdf13 chooses the
// default of "arg.3") and fills arguments with the vector and its count.
// Empty setting values are left out and the rest keep their order.
void BuildArguments(bool pdf13, GsArguments &arguments);

// The folder holding the interpreter's resource folders, from the recorded
// executable path: everything before the path's last separator, a leading
// double quote dropped. A path with no separator names the current folder.
void ResourceDirectory(const char *recordedPath, char *directory, int capacity, PathRules rules);

// True for a folder that does not depend on the working folder: one that
// begins at a root (the empty folder is the root's), or on Windows at a drive.
bool IsAbsoluteFolder(const char *directory, PathRules rules);

// True for an argument that would switch off the interpreter's file protection.
bool TurnsOffFileProtection(const char *argument);

}  // namespace Nerix

#endif
