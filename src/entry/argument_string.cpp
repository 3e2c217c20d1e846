#include "argument_string.h"

namespace Nerix {

const char *ArgumentStringOf(const char *commandLine) {
    // Compared as unsigned bytes: with a signed char, bytes from 0x80 on would
    // end an unquoted program name.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(commandLine);
    if (p == nullptr) return "";
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') ++p;
        if (*p == '"') ++p;
    } else {
        while (*p > 0x20) ++p;
    }
    while (*p >= 0x01 && *p <= 0x20) ++p;
    return reinterpret_cast<const char *>(p);
}

}  // namespace Nerix
