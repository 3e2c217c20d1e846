// The output file on Windows: written under "nerix-render-PID-START-XXXXXX.part"
// beside its final name, as on POSIX, and renamed over the final name when
// complete. Traps worked around here:
// - rename() refuses an existing target on Windows; RenameReplacing
//   (MoveFileExA) replaces it in one step, as rename(2) does.
// - The C runtime's descriptors are text mode by default: the temporary file
//   is made binary, else every LF of a page would grow a CR. It is made
//   exclusively (CREATE_NEW) from a random name, not inherited by the server,
//   through the wide call, as the C runtime's ANSI one stops at MAX_PATH: a
//   temporary name it could make but not rename or delete would stay.
// - Files have no permission bits: a new file takes its folder's, so there
//   is no creation mask to apply.
// Leftovers of a run killed outright are not swept here yet: the sweep
// (src/process) proves a maker's end by process identity and a hold on the
// file, and the Windows twin of that hold is not written.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "output_file.h"
#include "process_identity.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

constexpr const char TemporaryPrefix[] = "nerix-render-";
constexpr const char TemporarySuffix[] = ".part";
constexpr int CreateAttempts = 100;

std::string RandomPart() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}() ^ static_cast<unsigned>(GetTickCount())};
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof letters) - 2);
    std::string part(6, 'X');
    for (char &c : part) c = letters[pick(generator)];
    return part;
}

// A new file for writing, through the wide call (any name, any length; see
// WidePath); -1 with errno set (EEXIST when the name is taken).
int CreateExclusive(const std::string &name) {
    HANDLE file = CreateFileW(WidePath(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST
                : error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_NAME
                    ? ENOENT
                : error == ERROR_ACCESS_DENIED ? EACCES
                : error == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG
                : error == ERROR_DISK_FULL ? ENOSPC
                                           : EIO;
        return -1;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        errno = EMFILE;
    }
    return descriptor;
}

}  // namespace

void OutputFile::NoteCreationMask() {}

bool OutputFile::Create(const std::string &path, std::string *error) {
    finalPath = path;
    size_t slash = LastPathSeparator(path);
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string maker = Process::OwnMakerStamp();
    int descriptor = -1;
    std::string name;
    for (int attempt = 0; descriptor < 0 && attempt < CreateAttempts; ++attempt) {
        name = folder + TemporaryPrefix + maker + RandomPart() + TemporarySuffix;
        descriptor = CreateExclusive(name);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    temporaryPath = name;
    stream = _fdopen(descriptor, "wb");
    if (stream == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        _close(descriptor);
        DeleteFileW(WidePath(temporaryPath).c_str());
        temporaryPath.clear();
        return false;
    }
    return true;
}

}  // namespace Nerix::Render
