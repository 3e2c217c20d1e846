#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render_platform.h"

namespace Nerix::Render {

namespace {

mode_t CreationMask = 022;

}  // namespace

void OutputFile::NoteCreationMask() {
    CreationMask = umask(0);
    umask(CreationMask);
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string &path, std::string *error) {
    finalPath = path;
    size_t slash = LastPathSeparator(path);
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + base + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int descriptor = mkstemp(name.data());
    if (descriptor < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    temporaryPath = name.data();
    // mkstemp makes the file private; the final file gets what any new file gets.
    GiveNewFilePermissions(descriptor, CreationMask);
    stream = fdopen(descriptor, "wb");
    if (stream == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        close(descriptor);
        unlink(temporaryPath.c_str());
        temporaryPath.clear();
        return false;
    }
    return true;
}

bool OutputFile::Close(std::string *error) {
    if (stream == nullptr) return true;
    int closed = std::fclose(stream);
    stream = nullptr;
    if (closed != 0) {
        *error = "cannot write " + finalPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string *error) {
    if (!Close(error)) return false;
    if (!RenameReplacing(temporaryPath, finalPath)) {
        *error = "cannot rename " + temporaryPath + " to " + finalPath + ": " + std::strerror(errno);
        return false;
    }
    temporaryPath.clear();
    return true;
}

void OutputFile::Discard() {
    if (stream != nullptr) std::fclose(stream);
    stream = nullptr;
    if (!temporaryPath.empty()) unlink(temporaryPath.c_str());
    temporaryPath.clear();
}

}  // namespace Nerix::Render
