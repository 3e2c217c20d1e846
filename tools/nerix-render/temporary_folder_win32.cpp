// The temporary folder on Windows: the C runtime has no mkdtemp. A name
// from _mktemp_s is taken only when _mkdir makes it (which fails for a name
// that exists), so a folder made meanwhile by another process is never
// shared; a few names are tried.
#include "temporary_folder.h"

#include <windows.h>

#include <direct.h>
#include <io.h>

#include <cerrno>
#include <vector>

namespace Nerix::RenderTool {

bool MakeTemporaryFolder(const std::string &pattern, std::string *path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (_mktemp_s(buffer.data(), buffer.size()) != 0) return false;
        if (_mkdir(buffer.data()) == 0) {
            *path = buffer.data();
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string TemporaryFolderBase() {
    char folder[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) return ".";
    std::string path(folder, length);
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

}  // namespace Nerix::RenderTool
