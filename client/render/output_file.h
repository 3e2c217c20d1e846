// A file written under a temporary name beside its final one and renamed
// when complete, so that an interrupted run never leaves a truncated file
// under the name the user asked for. The temporary name,
// "nerix-render-PID-START-XXXXXX.part", fits wherever the final name does,
// and the first file made in a folder removes what runs that were killed
// outright left there.
#ifndef NERIX_RENDER_OUTPUT_FILE_H
#define NERIX_RENDER_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace Nerix::Render {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // Discard() unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Reads the process's file creation mask; a program calls it once before
    // any thread starts, else the mask is read from /proc when first needed.
    static void NoteCreationMask();

    bool Create(const std::string &finalPath, std::string *error);
    FILE *Stream() const { return stream; }
    const std::string &FinalPath() const { return finalPath; }
    const std::string &TemporaryPath() const { return temporaryPath; }
    // Closes the stream (the file stays under its temporary name).
    bool Close(std::string *error);
    // Closes if needed and renames the file to its final name.
    bool Commit(std::string *error);
    // Closes if needed and removes the temporary file.
    void Discard();

private:
    FILE *stream = nullptr;
    std::string finalPath;
    std::string temporaryPath;
};

}  // namespace Nerix::Render

#endif
