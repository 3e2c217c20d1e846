// Where a client that names no server finds one. The order is the one the
// public header promises for an empty ServerOptions::serverPath.
#ifndef NERIX_CLIENT_SERVER_PATH_H
#define NERIX_CLIENT_SERVER_PATH_H

#include <string>
#include <vector>

namespace nerix {
namespace detail {

// What the search looks at, gathered from the running process, so that the
// order itself can be tried on made-up folders.
struct ServerSearchPlaces {
    // Absolute path of the file that holds the client library (the shared
    // library, or the program it is linked into); empty when not known.
    std::string libraryFile;
    // From the library's folder to the folder the server is installed in.
    std::string installedRelative;
    // Servers an installation recorded (on Windows: the settings' ExePath and
    // the uninstall entry's InstallLocation), tried after the library's
    // folder; those that are not absolute are skipped.
    std::vector<std::string> recordedServers;
    // The PATH variable as it stands; entries that are not absolute are skipped.
    std::string searchPath;
    bool haveSearchPath = false;
};

struct ServerSearch {
    std::string found;                  // empty when no candidate exists
    std::vector<std::string> looked;    // every candidate in the order tried
};

ServerSearch SearchServer(const ServerSearchPlaces &places);

// The places of this process.
ServerSearchPlaces CurrentServerSearchPlaces();

// The server's file name on this platform ("nerix" or "nerix.exe").
const char *ServerFileName();
// True for an absolute path on this platform.
bool IsAbsolutePath(const std::string &path);
// The folder's path without "." and ".." steps; the path itself when the
// folder does not exist.
std::string ResolvedFolder(const std::string &folder);
// True when the path names an existing regular file that may be run.
bool IsRunnableFile(const std::string &path);
char PathListSeparator();

}  // namespace detail
}  // namespace nerix

#endif
