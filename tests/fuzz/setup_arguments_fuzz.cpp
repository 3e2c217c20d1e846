// Fuzz target: what setup mode makes of its command line and argument string
// in the settings store, over a private registry root.
//
// RegisterExePath chooses the key from the argument string ("-setup=NAME"
// names a sibling of the product key) and records the executable's path: the
// command line's program name when it is absolute, else the file that runs.
// Afterwards the tree holds nothing but the keys on the way to the chosen key
// and, when there is a path that fits, "ExePath" there, exactly that path. The settings readers then read it back inside any
// buffer, and a flag written is read as written.
#include <windows.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "registry_rules.h"
#include "registry_sandbox.h"
#include "settings.h"

namespace Nerix::Test {
namespace {

constexpr size_t PathBufferSize = 300;
const char *const ProductKeyName = "Nerix";

std::string Choice(FuzzedDataProvider &input, const char *const *list, size_t count) {
    return list[input.ConsumeIntegralInRange<size_t>(0, count - 1)];
}

std::string CommandLine(FuzzedDataProvider &input) {
    static const char *const starts[] = {"\"C:\\Program Files\\Nerix\\nerix.exe\"", "/usr/bin/nerix", "\"/opt/a b/nerix\"",
                                         "nerix.EXE", "\"unclosed", "", " lead"};
    std::string line;
    if (input.ConsumeBool()) line = Choice(input, starts, std::size(starts));
    std::string rest = input.ConsumeRandomLengthString(400);
    line += rest.c_str();
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) line += std::string(input.ConsumeIntegralInRange<size_t>(280, 320), 'p');
    return line;
}

std::string ArgumentString(FuzzedDataProvider &input) {
    static const char *const starts[] = {"-setup", "-setup=", "-setup=Other", "-SETUP=x", "-setup=a\\b", "x -setup",
                                         "-setup=\\", "-setup=Nerix", "-setup=..", ""};
    std::string text = Choice(input, starts, std::size(starts));
    std::string rest = input.ConsumeRandomLengthString(120);
    return text + rest.c_str();
}

// The program name's end by the Linux rule: a quoted name up to its closing
// quote, else up to the first blank or control byte.
size_t ExpectedNameEnd(const std::string &line) {
    if (!line.empty() && line[0] == '"') {
        size_t quote = line.find('"', 1);
        return quote == std::string::npos ? line.size() : quote + 1;
    }
    size_t n = 0;
    while (n < line.size() && static_cast<unsigned char>(line[n]) > ' ') ++n;
    return n;
}

// What "ExePath" must hold: an absolute program name as the command line
// spells it; a relative or bare one is replaced by the file that runs, in
// quotes when it holds a blank. Empty when there is nothing to record.
std::string ExpectedRecordedPath(const std::string &line) {
    size_t end = ExpectedNameEnd(line);
    if (end == 0) return std::string();
    size_t nameAt = line[0] == '"' ? 1 : 0;
    if (nameAt < line.size() && line[nameAt] == '/') return line.substr(0, end);
    char running[4096];
    ssize_t length = readlink("/proc/self/exe", running, sizeof running - 1);
    if (length <= 0) FuzzFailure("the running executable's path");
    std::string path(running, static_cast<size_t>(length));
    return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

struct Found {
    std::vector<std::string> keys;  // every key's path, components folded
    std::vector<std::string> values;
};

void ListTree(HKEY key, const std::string &path, Found &found) {
    char name[300];
    for (DWORD index = 0; RegEnumKeyA(key, index, name, sizeof name) == ERROR_SUCCESS; ++index) {
        std::string child = path.empty() ? Folded(name) : path + "\\" + Folded(name);
        found.keys.push_back(child);
        HKEY subkey = nullptr;
        FuzzCheck(RegOpenKeyA(key, name, &subkey) == ERROR_SUCCESS, "a listed key opens", child);
        ListTree(subkey, child, found);
        RegCloseKey(subkey);
    }
    for (DWORD index = 0;; ++index) {
        DWORD size = sizeof name;
        if (RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        found.values.push_back(path + "/" + name);
    }
}

// Reads through the settings store, which reaches the product key only.
void CheckReaders(FuzzedDataProvider &input, const std::string &path, bool stored) {
    int capacity = input.ConsumeIntegralInRange<int>(1, 320);
    std::string fallback = input.ConsumeRandomLengthString(320);
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(capacity)]);
    bool read = ReadSettingString("ExePath", buffer.get(), capacity, fallback.c_str());
    size_t length = strnlen(buffer.get(), static_cast<size_t>(capacity));
    FuzzCheck(length < static_cast<size_t>(capacity), "the buffer always holds a string");
    if (stored && path.size() + 1 <= static_cast<size_t>(capacity)) {
        FuzzCheck(read && path == buffer.get(), "the recorded path reads back");
    } else {
        std::string expected = std::string(fallback.c_str()).substr(0, static_cast<size_t>(capacity) - 1);
        FuzzCheck(!read && expected == buffer.get(), "the default stands in", expected);
    }

    bool flag = input.ConsumeBool();
    WriteSettingFlag("EnableLogging", flag);
    FuzzCheck(ReadSettingFlag("EnableLogging") == flag, "a flag reads as written");
}

void CheckRegistration(FuzzedDataProvider &input) {
    std::string commandLine = CommandLine(input);
    std::string argumentString = ArgumentString(input);
    bool named = argumentString.compare(0, 7, "-setup=") == 0 && argumentString.size() > 7;
    std::string keyName = named ? argumentString.substr(7) : ProductKeyName;
    std::vector<std::string> components;
    bool keyValid = SplitPath(keyName, components) && !components.empty();
    for (const std::string &component : components) keyValid = keyValid && KeyNameAllowed(component);
    std::string keyPath = "software\\velmora";
    for (const std::string &component : components) keyPath += "\\" + Folded(component);
    bool productKey = keyValid && keyPath == "software\\velmora\\nerix";

    std::string expected = ExpectedRecordedPath(commandLine);
    bool result = RegisterExePath(commandLine.c_str(), argumentString.c_str());
    bool fits = expected.size() < PathBufferSize;
    FuzzCheck(result == (keyValid && fits), "registration succeeds exactly when the key and the path are fine",
              keyName);

    Found found;
    ListTree(HKEY_LOCAL_MACHINE, "", found);
    for (const std::string &key : found.keys)
        FuzzCheck(keyPath.compare(0, key.size(), key) == 0 &&
                      (key.size() == keyPath.size() || keyPath[key.size()] == '\\'),
                  "only the keys on the way to the chosen key", key);
    bool stored = result && !expected.empty();
    FuzzCheck(found.values.size() == (stored ? 1u : 0u), "at most the one value");
    if (!stored) {
        if (productKey) CheckReaders(input, "", false);
        return;
    }
    FuzzCheck(found.values[0] == keyPath + "/ExePath", "the path lands under the chosen key", found.values[0]);

    HKEY key = nullptr;
    FuzzCheck(RegOpenKeyA(HKEY_LOCAL_MACHINE, ("Software\\Velmora\\" + keyName).c_str(), &key) == ERROR_SUCCESS,
              "the chosen key opens", keyName);
    char data[PathBufferSize + 1];
    DWORD size = sizeof data, type = 0;
    FuzzCheck(RegQueryValueExA(key, "ExePath", nullptr, &type, reinterpret_cast<BYTE *>(data), &size) ==
                  ERROR_SUCCESS,
              "ExePath reads");
    RegCloseKey(key);
    FuzzCheck(type == REG_SZ && size == expected.size() + 1 && data[expected.size()] == '\0' && expected == data,
              "ExePath is the absolute program name, or the running file for any other", expected);
    if (productKey) CheckReaders(input, expected, true);
}

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace Nerix::Test;
    TheRegistrySandbox().Clear();
    FuzzedDataProvider input(data, size);
    CheckRegistration(input);
    TheRegistrySandbox().CheckContained();
    return 0;
}
