// What a front end that writes pages to a stream asks of the engine: the
// stream in binary, the creation mask noted, a spool folder for a file that
// cannot be written to the stream as it is drawn.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "nerix/render.h"
#include "output_file.h"
#include "render_platform.h"
#include "session_folder.h"
#include "session_folder_platform.h"

namespace {

// The files in a folder, by name: the one file, in the end.
std::vector<std::string> FilesIn(const std::string &folder) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    Nerix::SessionFolderPlatform::ListFolder(folder, [&](const std::string &name) {
        if (name[0] != '.') names.push_back(name);
    });
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

namespace nerix {

void WriteBinary(FILE *stream) { Nerix::Render::WriteBinary(stream); }

void NoteFileCreationMask() { Nerix::Render::OutputFile::NoteCreationMask(); }

struct PageSpool::State {
    Nerix::SessionFolder folder;
    std::string path;
};

PageSpool::PageSpool() : state(std::make_unique<State>()) {}

PageSpool::~PageSpool() { state->folder.Remove(); }

bool PageSpool::Create(std::string *error) {
    if (!state->folder.Create(Nerix::FolderKind::Pages)) {
        *error = std::string("cannot make a folder for the pages in the temporary folder: ") + std::strerror(errno);
        return false;
    }
    state->path = state->folder.Path();
    return true;
}

const std::string &PageSpool::Folder() const { return state->path; }

bool PageSpool::CopyTo(FILE *stream, const std::string &name, std::string *error) const {
    Nerix::Render::WriteBinary(stream);
    for (const std::string &file : FilesIn(state->path)) {
        FILE *in = std::fopen((state->path + "/" + file).c_str(), "rb");
        if (in == nullptr) continue;
        char buffer[1 << 16];
        size_t count;
        bool written = true;
        while (written && (count = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            written = std::fwrite(buffer, 1, count, stream) == count;
        std::fclose(in);
        if (!written || std::fflush(stream) != 0) {
            *error = "cannot write " + name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace nerix
