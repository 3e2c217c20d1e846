// The temporary folder on POSIX: mkdtemp makes it atomically, mode 0700.
#include "temporary_folder.h"

#include <cstdlib>
#include <vector>

namespace Nerix::RenderTool {

bool MakeTemporaryFolder(const std::string &pattern, std::string *path) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return false;
    *path = buffer.data();
    return true;
}

std::string TemporaryFolderBase() {
    const char *base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace Nerix::RenderTool
