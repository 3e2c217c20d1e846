// The memory file on Windows: a temporary file that the system deletes when
// it is closed and keeps in memory as long as it can
// (FILE_ATTRIBUTE_TEMPORARY), with a C runtime descriptor beneath its FILE *
// as libtiff wants. Traps worked around:
// - tmpfile() of msvcrt makes its file in the root of the current drive,
//   where a user may not write; the user's temporary folder is used instead.
// - The descriptor must be binary, or every LF of a page grows a CR.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "memory_file.h"

namespace Nerix::Render {

namespace {

FILE *OpenMemoryFile() {
    char folder[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder || GetTempFileNameA(folder, "nrx", 0, name) == 0) return nullptr;
    HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileA(name);
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE *file = _fdopen(descriptor, "w+b");
    if (file == nullptr) _close(descriptor);
    return file;
}

}  // namespace

bool WriteIntoMemory(const std::function<bool(FILE *file, std::string *error)> &write,
                     std::vector<unsigned char> *bytes, std::string *error) {
    FILE *file = OpenMemoryFile();
    if (file == nullptr) {
        *error = "cannot make a memory file (a temporary file that is deleted when closed)";
        return false;
    }
    bool written = write(file, error);
    if (written && (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_END) != 0)) {
        *error = std::string("cannot write a memory file: ") + std::strerror(errno);
        written = false;
    }
    long size = written ? std::ftell(file) : -1;
    if (written && (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)) {
        *error = std::string("cannot read a memory file: ") + std::strerror(errno);
        written = false;
    }
    if (written) {
        bytes->resize(static_cast<size_t>(size));
        if (std::fread(bytes->data(), 1, bytes->size(), file) != bytes->size()) {
            *error = "cannot read a memory file: short";
            written = false;
        }
    }
    std::fclose(file);
    return written;
}

}  // namespace Nerix::Render
