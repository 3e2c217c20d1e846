// Fuzz target: nerix-reg's command line over a private registry root.
//
// Each input is up to four commands run one after the other: most are built
// from verbs, keys and switches spelt in the ways the tool accepts and in
// some it must refuse, some are raw argument vectors. A command that reports
// success must have done what it says: an added value reads back through the
// registry calls with the type and data asked for, a deleted value or key is
// gone. Nothing may appear outside the root.
#include <windows.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nerix_reg.h"
#include "registry_rules.h"
#include "registry_sandbox.h"


namespace Nerix::Test {
namespace {

constexpr int ExitSuccess = 0;

bool SameText(const std::string &a, const char *b) {
    std::string folded = a;
    for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string other = b;
    for (char &c : other) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded == other;
}

// What one built command asks for, as far as its checks need to know.
struct Command {
    std::vector<std::string> arguments;
    std::string verb;
    std::string root;
    std::string subkey;  // below the root, trailing backslashes dropped
    int valueSwitches = 0, typeSwitches = 0, dataSwitches = 0, forceSwitches = 0;
    std::string valueName, type = "REG_SZ", data;
};

// The tool writes its answers and complaints on stdout and stderr; the fuzzer
// needs neither. Only the C streams are swapped, so that a sanitizer report,
// which goes to the descriptor itself, still shows.
class QuietStreams {
public:
    QuietStreams() {
        static FILE *sink = std::fopen("/dev/null", "w");
        savedOut_ = stdout;
        savedErr_ = stderr;
        stdout = sink;
        stderr = sink;
    }
    ~QuietStreams() {
        std::fflush(stdout);
        stdout = savedOut_;
        stderr = savedErr_;
    }

private:
    FILE *savedOut_;
    FILE *savedErr_;
};

int Run(const std::vector<std::string> &arguments) {
    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    std::string program = "nerix-reg";
    argv.push_back(program.data());
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    QuietStreams quiet;
    return Nerix::Reg::RunNerixReg(static_cast<int>(argv.size() - 1), argv.data());
}

class CommandBuilder {
public:
    explicit CommandBuilder(FuzzedDataProvider &input) : input_(input) {}

    Command Build() {
        Command command;
        static const char *const verbs[] = {"add", "add", "add", "query", "delete", "ADD", "Query", "remove", "/?"};
        command.verb = Pick(verbs);
        static const char *const roots[] = {"HKLM", "HKEY_LOCAL_MACHINE", "hklm", "HKCU", "", "HKLM/"};
        command.root = Pick(roots);
        std::string path = Path();
        std::string key = command.root;
        if (!path.empty() || input_.ConsumeBool()) key += "\\" + path;
        command.subkey = path;
        while (!command.subkey.empty() && command.subkey.back() == '\\') command.subkey.pop_back();
        command.arguments = {command.verb, key};

        int switches = input_.ConsumeIntegralInRange<int>(0, 5);
        for (int i = 0; i < switches; ++i) AddSwitch(command);
        return command;
    }

private:
    template <size_t N> const char *Pick(const char *const (&list)[N]) {
        return list[input_.ConsumeIntegralInRange<size_t>(0, N - 1)];
    }

    std::string Text(size_t limit) {
        std::string text = input_.ConsumeRandomLengthString(limit);
        return std::string(text.c_str());  // an argument ends at its NUL
    }

    std::string Path() {
        static const char *const common[] = {"Software", "Software\\Velmora\\Nerix", "software\\VELMORA", "..",
                                             "Software\\..\\..", "a/b", ".lock", "=v", "%41"};
        std::string path = input_.ConsumeBool() ? Pick(common) : Text(60);
        // An exhausted input reads as zeros: the count, not the input, ends the loop.
        for (int more = input_.ConsumeIntegralInRange<int>(0, 3); more > 0; --more) path += "\\" + Text(20);
        return path;
    }

    std::string SwitchName(const char *name) {
        std::string text(1, input_.ConsumeIntegralInRange<int>(0, 3) == 0 ? '-' : '/');
        text += name;
        if (input_.ConsumeIntegralInRange<int>(0, 3) == 0)
            for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    void AddSwitch(Command &command) {
        switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            command.arguments.push_back(SwitchName("v"));
            command.valueName = input_.ConsumeBool() ? "arg.1" : Text(40);
            command.arguments.push_back(command.valueName);
            ++command.valueSwitches;
            break;
        case 1:
            command.arguments.push_back(SwitchName("ve"));
            command.valueName.clear();
            ++command.valueSwitches;
            break;
        case 2: {
            static const char *const types[] = {"REG_SZ", "REG_DWORD", "reg_dword", "REG_BINARY", "REG_SZ "};
            command.type = input_.ConsumeBool() ? Pick(types) : Text(12);
            command.arguments.push_back(SwitchName("t"));
            command.arguments.push_back(command.type);
            ++command.typeSwitches;
            break;
        }
        case 3: {
            static const char *const numbers[] = {"0", "1", "4294967295", "4294967296", "0x", "0xFFFFFFFF", "0x1g",
                                                  "-1", "007", "0X10", "18446744073709551617"};
            command.data = input_.ConsumeBool() ? Pick(numbers) : Text(80);
            command.arguments.push_back(SwitchName("d"));
            command.arguments.push_back(command.data);
            ++command.dataSwitches;
            break;
        }
        case 4:
            command.arguments.push_back(SwitchName("f"));
            ++command.forceSwitches;
            break;
        default:
            // Never a switch, so the counts above stay true; raw rounds try the rest.
            command.arguments.push_back("x" + Text(10));
            break;
        }
    }

