// How a platform writes the folders of a path. The host cuts two paths at
// their last folder: the running executable's, to find the interpreter library
// beside it, and the recorded one, to find the interpreter's resources.
#ifndef NERIX_GSAPI_PATH_RULES_H
#define NERIX_GSAPI_PATH_RULES_H

namespace Nerix {

struct PathRules {
    char separator;
    bool unifySlashes;  // forward slashes in a recorded path become separators
};
constexpr PathRules WindowsPathRules = {'\\', true};
constexpr PathRules PosixPathRules = {'/', false};
#ifdef _WIN32
constexpr PathRules HostPathRules = WindowsPathRules;
#else
constexpr PathRules HostPathRules = PosixPathRules;
#endif

}  // namespace Nerix

#endif
