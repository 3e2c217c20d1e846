// What a folder holds, and what of ours the object directory holds, as tests
// look for files left behind.
#ifndef NERIX_TESTS_SUPPORT_FOLDER_ENTRIES_H
#define NERIX_TESTS_SUPPORT_FOLDER_ENTRIES_H

#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "object_directory.h"

namespace Nerix::Test {

// The names in a folder but "." and ".."; empty when it cannot be read.
inline std::set<std::string> FolderEntries(const std::string &path) {
    std::set<std::string> names;
    DIR *folder = opendir(path.c_str());
    if (folder == nullptr) return names;
    while (dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(folder);
    return names;
}

inline bool FolderIsEmpty(const std::string &path) { return FolderEntries(path).empty(); }

// This user's own folder for session folders in a temporary folder.
inline std::string OwnSessionFolders(const std::string &temporary) {
    return temporary + "/nerix-" + std::to_string(geteuid());
}

// A temporary folder that holds no session folder: nothing but this user's
// own folder for them, empty (it stays, as /dev/shm/nerix-UID does).
inline bool HoldsNoSessionFolder(const std::string &temporary) {
    std::set<std::string> names = FolderEntries(temporary);
    names.erase("nerix-" + std::to_string(geteuid()));
    return names.empty() && FolderIsEmpty(OwnSessionFolders(temporary));
}

// Entries of this user's object directory whose names contain `part`.
inline std::vector<std::string> SharedObjectsNamed(const std::string &part) {
    std::vector<std::string> found;
    for (const std::string &name : FolderEntries(Posix::ObjectDirectoryPath()))
        if (name.find(part) != std::string::npos) found.push_back(name);
    return found;
}

}  // namespace Nerix::Test

#endif
