// The server search: the installed server first (found from the library's own
// place, so that a prefix moved as a whole still works), then a server in the
// library's folder, then the servers an installation recorded (a Windows
// program with nerix-client.dll copied beside it finds the installed server
// so), then the first absolute PATH entry that holds one. A
// relative PATH entry (or an empty one, which means the working directory) is
// never used: the working directory decides nothing about what runs.
#include "server_path.h"

namespace nerix {
namespace detail {
namespace {

std::string FolderOf(const std::string &file) {
    size_t slash = file.find_last_of(PathListSeparator() == ';' ? "/\\" : "/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
}

std::string Join(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    char last = folder.back();
    if (last == '/' || (PathListSeparator() == ';' && last == '\\')) return folder + name;
    return folder + "/" + name;
}

}  // namespace

ServerSearch SearchServer(const ServerSearchPlaces &places) {
    ServerSearch search;
    std::vector<std::string> candidates;
    if (IsAbsolutePath(places.libraryFile)) {
        std::string folder = FolderOf(places.libraryFile);
        if (!places.installedRelative.empty())
            candidates.push_back(Join(ResolvedFolder(Join(folder, places.installedRelative)), ServerFileName()));
        candidates.push_back(Join(folder, ServerFileName()));
    }
    for (const std::string &recorded : places.recordedServers)
        if (IsAbsolutePath(recorded)) candidates.push_back(recorded);
    if (places.haveSearchPath) {
        size_t start = 0;
        for (;;) {
            size_t end = places.searchPath.find(PathListSeparator(), start);
            std::string entry = places.searchPath.substr(start, end == std::string::npos ? end : end - start);
            if (IsAbsolutePath(entry)) candidates.push_back(Join(entry, ServerFileName()));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const std::string &candidate : candidates) {
        search.looked.push_back(candidate);
        if (IsRunnableFile(candidate)) {
            search.found = candidate;
            break;
        }
    }
    return search;
}

}  // namespace detail
}  // namespace nerix
