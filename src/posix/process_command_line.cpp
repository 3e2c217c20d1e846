// The process's command line. Linux hands a program an argument vector, while
// the program expects one command line, as GetCommandLineA returns it.
#include <windows.h>

#include "process_command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace Nerix::Posix {
namespace {

std::mutex commandLineLock;
std::string *processCommandLine = nullptr;  // never freed: GetCommandLineA's result lives forever

// The rule ends an unquoted program name at the first byte from 0x01 to 0x20,
// and reads a leading quote as the start of a quoted one.
bool NeedsQuotes(const char *name) {
    if (name[0] == '"') return true;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        if (*p <= 0x20) return true;
    }
    return false;
}

// Without our main() (a test program, say) the command line comes from the
// kernel's copy of argv: NUL-separated arguments.
std::string CommandLineFromProc() {
    std::string raw;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) raw.append(chunk, static_cast<size_t>(n));
        close(fd);
    }
    std::vector<const char *> argv;
    for (size_t start = 0; start < raw.size();) {
        argv.push_back(raw.c_str() + start);
        start += std::char_traits<char>::length(raw.c_str() + start) + 1;
    }
    return BuildCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

std::string BuildCommandLine(int argc, const char *const *argv) {
    std::string line;
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return line;
    if (NeedsQuotes(argv[0])) {
        // A quote would end the quoted name early and turn the rest of the
        // name into arguments; no spelling keeps it, so it is left out (a
        // Windows path cannot hold one either).
        line += '"';
        for (const char *p = argv[0]; *p; ++p) {
            if (*p != '"') line += *p;
        }
        line += '"';
    } else {
        line += argv[0];
    }
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        line += ' ';
        line += argv[i];
    }
    return line;
}

void SetProcessCommandLine(const std::string &commandLine) {
    std::lock_guard<std::mutex> hold(commandLineLock);
    if (processCommandLine == nullptr) {
        processCommandLine = new std::string(commandLine);
    } else {
        *processCommandLine = commandLine;
    }
}

}  // namespace Nerix::Posix

extern "C" LPSTR WINAPI GetCommandLineA(void) {
    std::lock_guard<std::mutex> hold(Nerix::Posix::commandLineLock);
    if (Nerix::Posix::processCommandLine == nullptr) {
        Nerix::Posix::processCommandLine = new std::string(Nerix::Posix::CommandLineFromProc());
    }
    return Nerix::Posix::processCommandLine->data();
}
