// nerix-reg: the query, add and delete verbs of Windows' reg.exe, over the
// registry of the Linux build, so that an administrator can read what setup
// stored and set the interpreter's extra arguments.
//
// Where reg.exe would ask before overwriting or deleting, this tool never
// asks: it refuses unless /f is given, so that a script without /f can never
// wait on a prompt nor change more than it says.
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

namespace {

// Printed to standard output by main for a help switch; SyntaxError only points to it. The rules
// it states are enforced in ParseKey, ParseSwitches and the verb functions, so a changed switch
// has to be changed here too.
const char *const UsageText =
    "Usage:\n"
    "  nerix-reg query KEY [/v NAME | /ve]\n"
    "  nerix-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD] [/d DATA] [/f]\n"
    "  nerix-reg delete KEY [/v NAME | /ve] [/f]\n"
    "\n"
    "  KEY   HKLM\\Software\\Velmora\\Nerix or HKEY_LOCAL_MACHINE\\Software\\...\n"
    "  /v    the value NAME; /ve the key's default (unnamed) value\n"
    "  /t    the type of the value to add (REG_SZ when not given)\n"
    "  /d    the data to add: text for REG_SZ, a decimal or 0x-hexadecimal\n"
    "        number for REG_DWORD (empty or 0 when not given)\n"
    "  /f    overwrite an existing value, or delete, without asking\n"
    "\n"
    "add without /v or /ve only creates the key (and the keys above it).\n"
    "delete without /v or /ve removes the key with all its values and subkeys.\n"
    "This tool never prompts: overwriting an existing value and deleting need /f,\n"
    "and without it the tool changes nothing and fails.\n"
    "The registry lives under NERIX_REGISTRY_ROOT, else /var/lib/nerix/registry.\n"
    "Exit code: 0 on success, 1 on failure; errors go to standard error.\n";

const char *const MachineRootName = "HKEY_LOCAL_MACHINE";
const char *const SuccessText = "The operation completed successfully.";

constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
// Windows limits a value name to 16383 characters, so this leaves room for the longest one and its
// terminator. Key names are read into buffers of the same size.
constexpr DWORD NameCapacity = 16384;

int Fail(const std::string &message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return ExitFailure;
}

int SyntaxError() {
    std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"nerix-reg --help\" for usage.\n");
    return ExitFailure;
}

// Turns a registry status into a message on standard error and returns the failure exit code, so
// that callers can return its result directly. Call it only with a status other than
// ERROR_SUCCESS, which would fall into the default case and be reported as a failure.
int FailStatus(LONG status) {
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
        return Fail("The system was unable to find the specified registry key or value.");
    case ERROR_ACCESS_DENIED:
        return Fail("Access is denied.");
    case ERROR_INVALID_PARAMETER:
        return Fail("The parameter is incorrect.");
    case ERROR_BAD_PATHNAME:
        return Fail("Invalid key name.");
    case ERROR_KEY_DELETED:
        return Fail("Illegal operation attempted on a registry key that has been marked for deletion.");
    case ERROR_DISK_FULL:
        return Fail("There is not enough space on the disk.");
    default:
        return Fail("The registry operation failed (error " + std::to_string(status) + ").");
    }
}

bool SameText(const char *left, const char *right) { return _stricmp(left, right) == 0; }

// One parsed command line.
struct Request {
    std::string verb;
    std::string subkey;   // below HKEY_LOCAL_MACHINE, no trailing backslash
    std::string keyName;  // as printed: the root spelt out, the rest as typed
    // Tells "no value asked for" from the default value, since both leave valueName empty. The
    // verbs branch on this flag, not on the name.
    bool hasValue = false;
    std::string valueName;
    bool hasType = false;
    // The default stands when /t is absent; hasType records whether it was given, which query and
    // delete refuse.
    std::string type = "REG_SZ";
    bool hasData = false;
    std::string data;
    bool force = false;
};

