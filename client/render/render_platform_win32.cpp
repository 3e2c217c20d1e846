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
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>

#include "render_platform.h"
#include "options.h"

namespace Nerix::Render {

int OpenToRead(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

bool RenameReplacing(const std::string &from, const std::string &to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return true;
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: errno = EACCES; break;
        case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
        case ERROR_DISK_FULL: errno = ENOSPC; break;
        default: errno = EIO; break;
    }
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
