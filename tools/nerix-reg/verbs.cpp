// nerix-reg's verbs: query, add, delete, export and import, the verbs of Windows'
// reg.exe, over the registry of the Linux build, so that an administrator can
// read what setup stored, set the interpreter's extra arguments, and copy
// settings between machines, Windows ones included, as .reg files.
//
// Where reg.exe would ask before overwriting or deleting, this tool never
// asks: it refuses unless /f (for export, /y) is given, so that a script
// without it can never wait on a prompt nor change more than it says.
//
// import reads the whole file first and changes nothing when any line of it
// is wrong; only then does it write, key by key in the file's order, into a
// copy of the store that takes the store's place when all of it is in.
#include <windows.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nerix_reg.h"
#include "reg_file.h"
#include "registry_walk.h"
#include "store_copy.h"

using Nerix::Reg::DeleteTree;
using Nerix::Reg::ListSubkeyNames;
using Nerix::Reg::ListValueNames;
using Nerix::Reg::NameCapacity;
using Nerix::Reg::ReadValues;
using Nerix::Reg::RegFileKey;
using Nerix::Reg::RegFileProblem;
using Nerix::Reg::RegFileValue;
using Nerix::Reg::RegFileWriter;
using Nerix::Reg::VisitTree;

namespace {

// RunNerixReg writes this to standard output when help is asked for; a syntax error only points to
// it. The forms must stay in step with ParseSwitches and the checks in each verb. Switches are
// also taken with a dash and in either letter case (-V for /v), which the text leaves out.
const char *const UsageText =
    "Usage:\n"
    "  nerix-reg query KEY [/v NAME | /ve] [/s]\n"
    "  nerix-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD] [/d DATA] [/f]\n"
    "  nerix-reg delete KEY [/v NAME | /ve] [/f]\n"
    "  nerix-reg export KEY FILE [/y]\n"
    "  nerix-reg import FILE\n"
    "\n"
    "  KEY   HKLM\\Software\\Velmora\\Nerix or HKEY_LOCAL_MACHINE\\Software\\...\n"
    "        Keys are separated by backslashes (quote them for the shell). As\n"
    "        with reg.exe, a forward slash separates nothing: HKLM/Software is\n"
    "        refused, and in HKLM\\Software\\a/b it is part of the key name \"a/b\".\n"
    "  /v    the value NAME; /ve the key's default (unnamed) value\n"
    "  /s    query the key and every key below it; with /v or /ve, only the\n"
    "        keys that hold that value\n"
    "  /t    the type of the value to add (REG_SZ when not given)\n"
    "  /d    the data to add: text for REG_SZ, a decimal or 0x-hexadecimal\n"
    "        number for REG_DWORD (empty or 0 when not given)\n"
    "  /f    overwrite an existing value, or delete, without asking\n"
    "  /y    let export replace an existing FILE\n"
    "\n"
    "export writes KEY with everything below it as a .reg file the way reg.exe\n"
    "does (\"Windows Registry Editor Version 5.00\", UTF-16LE with a byte-order\n"
    "mark), which regedit and reg import read on Windows. import reads such a\n"
    "file, or one in plain ASCII or UTF-8, and REGEDIT4 files; only keys under\n"
    "HKEY_LOCAL_MACHINE. A file with any wrong line changes nothing, and the\n"
    "error names the line. Text is UTF-8 here and UTF-16 in the file; bytes\n"
    "stored here that are not UTF-8 are written as the Latin-1 characters.\n"
    "\n"
    "add without /v or /ve only creates the key (and the keys above it).\n"
    "delete without /v or /ve removes the key with all its values and subkeys.\n"
    "This tool never prompts: overwriting an existing value and deleting need /f,\n"
    "and without it the tool changes nothing and fails.\n"
    "The registry lives under NERIX_REGISTRY_ROOT, else /var/lib/nerix/registry.\n"
    "Exit code: 0 on success, 1 on failure; errors go to standard error.\n";

// Serves both to recognise the long spelling of the root in ParseKey and to print it, so a key
// typed as HKLM\Software is shown as HKEY_LOCAL_MACHINE\Software.
const char *const MachineRootName = "HKEY_LOCAL_MACHINE";
const char *const SuccessText = "The operation completed successfully.";

constexpr int ExitSuccess = 0;
// Syntax errors return this too, so a script can tell only success from failure by the code and
// has to read standard error for the reason.
constexpr int ExitFailure = 1;

// Returns the exit code as well as printing, so a verb can end with one return statement. The
// message is passed through %s, so a percent sign in a key or file name is printed as it stands.
int Fail(const std::string &message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return ExitFailure;
}

int SyntaxError() {
    std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"nerix-reg --help\" for usage.\n");
    return ExitFailure;
}

