// The Microsoft C runtime's string helpers that Linux lacks, with their
// Windows results (not C99's).
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

// Windows' _snprintf, not C99's snprintf: when the text is longer than count
// it writes count characters, no terminator, and returns -1; when it is exactly
// count characters it writes them without a terminator and returns count.
extern "C" int _snprintf(char *buffer, size_t count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0) {
        va_end(args);
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    size_t length = static_cast<size_t>(needed);
    if (buffer == nullptr) return count == 0 ? needed : -1;
    if (length < count) {
        std::memcpy(buffer, text.data(), length + 1);
        return needed;
    }
    std::memcpy(buffer, text.data(), count);
    return length == count ? needed : -1;
}

namespace {
// The C locale's case folding, whatever locale the process runs in.
int FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

extern "C" int _strnicmp(const char *left, const char *right, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int a = FoldAscii(static_cast<unsigned char>(left[i]));
        int b = FoldAscii(static_cast<unsigned char>(right[i]));
        if (a != b) return a - b;
        if (a == 0) return 0;
    }
    return 0;
}

extern "C" int _stricmp(const char *left, const char *right) {
    return _strnicmp(left, right, static_cast<size_t>(-1));
}
