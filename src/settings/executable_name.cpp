#include "executable_name.h"

#include <windows.h>

#include <string.h>

namespace Nerix {

size_t ExeNameEndByExtension(const char *commandLine) {
    // At each length the quoted form is tested first, so a quoted path keeps
    // its closing quote.
    for (size_t n = strlen(commandLine); n >= 5; --n) {
        if (_strnicmp(commandLine + n - 5, ".exe\"", 5) == 0 || _strnicmp(commandLine + n - 4, ".exe", 4) == 0)
            return n;
    }
    return 0;
}

size_t ExeNameEndByProgramName(const char *commandLine) {
    if (commandLine[0] == '"') {
        const char *closingQuote = strchr(commandLine + 1, '"');
        return closingQuote != NULL ? static_cast<size_t>(closingQuote - commandLine) + 1 : strlen(commandLine);
    }
    size_t n = 0;
    while (static_cast<unsigned char>(commandLine[n]) > ' ') ++n;
    return n;
}

size_t ExecutableNameEnd(const char *commandLine) {
#ifdef _WIN32
    return ExeNameEndByExtension(commandLine);
#else
    return ExeNameEndByProgramName(commandLine);
#endif
}

}  // namespace Nerix
