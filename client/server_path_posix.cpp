// The server search's places on Linux: the client library's file comes from
// the dynamic loader, the program's own from /proc/self/exe.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "server_path.h"

namespace nerix {
namespace detail {
namespace {

// The file this code was loaded from. The loader names the main program by
// its argv[0], which may be relative or made up, so for the program the
// kernel's link is asked instead; a library loaded through a relative path is
// not used, since that path depends on a working directory long gone.
std::string LibraryFile() {
    Dl_info info;
    struct link_map *map = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&CurrentServerSearchPlaces), &info, reinterpret_cast<void **>(&map),
                RTLD_DL_LINKMAP) == 0)
        return std::string();
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0') {
        char path[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0) return std::string();
        path[length] = '\0';
        return path;
    }
    if (info.dli_fname == nullptr || info.dli_fname[0] != '/') return std::string();
    return info.dli_fname;
}

}  // namespace

ServerSearchPlaces CurrentServerSearchPlaces() {
    ServerSearchPlaces places;
    places.libraryFile = LibraryFile();
    places.installedRelative = NERIX_INSTALLED_SERVER_RELATIVE;
    const char *searchPath = std::getenv("PATH");
    places.haveSearchPath = searchPath != nullptr;
    if (searchPath != nullptr) places.searchPath = searchPath;
    return places;
}

const char *ServerFileName() { return "nerix"; }

bool IsAbsolutePath(const std::string &path) { return !path.empty() && path[0] == '/'; }

std::string ResolvedFolder(const std::string &folder) {
    char *resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return folder;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool IsRunnableFile(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

char PathListSeparator() { return ':'; }

}  // namespace detail
}  // namespace nerix
