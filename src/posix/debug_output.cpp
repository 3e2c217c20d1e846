// The debugger output. Linux has no debugger channel of that kind; standard
// error is where a developer watching the process looks.
#include <windows.h>

#include <unistd.h>

#include <cstring>

extern "C" void WINAPI OutputDebugStringA(LPCSTR outputString) {
    if (outputString == nullptr) return;
    // One write(2), so that lines of several processes sharing standard error
    // never interleave inside a line.
    size_t length = std::strlen(outputString);
    ssize_t written = write(STDERR_FILENO, outputString, length);
    (void)written;
}
