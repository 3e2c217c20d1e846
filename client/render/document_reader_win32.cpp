// The document reader on Windows: C runtime descriptors in binary mode, a
// look at a silent pipe every 100 ms, and a hard link into the session
// folder where one is possible. Traps worked around:
// - Standard input starts in text mode, which would turn CR LF into LF and
//   end a binary document at its first Ctrl+Z; it is switched to binary.
// - There is no poll() for a pipe: PeekNamedPipe says whether bytes wait, and
//   says the writer is gone with ERROR_BROKEN_PIPE, which read() then reports
//   as the end. A file or a console is read directly.
// - A hard link shares the sharing rules of the file it names: while this
//   reader holds the user's file open, the link in the session folder cannot
//   be deleted, and the folder would outlive the session. Once linked, the
//   file is closed; the server reads the link.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "document_reader.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

constexpr size_t ReadChunk = 64 * 1024;

// True when reading would wait: a pipe with nothing in it and a writer.
bool SilentPipe(int descriptor) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_PIPE) return false;
    DWORD waiting = 0;
    if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr)) return false;
    return waiting == 0;
}

}  // namespace

DocumentReader::~DocumentReader() {
    if (descriptor > 0) _close(descriptor);
}

bool DocumentReader::Open(const std::string &given, std::string *error) {
    path = given;
    name = path == "-" ? "standard input" : path;
    if (path == "-") {
        _setmode(0, _O_BINARY);
        descriptor = 0;
    } else {
        descriptor = OpenToRead(path);
    }
    if (descriptor < 0) {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    head = ReadSome();
    if (failure != 0) {
        *error = "cannot read " + name + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

bool DocumentReader::SaveTo(const std::string &target, std::string *error) {
    if (descriptor != 0 && CreateHardLinkW(WidePath(target).c_str(), WidePath(path).c_str(), nullptr)) {
        _close(descriptor);
        descriptor = -1;
        ended = true;
        return true;
    }
    int out = _open(target.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (out < 0) {
        *error = "cannot create " + target + ": " + std::strerror(errno);
        return false;
    }
    bool written = true;
    for (std::vector<unsigned char> piece = Next(); !piece.empty() && written; piece = Next()) {
        for (size_t done = 0; done < piece.size();) {
            int count = _write(out, piece.data() + done, static_cast<unsigned>(piece.size() - done));
            if (count < 0) {
                *error = "cannot write " + target + ": " + std::strerror(errno);
                written = false;
                break;
            }
            done += static_cast<size_t>(count);
        }
    }
    _close(out);
    return written && CheckRead(error);
}

std::vector<unsigned char> DocumentReader::ReadSome() {
    std::vector<unsigned char> piece(ReadChunk);
    if (ended) return {};
    while (SilentPipe(descriptor)) {
        if (stopRequested && stopRequested()) {
            ended = true;
            return {};
        }
        Sleep(100);
    }
    int count = _read(descriptor, piece.data(), static_cast<unsigned>(piece.size()));
    // A pipe whose writer has gone reads as its end.
    if (count < 0 && !(errno == EPIPE || GetLastError() == ERROR_BROKEN_PIPE)) failure = errno;
    if (count <= 0) {
        ended = true;
        return {};
    }
    piece.resize(static_cast<size_t>(count));
    return piece;
}

}  // namespace Nerix::Render