// What reg.exe says for a registry error.
std::string StatusText(LONG status) {
    // Each text ends with its own full stop, because Import appends " Nothing was imported."
    // straight after it. A status without a case here still gets reported, by its number.
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
        return "The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case ERROR_BAD_PATHNAME:
        return "Invalid key name.";
    case ERROR_KEY_DELETED:
        return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_DISK_FULL:
        return "There is not enough space on the disk.";
    default:
        return "The registry operation failed (error " + std::to_string(status) + ").";
    }
}

int FailStatus(LONG status) { return Fail(StatusText(status)); }

// Roots, verbs, switches and type names are compared through this, so hklm, QUERY and reg_sz are
// accepted as typed.
bool SameText(const char *left, const char *right) { return _stricmp(left, right) == 0; }

// One parsed command line.
struct Request {
    std::string verb;
    std::string subkey;   // below HKEY_LOCAL_MACHINE, no trailing backslash
    std::string keyName;  // as printed: the root spelt out, the rest as typed
    // Tells whether /v or /ve was given. An empty valueName cannot tell that, since the empty name
    // is the key's default value.
    bool hasValue = false;
    std::string valueName;
    // Kept apart from type, which has a default, so that query and delete can refuse /t even when
    // it names REG_SZ.
    bool hasType = false;
    std::string type = "REG_SZ";
    bool hasData = false;
    // Stays empty without /d; Add then stores an empty string for REG_SZ, and ParseDword turns it
    // into 0 for REG_DWORD.
    std::string data;
    bool force = false;
    bool recurse = false;  // query /s
};

bool ParseKey(const char *text, Request &request) {
    std::string key = text;
    size_t slash = key.find('\\');
    // Without a backslash, slash is npos and substr takes the whole text. A bare HKLM therefore
    // passes with an empty subkey, while HKLM/Software is compared as one root name and refused.
    std::string root = key.substr(0, slash);
    if (!SameText(root.c_str(), "HKLM") && !SameText(root.c_str(), MachineRootName)) return false;
    request.subkey = slash == std::string::npos ? std::string() : key.substr(slash + 1);
    while (!request.subkey.empty() && request.subkey.back() == '\\') request.subkey.pop_back();
    request.keyName = MachineRootName;
    if (!request.subkey.empty()) request.keyName += "\\" + request.subkey;
    return true;
}

bool IsSwitch(const char *argument, const char *name) {
    // The first character is tested before argument + 1 is read, so an empty argument is not read
    // past its terminator.
    return (argument[0] == '/' || argument[0] == '-') && SameText(argument + 1, name);
}

