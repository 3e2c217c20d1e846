// What the render engine asks of the operating system beyond the C and C++
// libraries, said once for both platforms: files that are replaced whole,
// descriptors that read bytes as they are, path separators, the server's
// forced end, and the number of processors (ProcessorsAvailable of
// options.h). One implementation file per
// platform (render_platform_posix.cpp, render_platform_win32.cpp).
#ifndef NERIX_RENDER_PLATFORM_H
#define NERIX_RENDER_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Nerix::Render {

// Whether a file another process holds open keeps every link to it from
// being deleted (Windows: the interpreter opens a PDF without delete
// sharing, and the next document's server may hold the same user's file
// through its own link). Then a session with a PDF in its folder is closed
// before the next document starts, not in the background.
#ifdef _WIN32
constexpr bool OpenFilesPinTheirLinks = true;
#else
constexpr bool OpenFilesPinTheirLinks = false;
#endif

// A descriptor for reading the file's bytes unchanged (never text mode), not
// inherited by the server; -1 with errno set on failure.
int OpenToRead(const std::string &path);

// Renames `from` to `to`, replacing a file of that name; false with errno set.
// (Not ReplaceFile: <windows.h> makes that name a macro.)
bool RenameReplacing(const std::string &from, const std::string &to);

// Removes a file, whatever the length of its name on Windows.
void RemoveFile(const std::string &path);

// Where the last folder separator of `path` is, npos for none.
size_t LastPathSeparator(const std::string &path);

// Reads up to `length` bytes at `offset` (pread); the count, 0 at the end,
// -1 with errno set. On Windows it moves the descriptor's position, which
// only its one reader uses.
long ReadAt(int descriptor, void *buffer, size_t length, uint64_t offset);

// The stream writes bytes unchanged (Windows' C runtime writes LF as CR LF
// in text mode); nothing to do elsewhere.
void WriteBinary(FILE *stream);

// True when standard error is a terminal that takes the progress line's
// escape ("erase to the end of the line"); on Windows a console, switched to
// its virtual terminal mode for that.
bool ErrorStreamIsTerminal();

#ifdef _WIN32
// The path for the system's wide calls: its bytes in the ANSI code page (UTF-8
// in nerix-render, whose manifest selects it; the program's own code page in
// a program that loads the DLL), made absolute with the "\\?\" prefix when it
// is too long for MAX_PATH.
std::wstring WidePath(const std::string &path);
#endif

// Ends the process at once, without asking it.
void EndProcessNow(long pid);

// Room for one more shared raster where the server makes them: on Linux the
// free space of the named objects' folder (its tmpfs), named in *where;
// UINT64_MAX where nothing smaller than the address space bounds it.
uint64_t SharedRasterRoom(std::string *where);

}  // namespace Nerix::Render

#endif
