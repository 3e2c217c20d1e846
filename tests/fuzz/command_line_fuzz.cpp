// Fuzz target: the command line and the argument string.
//
// Linux: the command line is rebuilt from an argument vector (the input, split
// at NUL bytes, as the kernel hands argv over); the argument string derived
// from it by the C runtime's rule must be exactly the arguments, and the
// program name found in it must be argv[0].
// Both platforms: for any command line (the input up to its first NUL), the
// argument string begins where the program name ends, past the bytes the rule
// skips, and the executable's name found by its ".exe" is the last place a
// ".exe" or ".exe\"" ends, as a plain search finds it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argument_string.h"
#include "process_command_line.h"
#include "executable_name.h"
#include "fuzz_check.h"

namespace Nerix::Test {
namespace {

// The line with its unprintable bytes spelt out, for the failure message.
std::string Escaped(const std::string &line) {
    std::string out;
    char hex[8];
    for (unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return "[" + out + "]";
}

void Check(bool condition, const char *what, const std::string &line) { FuzzCheck(condition, what, Escaped(line)); }

bool SkippedByRule(unsigned char c) { return c >= 0x01 && c <= 0x20; }

std::string WithoutLeadingSkipped(const std::string &text) {
    size_t at = 0;
    while (at < text.size() && SkippedByRule(static_cast<unsigned char>(text[at]))) ++at;
    return text.substr(at);
}

void CheckRebuiltLine(const uint8_t *data, size_t size) {
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            arguments.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
            start = i + 1;
        }
    }
    std::vector<const char *> argv;
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    std::string line = Nerix::Posix::BuildCommandLine(static_cast<int>(argv.size()), argv.data());

    std::string joined;
    for (size_t i = 1; i < arguments.size(); ++i) joined += (i > 1 ? " " : "") + arguments[i];
    std::string argumentString = Nerix::ArgumentStringOf(line.c_str());
    Check(argumentString == WithoutLeadingSkipped(joined), "the argument string is the arguments", line);

    // The name as the line spells it: argv[0], in quotes when it needs them.
    size_t nameEnd = ExeNameEndByProgramName(line.c_str());
    std::string name = line.substr(0, nameEnd);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    // A quote has no spelling inside a quoted name and is left out there.
    const std::string &program = arguments[0];
    std::string unquoted;
    for (char c : program)
        if (c != '"') unquoted += c;
    Check(name == program || name == unquoted, "the program name is argv[0]", line);
}

size_t ReferenceExeNameEnd(const std::string &line) {
    std::string lower = line;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t best = 0;
    for (size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
        size_t end = at + 4;
        if (end < lower.size() && lower[end] == '"') ++end;
        if (end >= 5 && end > best) best = end;
    }
    return best;
}

void CheckAnyLine(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const char *argumentString = Nerix::ArgumentStringOf(line.c_str());
    Check(argumentString >= line.c_str() && argumentString <= line.c_str() + line.size(),
          "the argument string lies inside the line", line);
    size_t argumentsAt = static_cast<size_t>(argumentString - line.c_str());
    Check(argumentsAt == line.size() || !SkippedByRule(static_cast<unsigned char>(line[argumentsAt])),
          "the argument string starts past the skipped bytes", line);

    size_t nameEnd = ExeNameEndByProgramName(line.c_str());
    Check(nameEnd <= argumentsAt, "the program name ends before the arguments", line);
    for (size_t i = nameEnd; i < argumentsAt; ++i)
        Check(SkippedByRule(static_cast<unsigned char>(line[i])), "only skipped bytes between name and arguments",
              line);

    Check(ExeNameEndByExtension(line.c_str()) == ReferenceExeNameEnd(line), "the .exe rule", line);
}

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Nerix::Test::CheckRebuiltLine(data, size);
    Nerix::Test::CheckAnyLine(data, size);
    return 0;
}