bool IsHelp(const char *argument) {
    return std::strcmp(argument, "/?") == 0 || std::strcmp(argument, "-?") == 0 ||
           std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

// False on a syntax error; the switches each verb allows are checked by it.
bool ParseSwitches(int argc, char **argv, Request &request) {
    // Starts at 3 because the verb and the key come before. Each branch also tests its own flag,
    // so a repeated switch, /v together with /ve, or a /v, /t or /d with nothing after it falls
    // through to the last else and is a syntax error.
    for (int i = 3; i < argc; ++i) {
        const char *argument = argv[i];
        bool hasNext = i + 1 < argc;
        if (IsSwitch(argument, "v") && hasNext && !request.hasValue) {
            request.hasValue = true;
            // The next argument is taken whatever it looks like: "/v /f" names a value "/f" and
            // does not set force.
            request.valueName = argv[++i];
        } else if (IsSwitch(argument, "ve") && !request.hasValue) {
            request.hasValue = true;
            request.valueName.clear();
        } else if (IsSwitch(argument, "t") && hasNext && !request.hasType) {
            request.hasType = true;
            request.type = argv[++i];
        } else if (IsSwitch(argument, "d") && hasNext && !request.hasData) {
            request.hasData = true;
            request.data = argv[++i];
        } else if (IsSwitch(argument, "f") && !request.force) {
            request.force = true;
        } else if (IsSwitch(argument, "s") && !request.recurse) {
            request.recurse = true;
        } else {
            return false;
        }
    }
    return true;
}

std::string DisplayName(const std::string &name) { return name.empty() ? "(Default)" : name; }

std::string TypeName(DWORD type) {
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: {
        // The longest text is 0x with eight digits and the terminator, 11 characters. A type
        // numbered 8 prints as 0x8.
        char text[16];
        std::snprintf(text, sizeof text, "0x%" PRIx32, type);
        return text;
    }
    }
}

std::string HexBytes(const std::vector<BYTE> &data) {
    std::string out;
    char pair[3];
    for (BYTE byte : data) {
        // Two digits for each byte, so a leading zero is kept and the pairs can be told apart: 0A
        // FF becomes 0AFF, not AFF.
        std::snprintf(pair, sizeof pair, "%02X", byte);
        out += pair;
    }
    return out;
}

std::string DisplayData(DWORD type, const std::vector<BYTE> &data) {
    const char *text = reinterpret_cast<const char *>(data.data());
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // strnlen stops at the first null or at the end of the data, so a string stored without
        // its terminator is not read past its buffer.
        return std::string(text, strnlen(text, data.size()));
    case REG_MULTI_SZ: {
        // reg.exe shows the strings joined by a literal \0.
        std::string out;
        size_t at = 0;
        // Ends at an empty string, the null that closes the list, or at the end of the data if
        // that null is absent. For the bytes a, null, b, c, null, null, the first pass moves at to
        // 2 and the second to 5, where the closing null stops the loop; the result is the two
        // strings with \0 between them.
        while (at < data.size() && data[at] != 0) {
            size_t length = strnlen(text + at, data.size() - at);
            if (!out.empty()) out += "\\0";
            out.append(text + at, length);
            at += length + 1;
        }
        return out;
    }
    case REG_DWORD:
        // Data of any other length is no 32-bit number and is shown as raw bytes instead.
        if (data.size() == 4) {
            // The lowest byte is stored first, so 78 56 34 12 prints as 0x12345678 whatever the
            // machine's byte order. The top byte is made unsigned before the shift, because as an
            // int a byte of 0x80 or more would be shifted into the sign bit.
            uint32_t number = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
            char out[16];
            std::snprintf(out, sizeof out, "0x%" PRIx32, number);
            return out;
        }
        return HexBytes(data);
    case REG_QWORD:
        if (data.size() == 8) {
            uint64_t number = 0;
            // Goes from the last byte to the first, so the first stored byte ends up lowest: 01
            // followed by seven zero bytes gives 0x1.
            for (int i = 7; i >= 0; --i) number = number << 8 | data[static_cast<size_t>(i)];
            char out[24];
            std::snprintf(out, sizeof out, "0x%" PRIx64, number);
            return out;
        }
        return HexBytes(data);
    default:
        return HexBytes(data);
    }
}

std::string ValueLine(const std::string &name, DWORD type, const std::vector<BYTE> &data) {
    return "    " + DisplayName(name) + "    " + TypeName(type) + "    " + DisplayData(type, data) + "\n";
}

