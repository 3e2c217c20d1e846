#include <windows.h>

#include "argument_string.h"
#include "process_command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace Nerix::Test {
namespace {

struct ArgumentCase {
    const char *commandLine;
    const char *argumentString;
};

TEST(ArgumentString, FollowsTheRuntimeRules) {
    const ArgumentCase cases[] = {
        {"nerix protocol=SHMEM.0 shmem=region", "protocol=SHMEM.0 shmem=region"},
        {"\"C:\\Program Files\\nerix.exe\" -setup", "-setup"},
        // A quoted program name followed directly by an argument.
        {"\"C:\\Tools\\nerix.exe\"protocol=SHMEM.0 shmem=r", "protocol=SHMEM.0 shmem=r"},
        {"nerix \t  \t protocol=SHMEM.0 shmem=r", "protocol=SHMEM.0 shmem=r"},
        {"nerix", ""},
        {"nerix   ", ""},
        {"", ""},
        {"\"unterminated name", ""},
        {"\"\" rest", "rest"},
        // Inner and trailing blanks of the region name survive.
        {"nerix protocol=SHMEM.0 shmem=a  b ", "protocol=SHMEM.0 shmem=a  b "},
        // Control characters end an unquoted name and are skipped after it.
        {"nerix\x01\x02x", "x"},
        // Bytes above 0x7f belong to an unquoted name.
        {"n\xe9rix arg", "arg"},
    };
    for (const ArgumentCase &c : cases) {
        EXPECT_STREQ(c.argumentString, Nerix::ArgumentStringOf(c.commandLine)) << "[" << c.commandLine << "]";
    }
}

TEST(CommandLine, RebuildsFromTheArgumentVector) {
    const char *plain[] = {"/usr/bin/nerix", "protocol=SHMEM.0", "shmem=r"};
    EXPECT_EQ("/usr/bin/nerix protocol=SHMEM.0 shmem=r", Nerix::Posix::BuildCommandLine(3, plain));
    const char *blank[] = {"/opt/my tools/nerix", "protocol=SHMEM.0 shmem=a  b "};
    EXPECT_EQ("\"/opt/my tools/nerix\" protocol=SHMEM.0 shmem=a  b ", Nerix::Posix::BuildCommandLine(2, blank));
    const char *alone[] = {"nerix"};
    EXPECT_EQ("nerix", Nerix::Posix::BuildCommandLine(1, alone));
    EXPECT_EQ("", Nerix::Posix::BuildCommandLine(0, nullptr));
}

// A program name is whatever the starting process chose; none of it may turn
// into arguments, or a name alone could select server mode.
TEST(CommandLine, ProgramNameNeverReachesTheArgumentString) {
    struct NameCase {
        const char *programName;
        const char *spelt;
    };
    const NameCase cases[] = {
        {"nerix\nprotocol=SHMEM.0 shmem=r", "\"nerix\nprotocol=SHMEM.0 shmem=r\""},
        {"\x01nerix", "\"\x01nerix\""},
        {"\"nerix", "\"nerix\""},
        {"/opt/a\" b/nerix", "\"/opt/a b/nerix\""},
        {"a\"b", "a\"b"},
    };
    for (const NameCase &c : cases) {
        const char *argv[] = {c.programName, "-setup"};
        std::string line = Nerix::Posix::BuildCommandLine(2, argv);
        EXPECT_EQ(std::string(c.spelt) + " -setup", line);
        EXPECT_STREQ("-setup", Nerix::ArgumentStringOf(line.c_str())) << "[" << line << "]";
        const char *alone[] = {c.programName};
        line = Nerix::Posix::BuildCommandLine(1, alone);
        EXPECT_STREQ("", Nerix::ArgumentStringOf(line.c_str())) << "[" << line << "]";
    }
}

std::string RunProbe(const std::string &arguments, int *exitCode) {
    std::string command = std::string("'") + NERIX_ENTRY_PROBE + "' " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(Entry, WinMainGetsTheArgumentStringAndItsResultIsTheExitCode) {
    int exitCode = 0;
    std::string output = RunProbe("'protocol=SHMEM.0 shmem=a  b '", &exitCode);
    EXPECT_EQ(7, exitCode);
    EXPECT_EQ(std::string("[") + NERIX_ENTRY_PROBE + " protocol=SHMEM.0 shmem=a  b ]\n[protocol=SHMEM.0 shmem=a  b ]\n1\n",
              output);
    output = RunProbe("", &exitCode);
    EXPECT_EQ(std::string("[") + NERIX_ENTRY_PROBE + "]\n[]\n1\n", output);
}

// How the name is cut short, the C runtime's counted printing and case-blind
// comparisons, the tick count and Beep are in the Win32 case tables
// (tests/win32, group runtime); these are the Linux build's own answers.
TEST(ModuleFileName, IsTheExecutablesUnixPath) {
    char full[4096];
    DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), full, sizeof full);
    ASSERT_GT(length, 0u);
    EXPECT_EQ('/', full[0]);
}

TEST(ProcessId, IsTheKernelsPid) { EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId()); }

}  // namespace
}  // namespace Nerix::Test
