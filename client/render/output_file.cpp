// The output file's steps that are the same on every platform; making and
// discarding the temporary file are in output_file_posix.cpp and
// output_file_win32.cpp.
#include "output_file.h"

#include <cerrno>
#include <cstring>

#include "render_platform.h"

namespace Nerix::Render {

OutputFile::~OutputFile() { Discard(); }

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
    if (!temporaryPath.empty()) RemoveFile(temporaryPath);
    temporaryPath.clear();
}

}  // namespace Nerix::Render