// The key the request names; HKEY_LOCAL_MACHINE itself for the bare root.
LONG OpenRequestKey(const Request &request, HKEY &key) {
    return RegOpenKeyA(HKEY_LOCAL_MACHINE, request.subkey.empty() ? nullptr : request.subkey.c_str(), &key);
}

void CloseRequestKey(HKEY key) {
    // The predefined root handle was not opened by this tool and must stay usable. ImportKey
    // depends on the test too, since its key remains the root for a section without a path.
    if (key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
}

// The name as first written, which the registry keeps whatever case it is asked in.
std::string StoredValueName(HKEY key, const std::string &asked) {
    std::vector<char> name(NameCapacity);
    // Goes through the value names by index until one matches without regard to case. When the
    // enumeration ends or fails, the name comes back as it was asked.
    for (DWORD index = 0;; ++index) {
        // Reset on each turn, because RegEnumValueA replaces the size with the length of the name
        // it found; a short name would otherwise leave too little room for the next.
        DWORD nameSize = NameCapacity;
        if (RegEnumValueA(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return asked;
        if (SameText(name.data(), asked.c_str())) return name.data();
    }
}

bool ValueExists(HKEY key, const std::string &name) {
    DWORD size = 0;
    // With no data buffer given, only the size is asked for, so the length of the data cannot make
    // this fail. Any failure, not just a missing value, counts as absent.
    return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

// One key's lines of query output: its name, then its values (all, or the
// one asked for when there is one); false when it has none of those.
LONG QueryKeyLines(HKEY key, const std::string &keyName, const Request &request, std::string &lines, bool &found) {
    lines = "\n" + keyName + "\n";
    // Without /v or /ve a key counts as found even when it holds no values. With one of them,
    // found stays false until ReadValues delivers the value, and QueryTree then leaves the key
    // out.
    found = !request.hasValue;
    std::vector<std::string> names;
    LONG status = ERROR_SUCCESS;
    if (request.hasValue) {
        // An absent value is no error here, since most keys of a tree may lack it; names just
        // stays empty. Query without /s does its own check before calling.
        if (ValueExists(key, request.valueName)) names.push_back(StoredValueName(key, request.valueName));
    } else {
        status = ListValueNames(key, names);
    }
    if (status != ERROR_SUCCESS) return status;
    return ReadValues(key, names, [&](const std::string &name, DWORD type, const std::vector<BYTE> &data) {
        lines += ValueLine(name, type, data);
        found = true;
        return ERROR_SUCCESS;
    });
}

// query /s: every key of the tree with its values, or with /v or /ve the
// keys that hold that value and how many they were.
int QueryTree(HKEY top, const Request &request) {
    // Gathered here and printed only once the walk has succeeded, so a failure part way prints the
    // error and no half listing.
    std::string output;
    int matches = 0;
    auto visit = [&](HKEY key, const std::string &keyName) {
        std::string lines;
        bool found = false;
        LONG status = QueryKeyLines(key, keyName, request, lines, found);
        if (status == ERROR_SUCCESS && found) {
            output += lines;
            ++matches;
        }
        return status;
    };
    LONG status = VisitTree(top, request.keyName, visit);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    output += "\n";
    // Finding nothing is still a success and prints 0 match(es), whereas a query without /s fails
    // when the value is missing.
    if (request.hasValue) output += "End of search: " + std::to_string(matches) + " match(es) found.\n";
    std::fputs(output.c_str(), stdout);
    return ExitSuccess;
}

int Query(const Request &request) {
    // Switches that mean nothing to a verb are refused rather than ignored. /s needs no such test
    // in add and delete, because RunNerixReg refuses it for them.
    if (request.hasType || request.hasData || request.force) return SyntaxError();
    HKEY key = nullptr;
    LONG status = OpenRequestKey(request, key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    if (request.recurse) {
        int result = QueryTree(key, request);
        CloseRequestKey(key);
        return result;
    }
    if (request.hasValue && !ValueExists(key, request.valueName)) {
        CloseRequestKey(key);
        return FailStatus(ERROR_FILE_NOT_FOUND);
    }
    std::string lines;
    bool found = false;
    status = QueryKeyLines(key, request.keyName, request, lines, found);
    std::vector<std::string> subkeys;
    // Only a query for the whole key lists its subkeys; with /v or /ve the list stays empty and
    // the loop below adds nothing.
    if (status == ERROR_SUCCESS && !request.hasValue) status = ListSubkeyNames(key, subkeys);
    CloseRequestKey(key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    lines += "\n";
    for (const std::string &subkey : subkeys) lines += request.keyName + "\\" + subkey + "\n";
    std::fputs(lines.c_str(), stdout);
    return ExitSuccess;
}

bool ParseDword(const std::string &text, DWORD &number) {
    if (text.empty()) {
        number = 0;
        return true;
    }
    // A bare "0x" is too short to count as hexadecimal, and its x then fails the decimal digit
    // test. "0x1F" is read as 31, and "010" as ten, since the base is given outright and a leading
    // zero does not mean octal.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    // strtoull alone would be too lenient: it skips leading blanks, accepts a minus sign and stops
    // quietly at the first wrong character, so "12ab" would become 12.
    for (const char *p = digits; *p != '\0'; ++p) {
        bool ok = hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p));
        if (!ok) return false;
    }
    // strtoull's result for a number beyond 64 bits is also a valid number, so errno has to be
    // cleared and looked at. The range test then catches what fits 64 bits but not 32, such as
    // 4294967296.
    errno = 0;
    unsigned long long value = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno != 0 || value > 0xFFFFFFFFull) return false;
    number = static_cast<DWORD>(value);
    return true;
}

int Add(const Request &request) {
    // A type or data needs a value to belong to. /f without a value is accepted and has no effect
    // on creating the key.
    if ((request.hasType || request.hasData) && !request.hasValue) return SyntaxError();
    bool isString = SameText(request.type.c_str(), "REG_SZ");
    bool isDword = SameText(request.type.c_str(), "REG_DWORD");
    if (!isString && !isDword) return Fail("Unsupported type \"" + request.type + "\": use REG_SZ or REG_DWORD.");
    DWORD number = 0;
    if (isDword && !ParseDword(request.data, number))
        return Fail("The data of a REG_DWORD must be a decimal or 0x-hexadecimal number up to 0xffffffff.");

    // Has to come before RegCreateKeyA, so that a path that is too deep does not leave the keys
    // above it behind.
    if (Nerix::Reg::KeyDepth(request.subkey) > Nerix::Reg::KeyDepthLimit)
        return Fail("The key path is " + std::to_string(Nerix::Reg::KeyDepth(request.subkey)) +
                    " keys deep; the registry holds keys at most " + std::to_string(Nerix::Reg::KeyDepthLimit) +
                    " deep. Nothing was changed.");
    HKEY key = nullptr;
    // The root exists already and has no path to create, so it is only opened.
    LONG status = request.subkey.empty() ? OpenRequestKey(request, key)
                                         : RegCreateKeyA(HKEY_LOCAL_MACHINE, request.subkey.c_str(), &key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    if (request.hasValue) {
        // The message holds although RegCreateKeyA has already run: a key it had just made would
        // have no values, so a value that exists means the key was there before.
        if (!request.force && ValueExists(key, request.valueName)) {
            CloseRequestKey(key);
            return Fail("The value " + DisplayName(request.valueName) +
                        " exists; nothing was changed. Use /f to overwrite it.");
        }
        // Lowest byte first, the order in which DisplayData reads it back: 258 is stored as 02 01
        // 00 00.
        BYTE dword[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                         static_cast<BYTE>(number >> 24)};
        // Strings are stored with their terminator, as reg.exe stores them.
        status = isDword ? RegSetValueExA(key, request.valueName.c_str(), 0, REG_DWORD, dword, 4)
                         : RegSetValueExA(key, request.valueName.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE *>(request.data.c_str()),
                                          static_cast<DWORD>(request.data.size() + 1));
    }
    CloseRequestKey(key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    std::printf("%s\n", SuccessText);
    return ExitSuccess;
}

// The key above a key path ("" above a key of the root).
std::string ParentPath(const std::string &path) {
    size_t separator = path.rfind('\\');
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

bool KeyExists(const std::string &path) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The deepest key path that holds every change of an import: each section's
// key, or for a key removed the key above it, whose subkeys change. Only
// that key is copied and swapped, so an import of one value costs its key.
std::string ChangedScope(const std::vector<RegFileKey> &sections) {
    std::vector<std::string> common;
    bool first = true;
    for (const RegFileKey &section : sections) {
        std::vector<std::string> names;
        const std::string changed = section.remove ? ParentPath(section.path) : section.path;
        for (size_t start = 0; start < changed.size();) {
            size_t end = changed.find('\\', start);
            if (end == std::string::npos) end = changed.size();
            names.push_back(changed.substr(start, end - start));
            start = end + 1;
        }
        if (first) {
            common = names;
            first = false;
            continue;
        }
        size_t shared = 0;
        while (shared < common.size() && shared < names.size() && SameText(common[shared].c_str(), names[shared].c_str()))
            ++shared;
        common.resize(shared);
    }
    std::string scope;
    for (const std::string &name : common) scope += (scope.empty() ? "" : "\\") + name;
    return scope;
}

// A whole tree goes in one step, through a copy of the store as an import
// does, where a key's names are indexed: a wide tree costs one pass, not a
// scan of each key's siblings. Whoever may delete the key but not make the
// copy (another folder's owner) deletes it in place, key by key.
LONG DeleteKeyTree(const std::string &subkey) {
    Nerix::Reg::StoreCopy copy;
    std::string problem;
    if (!copy.Make(ParentPath(subkey), problem)) return DeleteTree(HKEY_LOCAL_MACHINE, subkey);
    LONG status = DeleteTree(HKEY_LOCAL_MACHINE, copy.Below(subkey));
    if (status == ERROR_SUCCESS && !copy.SwapIn(problem)) return ERROR_ACCESS_DENIED;
    return status;
}

int Delete(const Request &request) {
    if (request.hasType || request.hasData) return SyntaxError();
    // Refuses to delete the whole root, even with /f. Single values of the root can still be
    // deleted with /v or /ve.
    if (!request.hasValue && request.subkey.empty()) return Fail("Invalid key name.");
    HKEY key = nullptr;
    LONG status = OpenRequestKey(request, key);
    // The key is opened before /f is looked at, so a missing key is reported as missing either
    // way.
    if (status != ERROR_SUCCESS) return FailStatus(status);
    if (request.hasValue) {
        if (!ValueExists(key, request.valueName)) status = ERROR_FILE_NOT_FOUND;
        else if (request.force) status = RegDeleteValueA(key, request.valueName.c_str());
        CloseRequestKey(key);
    } else {
        // The handle was only needed to show that the key exists, and is closed before the key
        // itself is deleted.
        CloseRequestKey(key);
        if (request.force) status = DeleteKeyTree(request.subkey);
    }
    if (status != ERROR_SUCCESS) return FailStatus(status);
    // Reached without /f only when the key or value exists; both deletions above run only with
    // force set.
    if (!request.force)
        return Fail("Deleting needs /f; nothing was deleted.");
    std::printf("%s\n", SuccessText);
    return ExitSuccess;
}

// ---- export and import -------------------------------------------------------

int FailFile(const std::string &file, const std::string &what) {
    // Adds the system's reason only when errno is not zero. Callers therefore clear errno before
    // they touch the file, or an older error could be given as the cause.
    return Fail(file + ": " + what + (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string()));
}

// One key and its values into the writer.
LONG ExportKey(HKEY key, const std::string &keyName, RegFileWriter &writer, std::string &unwritable) {
    // Each name is tested before it goes to the writer. The status returned ends the export, while
    // unwritable carries the wording that Export shows.
    if (!Nerix::Reg::FitsRegFile(keyName)) {
        unwritable = "the key name \"" + keyName + "\"";
        return ERROR_INVALID_DATA;
    }
    writer.Key(keyName);
    std::vector<std::string> names;
    LONG status = ListValueNames(key, names);
    if (status != ERROR_SUCCESS) return status;
    return ReadValues(key, names, [&](const std::string &name, DWORD type, const std::vector<BYTE> &data) {
        if (!Nerix::Reg::FitsRegFile(name)) {
            unwritable = "the value name \"" + name + "\" in " + keyName;
            // Both returns are cast to LONG because a lambda without a stated return type must
            // deduce the same type from each of them.
            return static_cast<LONG>(ERROR_INVALID_DATA);
        }
        writer.Value(name, type, data);
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

int Export(const Request &request, const std::string &file, bool overwrite) {
    HKEY key = nullptr;
    LONG status = OpenRequestKey(request, key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    RegFileWriter writer;
    std::string unwritable;
    auto visit = [&](HKEY each, const std::string &keyName) { return ExportKey(each, keyName, writer, unwritable); };
    status = VisitTree(key, request.keyName, visit);
    CloseRequestKey(key);
    // Tested before status, since StatusText has no wording for ERROR_INVALID_DATA and would show
    // only its number.
    if (!unwritable.empty())
        return Fail(unwritable + " holds a line break, which a .reg file cannot carry; nothing was written.");
    if (status != ERROR_SUCCESS) return FailStatus(status);

    // Opening with "wb" empties an existing file at once, so this has to be settled first. By now
    // the whole tree has been read, so a registry error leaves an old FILE as it was.
    if (!overwrite && access(file.c_str(), F_OK) == 0)
        return Fail(file + " exists; nothing was written. Use /y to replace it.");
    std::vector<BYTE> bytes = writer.Utf16Bytes();
    errno = 0;
    FILE *out = std::fopen(file.c_str(), "wb");
    if (!out) return FailFile(file, "cannot be written");
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // The last buffered bytes may be written only by fclose, so a full disk can show up here after
    // fwrite has reported success.
    if (std::fclose(out) != 0) written = false;
    if (!written) return FailFile(file, "could not be written whole");
    std::printf("%s\n", SuccessText);
    return ExitSuccess;
}

// Reads at most one byte past ImportFileLimit, so that the parser can say a
// file is too large without the whole of it ever being held.
bool ReadWholeFile(const std::string &file, std::vector<BYTE> &bytes) {
    FILE *in = std::fopen(file.c_str(), "rb");
    if (!in) return false;
    BYTE chunk[65536];
    // The size is tested before each read of up to 65536 bytes, so reading stops within one such
    // chunk past ImportFileLimit.
    for (size_t got; bytes.size() <= Nerix::Reg::ImportFileLimit && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and
    // must be asked while the stream is open.
    bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

LONG ImportValue(HKEY key, const RegFileValue &value, bool &changed) {
    LONG status = value.remove ? RegDeleteValueA(key, value.name.c_str())
                               : RegSetValueExA(key, value.name.c_str(), 0, value.type,
                                                value.data.empty() ? nullptr : value.data.data(),
                                                static_cast<DWORD>(value.data.size()));
    if (status == ERROR_SUCCESS) changed = true;
    // Only a removal forgives a missing value, so a file that removes values can be imported a
    // second time.
    return value.remove && status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;  // gone already
}

// One [key] section; failedLine is the line of what failed, and changed
// tells whether anything in the store is different.
LONG ImportKey(const RegFileKey &section, int &failedLine, bool &changed) {
    // Points to the section's own line at first and moves to each value's line before that value
    // is written, so the error names the line that failed.
    failedLine = section.line;
    if (section.remove) {
        LONG status = DeleteTree(HKEY_LOCAL_MACHINE, section.path, &changed);
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;  // gone already
    }
    HKEY key = HKEY_LOCAL_MACHINE;
    if (!section.path.empty()) {
        // RegCreateKeyA does not tell whether it made the key; looking first does.
        HKEY existing = nullptr;
        bool existed = RegOpenKeyA(HKEY_LOCAL_MACHINE, section.path.c_str(), &existing) == ERROR_SUCCESS;
        if (existed) RegCloseKey(existing);
        LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, section.path.c_str(), &key);
        if (status != ERROR_SUCCESS) return status;
        if (!existed) changed = true;
    }
    LONG status = ERROR_SUCCESS;
    for (const RegFileValue &value : section.values) {
        failedLine = value.line;
        status = ImportValue(key, value, changed);
        // Leaves the loop rather than the function, so the key is still closed; failedLine stays
        // at the value that failed.
        if (status != ERROR_SUCCESS) break;
    }
    CloseRequestKey(key);
    return status;
}

int Import(const std::string &file) {
    std::vector<BYTE> bytes;
    errno = 0;
    if (!ReadWholeFile(file, bytes)) return FailFile(file, "cannot be read");
    std::vector<RegFileKey> sections;
    RegFileProblem problem;
    if (!Nerix::Reg::ParseRegFile(bytes, sections, problem))
        return Fail(file + ", line " + std::to_string(problem.line) + ": " + problem.message +
                    ". Nothing was imported.");
    // A key removed that is gone already changes nothing, and widens no copy.
    std::erase_if(sections, [](const RegFileKey &section) { return section.remove && !KeyExists(section.path); });
    // Into a copy of the key that holds every change, which takes that
    // key's place only once all of the file is in it.
    Nerix::Reg::StoreCopy copy;
    std::string problemText;
    if (!copy.Make(ChangedScope(sections), problemText))
        return Fail(file + ": " + problemText + ". Nothing was imported.");
    bool changed = false;
    for (RegFileKey &section : sections) {
        int failedLine = 0;
        section.path = copy.Below(section.path);
        LONG status = ImportKey(section, failedLine, changed);
        if (status == ERROR_SUCCESS) continue;
        return Fail(file + ", line " + std::to_string(failedLine) + ": " + StatusText(status) +
                    " Nothing was imported.");
    }
    if (!copy.SwapIn(problemText)) return Fail(file + ": " + problemText + ". Nothing was imported.");
    std::printf("%s\n", SuccessText);
    return ExitSuccess;
}

}  // namespace

namespace Nerix::Reg {

int RunNerixReg(int argc, char **argv) {
    // Looked for before the arguments are counted, so that a lone --help is answered although a
    // verb needs at least one more argument.
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(UsageText, stdout);
            return ExitSuccess;
        }
    }
    if (argc < 3) return SyntaxError();
    Request request;
    request.verb = argv[1];
    // Has to come before ParseKey, because the argument after import is a file name and not a key.
    if (SameText(request.verb.c_str(), "import")) return argc == 3 ? Import(argv[2]) : SyntaxError();
    if (!ParseKey(argv[2], request)) return Fail("Invalid key name.");
    if (SameText(request.verb.c_str(), "export")) {
        // Export does not go through ParseSwitches, so its one switch is checked here and has to
        // follow FILE. argv[4] is read only when there are exactly five arguments.
        bool overwrite = argc == 5 && IsSwitch(argv[4], "y");
        if (argc != 4 && !overwrite) return SyntaxError();
        return Export(request, argv[3], overwrite);
    }
    if (!ParseSwitches(argc, argv, request)) return SyntaxError();
    if (request.recurse && !SameText(request.verb.c_str(), "query")) return SyntaxError();
    if (SameText(request.verb.c_str(), "query")) return Query(request);
    if (SameText(request.verb.c_str(), "add")) return Add(request);
    if (SameText(request.verb.c_str(), "delete")) return Delete(request);
    return SyntaxError();
}

}  // namespace Nerix::Reg

