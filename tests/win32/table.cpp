// The runner: `win32_tables [GROUP...]` runs the named groups (all without
// one) and exits 0 when every check held; `win32_tables --peer` is the second
// process that some cases drive.
#include "table.h"

#include <cstdio>
#include <cstring>

namespace Nerix::Test {

// A failure in a case that carries a wineFault is printed with that reason under Wine but leaves
// failures_ alone; checks_ counts it either way. The plain condition is returned even then, so a
// caller can still skip steps that depend on it.
bool Report::Check(bool condition, const std::string &what) {
    ++checks_;
    if (!condition && wineFault_ != nullptr && UnderWine()) {
        std::printf("wine differs %s: %s: %s (%s)\n", group_.c_str(), case_.c_str(), what.c_str(), wineFault_);
        // Flushed at once, so that the line is not lost in the buffer when a later check crashes
        // or hangs the process.
        std::fflush(stdout);
    } else if (!condition) {
        ++failures_;
        std::printf("FAILED %s: %s: %s\n", group_.c_str(), case_.c_str(), what.c_str());
        std::fflush(stdout);
    }
    return condition;
}

bool Report::Equal(long long got, long long wanted, const std::string &what) {
    return Check(got == wanted, what + ": got " + std::to_string(got) + ", wanted " + std::to_string(wanted));
}

std::string Printable(const std::string &text) {
    // The backslash is escaped as well, so that an escape cannot be confused with the same
    // characters in the text: a tab prints as \x09, while a literal \x09 prints as \x5cx09.
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    // The bytes must be unsigned: a negative char would give a negative index into hex below.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        }
    }
    return shown;
}

bool Report::EqualText(const std::string &got, const std::string &wanted, const std::string &what) {
    return Check(got == wanted, what + ": got \"" + Printable(got) + "\", wanted \"" + Printable(wanted) + "\"");
}

std::string UniqueName(const std::string &what) {
    static int counter = 0;
    // The process id keeps processes that run at the same time apart, the counter keeps the calls
    // within one process apart.
    return "nxt" + std::to_string(GetCurrentProcessId()) + "-" + what + "-" + std::to_string(++counter);
}

void Pause(DWORD milliseconds) {
    // Nothing else holds this event and nothing sets it, so the wait ends by its timeout.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, milliseconds);
    CloseHandle(never);
}

}  // namespace Nerix::Test

namespace {

struct Group {
    const char *name;
    Nerix::Test::GroupFunction run;
};

const Group Groups[] = {
    {"events", Nerix::Test::EventTables},       {"mappings", Nerix::Test::MappingTables},
    {"handles", Nerix::Test::HandleTables},     {"bad-input", Nerix::Test::BadInputTables},
    {"registry", Nerix::Test::RegistryTables},  {"runtime", Nerix::Test::RuntimeTables},
};

bool Wanted(const char *name, int argc, char **argv) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    // This comes before any group runs, because the peer's standard output is the channel on which
    // TablePeer reads answers.
    if (argc == 2 && std::strcmp(argv[1], "--peer") == 0) return Nerix::Test::RunPeer();
    int failures = 0, ran = 0;
    for (const Group &group : Groups) {
        if (!Wanted(group.name, argc, argv)) continue;
        ++ran;
        Nerix::Test::Report report(group.name);
        group.run(report);
        std::printf("%s: %d checks, %d failed\n", group.name, report.Checks(), report.Failures());
        std::fflush(stdout);
        failures += report.Failures();
    }
    // A mistyped group name gets its own exit code, 2, instead of passing as a run without
    // failures.
    if (ran == 0) {
        std::printf("no such group\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
