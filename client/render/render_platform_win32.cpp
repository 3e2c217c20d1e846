// The render engine's platform calls on Windows. Traps worked around:
// - The C runtime opens a descriptor in text mode unless told otherwise,
//   which turns CR LF into LF and stops at the first Ctrl+Z: a PDF or a
//   binary PostScript section would arrive changed. Every read is _O_BINARY.
// - rename() refuses an existing target on Windows; a page rendered again
//   must replace the old file, as it does on Linux, so MoveFileExA with
//   MOVEFILE_REPLACE_EXISTING does the rename (still one step: a reader sees
//   the old file or the new one).
// - Both slashes separate folders, and "C:name" has its folder after the
//   drive's colon.
// - Files have no permission bits to widen: a new file takes its folder's.
// - The C runtime opens without FILE_SHARE_DELETE, so a file it holds open
//   (a finished page or PDF in the session folder, read after the session
//   ends) could not be deleted with its folder: files are opened for reading
//   with every sharing mode, as a POSIX descriptor allows.
// - Names: the ...A calls and the C runtime stop at MAX_PATH (260) characters
//   and, in a process whose ANSI code page cannot spell a name, change it.
//   Files are opened, renamed and deleted through the wide calls, with the
//   "\\?\" prefix for a long path (which also turns off the system's own
//   clean-up of the path, so the full path is formed first).
// - msvcrt's isatty() is true for any character device (NUL too) and returns
//   64, not 1; a console is known by GetConsoleMode. The progress line's
//   "erase to the end of the line" needs the console's virtual terminal mode.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "render_platform.h"
#include "options.h"

namespace Nerix::Render {

namespace {

int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        default: return EIO;
    }
}

}  // namespace

std::wstring WidePath(const std::string &path) {
    int length = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (length > 0) MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), &wide[0], length);
    // A path whose full form fits MAX_PATH (less the 12 characters kept for
    // a folder's 8.3 name, as CreateDirectory asks) goes as given.
    if (wide.empty() || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
    DWORD fullLength = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (fullLength == 0) return wide;
    std::wstring full(fullLength, L'\0');
    fullLength = GetFullPathNameW(wide.c_str(), fullLength, &full[0], nullptr);
    full.resize(fullLength);
    if (full.size() < MAX_PATH - 12) return wide;
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int OpenToRead(const std::string &path) {
    HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = ErrnoOf(GetLastError());
        return -1;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        errno = EMFILE;
    }
    return descriptor;
}

void RemoveFile(const std::string &path) { DeleteFileW(WidePath(path).c_str()); }

bool RenameReplacing(const std::string &from, const std::string &to) {
    if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return true;
    errno = ErrnoOf(GetLastError());
    return false;
}

size_t LastPathSeparator(const std::string &path) {
    size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos && path.size() >= 2 && path[1] == ':') return 1;
    return separator;
}

long ReadAt(int descriptor, void *buffer, size_t length, uint64_t offset) {
    if (_lseeki64(descriptor, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
    return _read(descriptor, buffer, static_cast<unsigned>(length > 0x40000000 ? 0x40000000 : length));
}

void WriteBinary(FILE *stream) { _setmode(_fileno(stream), _O_BINARY); }

bool ErrorStreamIsTerminal() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

void EndProcessNow(long pid) {
    if (pid <= 0) return;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    TerminateProcess(process, 1);
    CloseHandle(process);
}

int ProcessorsAvailable() {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        int count = 0;
        for (; processMask != 0; processMask &= processMask - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

// The paging file backs the rasters; the 32-bit server's address space
// bounds them before it does.
uint64_t SharedRasterRoom(std::string *where) {
    where->clear();
    return UINT64_MAX;
}

}  // namespace Nerix::Render
