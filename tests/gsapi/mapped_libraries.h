// The files of a given name mapped into this process: whether a released
// interpreter library is really gone.
#ifndef NERIX_TESTS_GSAPI_MAPPED_LIBRARIES_H
#define NERIX_TESTS_GSAPI_MAPPED_LIBRARIES_H

#include <string>
#include <vector>

#include "files.h"

namespace Nerix::Test {

inline std::vector<std::string> MappedLibraries(const std::string &fileName) {
    std::vector<std::string> found;
    for (const std::string &line : ReadLines("/proc/self/maps")) {
        size_t slash = line.rfind('/');
        if (slash == std::string::npos || line.compare(slash + 1, std::string::npos, fileName) != 0) continue;
        std::string path = line.substr(line.find('/'));
        if (found.empty() || found.back() != path) found.push_back(path);
    }
    return found;
}

}  // namespace Nerix::Test

#endif
