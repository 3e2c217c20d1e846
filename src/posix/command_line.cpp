// The process's command line. Linux hands a program an argument vector, while
// the program expects one command line, as GetCommandLineA returns it.
#include <windows.h>

#include "command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace Nerix::Posix {
namespace {

std::mutex commandLineLock;
std::string *processCommandLine = nullptr;  // never freed: GetCommandLineA's result lives forever

bool HoldsBlank(const char *text) {
    for (; *text; ++text) {
        if (*text == ' ' || *text == '\t') return true;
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
    if (HoldsBlank(argv[0])) {
        line += '"';
        line += argv[0];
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