// Splits the key at its first backslash. "hklm\Software\" gives the subkey "Software" and the
// printed name "HKEY_LOCAL_MACHINE\Software"; "HKLM" and "HKLM\" both give an empty subkey, which
// means the root itself. Any other root returns false.
bool ParseKey(const char *text, Request &request) {
    std::string key = text;
    size_t slash = key.find('\\');
    std::string root = key.substr(0, slash);
    if (!SameText(root.c_str(), "HKLM") && !SameText(root.c_str(), MachineRootName)) return false;
    // Without a backslash, slash is npos and slash + 1 would wrap to 0, making the root's own name
    // the subkey, so that case is handled apart.
    request.subkey = slash == std::string::npos ? std::string() : key.substr(slash + 1);
    while (!request.subkey.empty() && request.subkey.back() == '\\') request.subkey.pop_back();
    request.keyName = MachineRootName;
    if (!request.subkey.empty()) request.keyName += "\\" + request.subkey;
    return true;
}

// Accepts /name and -name in any case. An empty argument fails the first test, so argument + 1 is
// never read past its terminator.
bool IsSwitch(const char *argument, const char *name) {
    return (argument[0] == '/' || argument[0] == '-') && SameText(argument + 1, name);
}

bool IsHelp(const char *argument) {
    return std::strcmp(argument, "/?") == 0 || std::strcmp(argument, "-?") == 0 ||
           std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

// False on a syntax error; the switches each verb allows are checked by it.
bool ParseSwitches(int argc, char **argv, Request &request) {
    // Arguments 0 to 2 are the program, the verb and the key.
    for (int i = 3; i < argc; ++i) {
        const char *argument = argv[i];
        bool hasNext = i + 1 < argc;
        // The argument after /v, /t or /d is taken as it stands, even if it looks like a switch:
        // "/v /f" names a value "/f" and does not set force. A switch that lacks its argument or
        // is repeated matches no branch and ends as a syntax error. Since /v and /ve share
        // hasValue, they also exclude each other.
        if (IsSwitch(argument, "v") && hasNext && !request.hasValue) {
            request.hasValue = true;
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
        std::snprintf(pair, sizeof pair, "%02X", byte);
        out += pair;
    }
    return out;
}

// Formats data by its declared type, but trusts neither its length nor its terminator: strings are
// read with strnlen up to the data's size, and a number of the wrong size is shown as plain hex
// bytes.
std::string DisplayData(DWORD type, const std::vector<BYTE> &data) {
    const char *text = reinterpret_cast<const char *>(data.data());
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return std::string(text, strnlen(text, data.size()));
    case REG_MULTI_SZ: {
        // reg.exe shows the strings joined by a literal \0.
        std::string out;
        size_t at = 0;
        // An empty string ends the list. For the bytes a 0 b 0 0, the loop takes "a" at 0 and "b"
        // at 2, then stops at 4 on the closing zero. The size check also ends a list without that
        // zero.
        while (at < data.size() && data[at] != 0) {
            size_t length = strnlen(text + at, data.size() - at);
            if (!out.empty()) out += "\\0";
            out.append(text + at, length);
            at += length + 1;
        }
        return out;
    }
    case REG_DWORD:
        if (data.size() == 4) {
            // The bytes are stored lowest first, so 2C 01 00 00 prints as 0x12c. The top byte is
            // cast before its shift because a BYTE promotes to int, where 0x80 or more would reach
            // the sign bit.
            uint32_t number = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
            char out[16];
            std::snprintf(out, sizeof out, "0x%" PRIx32, number);
            return out;
        }
        return HexBytes(data);
    case REG_QWORD:
        if (data.size() == 8) {
            uint64_t number = 0;
            // Runs from the highest byte down, shifting the earlier ones up, so that byte 0 ends
            // lowest.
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

void PrintValue(const std::string &name, DWORD type, const std::vector<BYTE> &data) {
    std::printf("    %s    %s    %s\n", DisplayName(name).c_str(), TypeName(type).c_str(),
                DisplayData(type, data).c_str());
}

// The key the request names; HKEY_LOCAL_MACHINE itself for the bare root.
LONG OpenRequestKey(const Request &request, HKEY &key) {
    return RegOpenKeyA(HKEY_LOCAL_MACHINE, request.subkey.empty() ? nullptr : request.subkey.c_str(), &key);
}

void CloseRequestKey(HKEY key) {
    // A bare root is opened as the predefined HKEY_LOCAL_MACHINE, which is not this tool's to
    // close.
    if (key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
}

// Asks for the size first, then reads into a buffer of that size. The type is fetched again with
// the data, so that the two belong together if the value was replaced in between.
LONG ReadValue(HKEY key, const char *name, DWORD &type, std::vector<BYTE> &data) {
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; ask again when it did.
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 8; ++attempt) {
        data.resize(size);
        DWORD got = size;
        status = RegQueryValueExA(key, name, nullptr, &type, data.empty() ? nullptr : data.data(), &got);
        if (status == ERROR_MORE_DATA) {
            // On ERROR_MORE_DATA, got holds the size now needed, which becomes the next buffer's
            // size. Resetting the status keeps the loop going.
            size = got;
            status = ERROR_SUCCESS;
            continue;
        }
        // The value may also have shrunk since its size was asked, so the unused tail is cut off.
        if (status == ERROR_SUCCESS) data.resize(got);
        return status;
    }
    return status;
}

// The name as first written, which the registry keeps whatever case it is asked in.
std::string StoredValueName(HKEY key, const std::string &asked) {
    // Walks the key's values until one matches without regard to case. If none does, for instance
    // because the value was removed after it was read, the name as asked is used.
    std::vector<char> name(NameCapacity);
    for (DWORD index = 0;; ++index) {
        // The call overwrites this with the length of the name found, so it must be set back to
        // the full capacity on every round.
        DWORD nameSize = NameCapacity;
        if (RegEnumValueA(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return asked;
        if (SameText(name.data(), asked.c_str())) return name.data();
    }
}

bool ValueExists(HKEY key, const std::string &name) {
    DWORD size = 0;
    return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

int Query(const Request &request) {
    // These switches mean nothing to a query and are refused rather than ignored.
    if (request.hasType || request.hasData || request.force) return SyntaxError();
    HKEY key = nullptr;
    LONG status = OpenRequestKey(request, key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    std::string output = "\n" + request.keyName + "\n";
    int result = ExitSuccess;
    if (request.hasValue) {
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        // The value is read before anything is printed, so a failed query leaves standard output
        // empty.
        status = ReadValue(key, request.valueName.c_str(), type, data);
        if (status != ERROR_SUCCESS) {
            CloseRequestKey(key);
            return FailStatus(status);
        }
        std::fputs(output.c_str(), stdout);
        PrintValue(StoredValueName(key, request.valueName), type, data);
        std::printf("\n");
    } else {
        std::fputs(output.c_str(), stdout);
        std::vector<char> name(NameCapacity);
        for (DWORD index = 0;; ++index) {
            DWORD nameSize = NameCapacity;
            DWORD type = REG_NONE;
            status = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type, nullptr, nullptr);
            if (status != ERROR_SUCCESS) break;
            std::vector<BYTE> data;
            // A value that can't be read, such as one deleted since it was listed, is left out and
            // the listing goes on.
            if (ReadValue(key, name.data(), type, data) == ERROR_SUCCESS) PrintValue(name.data(), type, data);
        }
        std::printf("\n");
        for (DWORD index = 0; RegEnumKeyA(key, index, name.data(), NameCapacity) == ERROR_SUCCESS; ++index)
            std::printf("%s\\%s\n", request.keyName.c_str(), name.data());
    }
    CloseRequestKey(key);
    return result;
}

// Empty text counts as 0. "0x1F" gives 31, and "010" gives 10 because the base is passed
// explicitly and never taken as octal. "0x" alone is too short to count as hexadecimal and fails
// on its x.
bool ParseDword(const std::string &text, DWORD &number) {
    if (text.empty()) {
        number = 0;
        return true;
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    // strtoull would accept leading spaces and a sign, turning "-1" into a huge number, so every
    // character must be a digit first.
    for (const char *p = digits; *p != '\0'; ++p) {
        bool ok = hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p));
        if (!ok) return false;
    }
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise be
    // taken for its own.
    errno = 0;
    unsigned long long value = std::strtoull(digits, nullptr, hex ? 16 : 10);
    if (errno != 0 || value > 0xFFFFFFFFull) return false;
    number = static_cast<DWORD>(value);
    return true;
}

int Add(const Request &request) {
    if ((request.hasType || request.hasData) && !request.hasValue) return SyntaxError();
    bool isString = SameText(request.type.c_str(), "REG_SZ");
    bool isDword = SameText(request.type.c_str(), "REG_DWORD");
    if (!isString && !isDword) return Fail("Unsupported type \"" + request.type + "\": use REG_SZ or REG_DWORD.");
    // The number is parsed before the key is opened or created, so bad data changes nothing.
    DWORD number = 0;
    if (isDword && !ParseDword(request.data, number))
        return Fail("The data of a REG_DWORD must be a decimal or 0x-hexadecimal number up to 0xffffffff.");

    HKEY key = nullptr;
    // The root always exists and is only opened. Any other key is created if missing and opened if
    // present.
    LONG status = request.subkey.empty() ? OpenRequestKey(request, key)
                                         : RegCreateKeyA(HKEY_LOCAL_MACHINE, request.subkey.c_str(), &key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    if (request.hasValue) {
        // A value can only be found in a key that was there before, so when this refuses, the call
        // above has created nothing.
        if (!request.force && ValueExists(key, request.valueName)) {
            CloseRequestKey(key);
            return Fail("The value " + DisplayName(request.valueName) +
                        " exists; nothing was changed. Use /f to overwrite it.");
        }
        // Lowest byte first whatever the machine's own order, matching what DisplayData reads: 300
        // is stored as 2C 01 00 00.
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

// Removes the key at `path` below HKEY_LOCAL_MACHINE with everything in it.
LONG DeleteTree(const std::string &path) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key);
    if (status != ERROR_SUCCESS) return status;
    std::vector<char> name(NameCapacity);
    while (status == ERROR_SUCCESS) {
        // Always asks for index 0: each successful DeleteTree removes that subkey and the next one
        // moves into its place. A rising index would skip every other subkey.
        status = RegEnumKeyA(key, 0, name.data(), NameCapacity);
        if (status == ERROR_SUCCESS) status = DeleteTree(path + "\\" + name.data());
    }
    RegCloseKey(key);
    // Running out of subkeys is the one good way to leave the loop; any other status is an error
    // from listing or from a deeper level.
    if (status != ERROR_NO_MORE_ITEMS) return status;
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

int Delete(const Request &request) {
    if (request.hasType || request.hasData) return SyntaxError();
    // Without a value name this would mean deleting all of HKEY_LOCAL_MACHINE, so it is refused
    // even with /f.
    if (!request.hasValue && request.subkey.empty()) return Fail("Invalid key name.");
    HKEY key = nullptr;
    LONG status = OpenRequestKey(request, key);
    if (status != ERROR_SUCCESS) return FailStatus(status);
    if (request.hasValue) {
        // A missing value is reported as such even without /f. If it exists but /f is absent,
        // status stays ERROR_SUCCESS and the check on force below refuses.
        if (!ValueExists(key, request.valueName)) status = ERROR_FILE_NOT_FOUND;
        else if (request.force) status = RegDeleteValueA(key, request.valueName.c_str());
        CloseRequestKey(key);
    } else {
        // The open above only proved that the key exists. Its handle is closed first because
        // DeleteTree opens its own.
        CloseRequestKey(key);
        if (request.force) status = DeleteTree(request.subkey);
    }
    if (status != ERROR_SUCCESS) return FailStatus(status);
    if (!request.force)
        return Fail("Deleting needs /f; nothing was deleted.");
    std::printf("%s\n", SuccessText);
    return ExitSuccess;
}

}  // namespace

int main(int argc, char **argv) {
    // Help is looked for at every position and before any parsing, so it works without a verb or a
    // key.
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(UsageText, stdout);
            return ExitSuccess;
        }
    }
    if (argc < 3) return SyntaxError();
    Request request;
    request.verb = argv[1];
    if (!ParseKey(argv[2], request)) return Fail("Invalid key name.");
    if (!ParseSwitches(argc, argv, request)) return SyntaxError();
    // The verb is checked last, so a bad key or switch is reported before an unknown verb.
    if (SameText(request.verb.c_str(), "query")) return Query(request);
    if (SameText(request.verb.c_str(), "add")) return Add(request);
    if (SameText(request.verb.c_str(), "delete")) return Delete(request);
    return SyntaxError();
}
