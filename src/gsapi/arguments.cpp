#include "arguments.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bounded_text.h"
#include "mapping_trace.h"
#include "resource_folder.h"
#include "settings.h"

namespace Nerix {

namespace {

constexpr const char *CurrentDirectory = ".";

void FormIncludeArguments(const char *directory, GsArguments &arguments) {
    const char separator[2] = {HostPathRules.separator, '\0'};
    char *include = arguments.includeArgument;
    int includeSize = static_cast<int>(sizeof(arguments.includeArgument));
    CopyText(include, includeSize, "-I");
    AppendText(include, includeSize, directory);
    AppendText(include, includeSize, separator);
    AppendText(include, includeSize, "gs");
    char *fonts = arguments.fontIncludeArgument;
    int fontsSize = static_cast<int>(sizeof(arguments.fontIncludeArgument));
    CopyText(fonts, fontsSize, include);
    AppendText(fonts, fontsSize, separator);
    AppendText(fonts, fontsSize, "fonts");
    // A folder others could fill is left out, and its fonts folder with it.
    const char *skipped = nullptr;
    if (!ResourceFolderTrusted(include + 2)) skipped = include + 2;
    else if (!ResourceFolderTrusted(fonts + 2)) skipped = fonts + 2;
    if (skipped != nullptr) {
        TraceLine("gsapi: resource folder %s left out: others may change what it holds\n", skipped);
        if (skipped == include + 2) include[0] = '\0';
        fonts[0] = '\0';
    }
}

void ReadSettingArguments(bool pdf13, GsArguments &arguments) {
    for (int index = 0; index < ArgumentSettingCount; ++index) {
        char *value = arguments.settingArguments[index];
        ReadSettingString(ArgumentSettings[index], value, SettingBufferSize, ArgumentSettingDefault(index, pdf13));
        value[SettingBufferSize - 1] = '\0';
        if (TurnsOffFileProtection(value)) {
            value[0] = '\0';
            // Silently dropped, a setting an administrator made would seem to
            // work; the trace says what became of it.
            TraceLine("gsapi: setting %s ignored: it would turn off file protection\n", ArgumentSettings[index]);
        }
    }
}

void FormVector(GsArguments &arguments) {
    char **vector = arguments.vector;
    int count = 0;
    vector[count++] = const_cast<char *>("gs");
    if (arguments.includeArgument[0] != '\0') vector[count++] = arguments.includeArgument;
    if (arguments.fontIncludeArgument[0] != '\0') vector[count++] = arguments.fontIncludeArgument;
    vector[count++] = const_cast<char *>("-dNOPROMPT");
    vector[count++] = const_cast<char *>("-dNOPAUSE");
    int settingsPassed = 0;
    for (char *value : arguments.settingArguments) {
        if (value[0] == '\0') continue;
        vector[count++] = value;
        ++settingsPassed;
    }
    vector[count] = const_cast<char *>("-sPAPERSIZE=a4");
    vector[count + 1] = nullptr;
    if (settingsPassed == 0) ++count;
    arguments.count = count;
}

}  // namespace

void BuildArguments(bool pdf13, GsArguments &arguments) {
    char recordedPath[SettingBufferSize];
    ReadSettingString(ExePathSetting, recordedPath, SettingBufferSize, CurrentDirectory);
    recordedPath[SettingBufferSize - 1] = '\0';
    char directory[SettingBufferSize];
    ResourceDirectory(recordedPath, directory, SettingBufferSize, HostPathRules);
    // A folder relative to the working folder (nothing recorded, or a bare or
    // relative name recorded) would let whoever may write there hand the
    // interpreter its initialisation: the running executable's folder stands in.
    if (!IsAbsoluteFolder(directory, HostPathRules)) {
        char executable[SettingBufferSize];
        DWORD length = GetModuleFileNameA(nullptr, executable, SettingBufferSize);
        if (length > 0 && length < static_cast<DWORD>(SettingBufferSize))
            ResourceDirectory(executable, directory, SettingBufferSize, HostPathRules);
    }

    FormIncludeArguments(directory, arguments);
    ReadSettingArguments(pdf13, arguments);
    FormVector(arguments);
}

void ResourceDirectory(const char *recordedPath, char *directory, int capacity, PathRules rules) {
    const char *value = recordedPath;
    if (value[0] == '"') ++value;
    // Only the platform's own separator counts for the cut.
    const char *cut = strrchr(value, rules.separator);
    if (cut == nullptr) {
        CopyText(directory, capacity, CurrentDirectory);
        return;
    }
    int length = static_cast<int>(cut - value);
    if (length > capacity - 1) length = capacity - 1;
    memcpy(directory, value, static_cast<size_t>(length));
    directory[length] = '\0';
    if (rules.unifySlashes) {
        for (char *c = directory; *c != '\0'; ++c)
            if (*c == '/') *c = rules.separator;
    }
}

bool IsAbsoluteFolder(const char *directory, PathRules rules) {
    const char separator = rules.separator;
    // The empty folder stands before the root's separator. On Windows a
    // single separator begins at the current drive's root, two at a network
    // share: neither depends on the working folder.
    if (directory[0] == '\0' || directory[0] == separator) return true;
    if (separator != '\\') return false;
    bool drive = (directory[0] >= 'A' && directory[0] <= 'Z') || (directory[0] >= 'a' && directory[0] <= 'z');
    return drive && directory[1] == ':' && (directory[2] == separator || directory[2] == '\0');
}

bool TurnsOffFileProtection(const char *argument) {
    // Argument files could carry any switch, so they are refused as well.
    if (argument[0] == '@') return true;
    if (strncmp(argument, "--permit-", 9) == 0) return true;
    if (argument[0] != '-') return false;
    char kind = argument[1];
    if (kind != 'd' && kind != 'D' && kind != 's' && kind != 'S') return false;
    const char *name = argument + 2;
    size_t nameLength = strcspn(name, "=#");
    auto is = [&](const char *switchName) {
        return nameLength == strlen(switchName) && strncmp(name, switchName, nameLength) == 0;
    };
    if (is("NOSAFER") || is("DELAYSAFER")) return true;
    // SAFER with a value other than true defines it false.
    if (is("SAFER") && name[nameLength] != '\0') return strcmp(name + nameLength + 1, "true") != 0;
    return false;
}

}  // namespace Nerix
