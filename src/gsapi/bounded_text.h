// Text into fixed buffers that are never overrun and always terminated: the
// interpreter host's names and arguments all live in buffers of fixed size.
#ifndef NERIX_GSAPI_BOUNDED_TEXT_H
#define NERIX_GSAPI_BOUNDED_TEXT_H

#include <cstring>

namespace Nerix {

// Copies at most capacity - 1 bytes and always terminates.
inline void CopyText(char *target, int capacity, const char *source) {
    int length = 0;
    while (length < capacity - 1 && source[length] != '\0') {
        target[length] = source[length];
        ++length;
    }
    target[length] = '\0';
}

inline void AppendText(char *target, int capacity, const char *source) {
    int used = static_cast<int>(strnlen(target, static_cast<size_t>(capacity)));
    if (used >= capacity) return;
    CopyText(target + used, capacity - used, source);
}

}  // namespace Nerix

#endif