    FuzzedDataProvider &input_;
};

// The number a REG_DWORD's /d must hold: empty, decimal digits, or "0x" and
// hexadecimal digits, at most 0xFFFFFFFF.
bool ExpectedNumber(const std::string &text, DWORD &number) {
    if (text.empty()) {
        number = 0;
        return true;
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        int digit = std::isdigit(c) ? c - '0' : hex && std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFull) return false;
    }
    number = static_cast<DWORD>(value);
    return true;
}

bool ReadValue(const std::string &subkey, const std::string &name, DWORD &type, std::vector<BYTE> &data) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, subkey.empty() ? nullptr : subkey.c_str(), &key) != ERROR_SUCCESS)
        return false;
    data.assign(70000, 0);
    DWORD size = static_cast<DWORD>(data.size());
    LONG status = RegQueryValueExA(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
    data.resize(size);
    return status == ERROR_SUCCESS;
}

bool KeyExists(const std::string &subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, subkey.c_str(), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool IsHelp(const std::string &argument) {
    return argument == "/?" || argument == "-?" || argument == "--help" || argument == "-h";
}

void CheckOutcome(const Command &command, int exitCode) {
    // Asking for help anywhere only prints the usage.
    for (const std::string &argument : command.arguments)
        if (IsHelp(argument)) return;
    bool machineRoot = SameText(command.root, "HKLM") || SameText(command.root, "HKEY_LOCAL_MACHINE");
    bool single = command.valueSwitches <= 1 && command.typeSwitches <= 1 && command.dataSwitches <= 1 &&
                  command.forceSwitches <= 1;
    if (exitCode != ExitSuccess) return;
    FuzzCheck(command.verb != "remove", "an unknown verb fails");
    FuzzCheck(machineRoot, "only the local machine's root is accepted", command.root);
    FuzzCheck(single, "a repeated switch is a syntax error");

    if (SameText(command.verb, "add") && command.valueSwitches == 1) {
        DWORD type = 0;
        std::vector<BYTE> data;
        FuzzCheck(ReadValue(command.subkey, command.valueName, type, data), "an added value reads back",
                  command.subkey + " / " + command.valueName);
        if (SameText(command.type, "REG_DWORD")) {
            DWORD number = 0;
            FuzzCheck(ExpectedNumber(command.data, number), "only a number is stored as REG_DWORD", command.data);
            std::vector<BYTE> expected = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                                          static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
            FuzzCheck(type == REG_DWORD && data == expected, "the REG_DWORD reads back", command.data);
        } else {
            FuzzCheck(SameText(command.type, "REG_SZ"), "only REG_SZ and REG_DWORD are added", command.type);
            std::vector<BYTE> expected(command.data.begin(), command.data.end());
            expected.push_back(0);
            FuzzCheck(type == REG_SZ && data == expected, "the string reads back with its terminator", command.data);
        }
    } else if (SameText(command.verb, "add")) {
        FuzzCheck(command.typeSwitches == 0 && command.dataSwitches == 0, "/t and /d need /v");
        FuzzCheck(command.subkey.empty() || KeyExists(command.subkey), "an added key exists", command.subkey);
    } else if (SameText(command.verb, "delete")) {
        FuzzCheck(command.forceSwitches == 1, "nothing is deleted without /f");
        if (command.valueSwitches == 1) {
            DWORD type = 0;
            std::vector<BYTE> data;
            FuzzCheck(!ReadValue(command.subkey, command.valueName, type, data), "a deleted value is gone",
                      command.valueName);
        } else {
            // Except Software under the root, which opening makes again, as Windows always has it.
            bool software = Folded(command.subkey) == "software";
            FuzzCheck(!command.subkey.empty() && (software || !KeyExists(command.subkey)), "a deleted key is gone",
                      command.subkey);
        }
    } else {
        FuzzCheck(SameText(command.verb, "query"), "only the known verbs succeed",
                  command.verb);
    }
}

// An argument vector straight from the input, at newlines.
std::vector<std::string> RawArguments(FuzzedDataProvider &input) {
    std::string text = input.ConsumeRandomLengthString(400);
    std::vector<std::string> arguments;
    size_t start = 0;
    while (arguments.size() < 12) {
        size_t end = text.find('\n', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        arguments.push_back(std::string(piece.c_str()));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace Nerix::Test;
    TheRegistrySandbox().Clear();
    FuzzedDataProvider input(data, size);
    for (int round = 0; round < 4 && input.remaining_bytes() > 0; ++round) {
        if (input.ConsumeIntegralInRange<int>(0, 4) == 0) {
            Run(RawArguments(input));
        } else {
            Command command = CommandBuilder(input).Build();
            CheckOutcome(command, Run(command.arguments));
        }
        TheRegistrySandbox().CheckContained();
    }
    return 0;
}
