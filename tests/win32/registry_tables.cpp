// The registry calls, under a key of this run's own in HKEY_LOCAL_MACHINE\Software
// (on Linux under the root that NERIX_REGISTRY_ROOT names; under Wine in the
// run's prefix). The key and everything below it are deleted at the end.
#include "awkward_registry_names.h"
#include "registry_walk.h"
#include "table.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Nerix::Test {
namespace {

// Closes its key when the scope ends, so a case may stop or fail anywhere without leaving the key
// open. It cannot be copied, as two owners would close one key twice.
class OpenedKey {
public:
    OpenedKey() = default;
    ~OpenedKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    OpenedKey(const OpenedKey &) = delete;
    OpenedKey &operator=(const OpenedKey &) = delete;
    HKEY Get() const { return key_; }
    // For passing to RegCreateKeyA or RegOpenKeyA, and only while no key is held: the call
    // overwrites key_, and an earlier key would not be closed.
    HKEY *Out() { return &key_; }

private:
    HKEY key_ = nullptr;
};

// Strings are set with their terminator counted, as the documentation asks:
// what Windows does with a size that leaves it out depends on the byte after
// the caller's data, which our layer never reads.
LONG SetBytes(HKEY key, const std::string &name, DWORD type, const std::string &bytes) {
    // "abc" as REG_SZ is set with 4 bytes, "b" as REG_BINARY with 1. The extra byte is there to be
    // read because c_str() ends in a zero.
    bool stringType = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    return RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(bytes.c_str()),
                          static_cast<DWORD>(bytes.size() + (stringType ? 1 : 0)));
}

// Returns the stored bytes, including a terminator that was stored with them, so callers compare
// strings with Terminated(). Any failure gives an empty string, also a value of more than 4096
// bytes; a caller that must tell this from an empty value passes status.
std::string QueryBytes(HKEY key, const std::string &name, LONG *status = nullptr) {
    std::vector<BYTE> data(4096);
    DWORD size = static_cast<DWORD>(data.size());
    LONG result = RegQueryValueExA(key, name.c_str(), nullptr, nullptr, data.data(), &size);
    if (status != nullptr) *status = result;
    if (result != ERROR_SUCCESS) return {};
    return std::string(reinterpret_cast<char *>(data.data()), size);
}

// Through the registry walk that nerix-reg uses, which stops at the first
// failure of the enumeration.
std::vector<std::string> SubkeyNames(HKEY key) {
    // Nothing is reported from here: an enumeration that stops early shows up as missing names
    // when the caller compares the list.
    std::vector<std::string> names;
    Nerix::Reg::ListSubkeyNames(key, names);
    return names;
}

// As SubkeyNames, for the values of the key; the names come in the order of the enumeration, so
// their positions serve as indices for RegEnumValueA.
std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    Nerix::Reg::ListValueNames(key, names);
    return names;
}

// Neither keys nor values come in a promised order.
std::vector<std::string> Sorted(std::vector<std::string> names) {
    // Sorts by bytes, so capitals come before small letters: beta, Alpha, gamma becomes Alpha,
    // beta, gamma.
    std::sort(names.begin(), names.end());
    return names;
}

// Makes one text of a list, so that a single comparison covers the number, the order and the
// spelling of the names, and a failure can show the whole list.
std::string Joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

// A string value as stored: its size may leave out the terminator, which is
// then counted anyway.
std::string Terminated(const std::string &text) { return text + '\0'; }

// Changes the 26 ASCII letters and leaves other bytes alone, whatever the locale: 'a' (97) becomes
// 'A' (65), while \xe9 stays as it is. This is the folding the cases expect of the registry.
std::string Upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

// Works in two passes: every key is created before the first is read back. Two names that ended up
// in one key would therefore show, as the later data would have replaced the earlier.
void AwkwardNamesRoundTrip(Report &report, HKEY base) {
    report.Case("awkward key and value names");
    OpenedKey parent;
    report.Equal(RegCreateKeyA(base, "Names", parent.Out()), ERROR_SUCCESS, "parent");
    std::vector<std::string> expected;
    for (const char *name : AwkwardRegistryNames) {
        report.Case("awkward name [" + Printable(name) + "]");
        OpenedKey key;
        report.Equal(RegCreateKeyA(parent.Get(), name, key.Out()), ERROR_SUCCESS, "create");
        // The name is part of the data, so that reading another key's value by mistake cannot
        // pass.
        report.Equal(SetBytes(key.Get(), name, REG_SZ, std::string("data of ") + name), ERROR_SUCCESS, "value");
        // Values may hold a backslash; keys may not.
        report.Equal(SetBytes(key.Get(), std::string(name) + "\\x", REG_BINARY, "b"), ERROR_SUCCESS,
                     "value with a backslash");
        expected.emplace_back(name);
    }
    // Looks everything up in capitals but expects the names back as they were first written, which
    // tests the matching and the keeping of the spelling together.
    for (const char *name : AwkwardRegistryNames) {
        report.Case("awkward name [" + Printable(name) + "] read back in capitals");
        OpenedKey key;
        report.Equal(RegOpenKeyA(parent.Get(), Upper(name).c_str(), key.Out()), ERROR_SUCCESS, "open");
        report.EqualText(QueryBytes(key.Get(), Upper(name)), Terminated(std::string("data of ") + name), "value");
        report.EqualText(Joined(Sorted(ValueNames(key.Get()))),
                         Joined(Sorted({name, std::string(name) + "\\x"})), "values");
        // The value name with a backslash must not have been taken for a path and made a subkey.
        report.Equal(SubkeyNames(key.Get()).size(), 0, "no subkeys");
    }
    report.Case("awkward names: the parent's subkeys");
    // Finds what the lookups by name cannot: an extra key, or one stored under a changed spelling.
    report.EqualText(Joined(Sorted(SubkeyNames(parent.Get()))), Joined(Sorted(expected)), "subkeys");
}

// Holds two handles to what must be one key, opened under different spellings. What is written
// through one has to be seen through the other.
void CaseOfNames(Report &report, HKEY base) {
    report.Case("names match without case and keep their first spelling");
    OpenedKey first, second, reopened;
    report.Equal(RegCreateKeyA(base, "MixedCase", first.Out()), ERROR_SUCCESS, "create");
    report.Equal(RegCreateKeyA(base, "MIXEDcase", second.Out()), ERROR_SUCCESS, "create again in capitals");
    report.Equal(SetBytes(first.Get(), "ExePath", REG_SZ, "old"), ERROR_SUCCESS, "set");
    report.Equal(SetBytes(second.Get(), "EXEPATH", REG_SZ, "new"), ERROR_SUCCESS, "set in capitals");
    // Set as "ExePath" and then as "EXEPATH": the second call replaces the data, and the name
    // keeps the spelling of the first.
    report.EqualText(QueryBytes(first.Get(), "exepath"), Terminated("new"), "one value");
    report.EqualText(Joined(ValueNames(first.Get())), "ExePath", "first spelling of the value");
    // The first component has to match the existing key rather than create a second one; the
    // SubkeyNames check on first then proves that Inner landed below it.
    report.Equal(RegCreateKeyA(base, "mixedcase\\Inner", reopened.Out()), ERROR_SUCCESS, "a path in lower case");
    // The base key also holds the keys of other tables, so only spellings of this name are picked
    // out. If case made a difference, the joined text would hold more than one name.
    std::vector<std::string> spellings;
    for (const std::string &key : SubkeyNames(base))
        if (Upper(key) == "MIXEDCASE") spellings.push_back(key);
    report.EqualText(Joined(spellings), "MixedCase", "one key, in its first spelling");
    report.EqualText(Joined(SubkeyNames(first.Get())), "Inner", "the path in lower case reached it");

    report.Case("ASCII letters match without case beside other bytes");
    // Both names have the same byte \xe9 and differ only in the letters c, a and f, so the match
    // does not depend on how bytes beyond ASCII are folded.
    report.Equal(SetBytes(first.Get(), "caf\xe9", REG_SZ, "1"), ERROR_SUCCESS, "set");
    LONG status = 0;
    report.EqualText(QueryBytes(first.Get(), "CAF\xe9", &status), Terminated("1"), "read in capitals");
    report.Equal(status, ERROR_SUCCESS, "status");
}

// The values are set first, then queried by the table, and deleted last, since the cases in
// between still read "abc".
void QuerySizesAndCodes(Report &report, HKEY base) {
    OpenedKey key;
    report.Case("values: set-up");
    report.Equal(RegCreateKeyA(base, "Values", key.Out()), ERROR_SUCCESS, "key");
    // Bytes with no terminator are stored as given.
    report.Equal(SetBytes(key.Get(), "abc", REG_SZ, "abc"), ERROR_SUCCESS, "string");
    // Only 3 bytes are given, and the next one in the literal is an X, not a zero: Windows looks
    // at that byte, and here it must find no terminator to add.
    report.Equal(RegSetValueExA(key.Get(), "cut", 0, REG_SZ, reinterpret_cast<const BYTE *>("cutX"), 3), ERROR_SUCCESS,
                 "string cut short");
    report.Equal(SetBytes(key.Get(), "empty", REG_BINARY, ""), ERROR_SUCCESS, "empty");
    // One query each. The capacity goes in through the size argument, and the size field is what
    // must come out: 4 for "abc" with its terminator, even when a capacity of 3 was too small. A
    // missing value leaves the 10 untouched. For "cut" the size stays 3 although a terminator is
    // written behind it when there is room.
    struct Case {
        const char *name;
        bool withData;
        DWORD capacity;
        LONG status;
        DWORD size;         // *dataSize afterwards
        const char *bytes;  // the buffer's 10 bytes afterwards (guard byte '#'), null: not checked
        DWORD type;  // 99: not checked
    } cases[] = {
        {"abc", false, 0, ERROR_SUCCESS, 4, "##########", REG_SZ},
        {"abc", true, 3, ERROR_MORE_DATA, 4, nullptr, REG_SZ},
        {"abc", true, 4, ERROR_SUCCESS, 4, "abc\0######", REG_SZ},
        {"ABC", true, 10, ERROR_SUCCESS, 4, "abc\0######", REG_SZ},
        // A string read without its terminator gets one where there is room.
        {"cut", true, 10, ERROR_SUCCESS, 3, "cut\0######", REG_SZ},
        {"cut", true, 3, ERROR_SUCCESS, 3, "cut#######", REG_SZ},
        {"empty", true, 10, ERROR_SUCCESS, 0, "##########", REG_BINARY},
        {"missing", true, 10, ERROR_FILE_NOT_FOUND, 10, "##########", 99},
    };
    for (const Case &c : cases) {
        report.Case(std::string("query ") + c.name + (c.withData ? " into " : " size, capacity ") +
                    std::to_string(c.capacity));
        // Ten guard bytes and a terminator; no capacity in the table exceeds 10. Any byte the call
        // should not have touched must still be '#'.
        char buffer[11] = "##########";
        DWORD size = c.capacity, type = 99;
        LONG status = RegQueryValueExA(key.Get(), c.name, nullptr, &type,
                                       c.withData ? reinterpret_cast<BYTE *>(buffer) : nullptr, &size);
        report.Equal(status, c.status, "status");
        report.Equal(size, c.size, "size");
        // Compared by length, not as C strings, because the expected bytes go on after a zero:
        // "abc", the zero, then six guards.
        if (c.bytes) report.EqualText(std::string(buffer, 10), std::string(c.bytes, 10), "buffer");
        if (c.type != 99) report.Equal(type, c.type, "type");
    }
    report.Case("query and set with bad arguments");
    BYTE byte = 0;
    DWORD reserved = 0, size = 1;
    // A buffer whose size is unknown must be refused, while the table's first row shows that a
    // size without a buffer is a valid question.
    report.Equal(RegQueryValueExA(key.Get(), "abc", nullptr, nullptr, &byte, nullptr), ERROR_INVALID_PARAMETER,
                 "data without a size");
    report.Equal(RegQueryValueExA(key.Get(), "abc", &reserved, nullptr, &byte, &size), ERROR_INVALID_PARAMETER,
                 "reserved given");
    report.Equal(RegSetValueExA(key.Get(), "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS,
                 "set from no data");
    report.Case("the unnamed default value");
    // The size of 2 counts the letter and its terminator. A null name and an empty one must mean
    // the same value, so it is set by one and read by the other.
    report.Equal(RegSetValueExA(key.Get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>("d"), 2),
                 ERROR_SUCCESS, "set");
    report.EqualText(QueryBytes(key.Get(), ""), std::string("d", 2), "read by the empty name");
    report.Case("deleting values");
    // Deleting matches without case too. The second call, in the original spelling, proves that
    // the value itself is gone.
    report.Equal(RegDeleteValueA(key.Get(), "ABC"), ERROR_SUCCESS, "first");
    report.Equal(RegDeleteValueA(key.Get(), "abc"), ERROR_FILE_NOT_FOUND, "again");
}

// Covers path syntax, the limit on a key name's length, and opening with no subkey. On failure the
// output must be set to null, which callers can then test.
void PathsOpenAndCreate(Report &report, HKEY base) {
    const std::string longest(255, 'k');
    struct Case {
        bool create;
        std::string path;
        LONG status;
        // Passed on to report.Case: the reason why Wine is known to differ in this case, null
        // where it should agree.
        const char *wineFault = nullptr;
    } cases[] = {
        {false, "Paths\\A\\B", ERROR_FILE_NOT_FOUND},
        {true, "Paths\\A\\B", ERROR_SUCCESS},
        {false, "paths\\a\\b", ERROR_SUCCESS},
        {false, "Paths\\A\\B\\", ERROR_SUCCESS},
        {false, "Paths\\Missing\\B", ERROR_FILE_NOT_FOUND},
        {true, "\\Paths\\A", ERROR_BAD_PATHNAME},
        {true, "Paths\\\\A", ERROR_BAD_PATHNAME, "Wine takes an empty component of a key path as none"},
    };
    // The rows depend on their order: the first needs Paths\A\B to be missing, the second creates
    // it with its parents, and the next two open it again in small letters and with a trailing
    // backslash.
    for (const Case &c : cases) {
        report.Case((c.create ? "create " : "open ") + c.path.substr(0, 40), c.wineFault);
        // Neither null nor a key from any call, so the null expected after a failure must have
        // been written by the call itself.
        HKEY key = reinterpret_cast<HKEY>(1);
        LONG status = c.create ? RegCreateKeyA(base, c.path.c_str(), &key) : RegOpenKeyA(base, c.path.c_str(), &key);
        report.Equal(status, c.status, "status");
        if (status == ERROR_SUCCESS)
            report.Equal(RegCloseKey(key), ERROR_SUCCESS, "close");
        else
            report.Check(key == nullptr, "no key handed back");
    }
    // Relative to Paths itself: the ANSI calls of Wine take no subkey path
    // longer than 259 characters.
    OpenedKey paths;
    report.Case("a key name of 255 characters");
    report.Equal(RegOpenKeyA(base, "Paths", paths.Out()), ERROR_SUCCESS, "Paths");
    HKEY key = nullptr;
    // 255 characters is the longest key name accepted; the next case adds one more and must be
    // refused.
    report.Equal(RegCreateKeyA(paths.Get(), longest.c_str(), &key), ERROR_SUCCESS, "created");
    if (key) RegCloseKey(key);
    report.Case("a key name of 256 characters", "Wine takes key names one character longer than Windows");
    key = reinterpret_cast<HKEY>(1);
    report.Equal(RegCreateKeyA(paths.Get(), (longest + "k").c_str(), &key), ERROR_INVALID_PARAMETER, "refused");
    report.Check(key == nullptr, "no key handed back");
    // Where the longer name is accepted, a real key comes back and has to be closed. The starting
    // value 1 is no key and must not be.
    if (key != nullptr && key != reinterpret_cast<HKEY>(1)) RegCloseKey(key);
    report.Case("open without a place for the key");
    report.Equal(RegOpenKeyA(base, "Paths", nullptr), ERROR_INVALID_PARAMETER, "status");
    // Opening with no subkey, empty or null, must hand back the given handle, for a created key
    // and for a predefined one.
    struct NoSubkey {
        const char *title;
        HKEY key;
        const char *subKey;
    } noSubkeys[] = {
        {"an empty subkey", base, ""},
        {"a null subkey", base, nullptr},
        {"an empty subkey of HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, ""},
        {"a null subkey of HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, nullptr},
    };
    for (const NoSubkey &c : noSubkeys) {
        report.Case(std::string("open with ") + c.title + " hands back the key itself");
        HKEY same = nullptr;
        report.Equal(RegOpenKeyA(c.key, c.subKey, &same), ERROR_SUCCESS, "status");
        report.Check(same == c.key, "the same key");
        // Closed only if it is a different handle. If it is the same, closing it would close base,
        // which the later tables still use.
        if (same != nullptr && same != c.key) RegCloseKey(same);
    }
    report.Case("closing a predefined key");
    // Must succeed without making the predefined key unusable: Deleting passes HKEY_LOCAL_MACHINE
    // again and expects ERROR_ACCESS_DENIED, not an invalid handle.
    report.Equal(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS, "status");
}

// Gives each registry call a key that was closed, a null one and a made-up one. Nothing here opens
// a key after the close, since a new key could be given the closed one's number and make it valid
// again.
void InvalidKeys(Report &report, HKEY base) {
    HKEY closed = nullptr;
    report.Case("invalid keys: set-up");
    report.Equal(RegCreateKeyA(base, "Handles", &closed), ERROR_SUCCESS, "create");
    report.Equal(RegCloseKey(closed), ERROR_SUCCESS, "close");
    struct Case {
        const char *title;
        HKEY key;
    } cases[] = {{"closed", closed}, {"null", nullptr}, {"forged", reinterpret_cast<HKEY>(0x1234)}};
    for (const Case &c : cases) {
        report.Case(std::string("a ") + c.title + " key");
        HKEY out = nullptr;
        // The buffers and sizes are all usable, so the key is the only thing wrong and the error
        // can come from nothing else.
        char name[16];
        DWORD size = sizeof name;
        BYTE data[4];
        DWORD dataSize = sizeof data;
        report.Equal(RegOpenKeyA(c.key, "x", &out), ERROR_INVALID_HANDLE, "open");
        report.Equal(RegCreateKeyA(c.key, "x", &out), ERROR_INVALID_HANDLE, "create");
        report.Equal(RegQueryValueExA(c.key, "x", nullptr, nullptr, data, &dataSize), ERROR_INVALID_HANDLE, "query");
        report.Equal(RegSetValueExA(c.key, "x", 0, REG_BINARY, data, 1), ERROR_INVALID_HANDLE, "set");
        report.Equal(RegDeleteValueA(c.key, "x"), ERROR_INVALID_HANDLE, "delete value");
        report.Equal(RegDeleteKeyA(c.key, "x"), ERROR_INVALID_HANDLE, "delete key");
        report.Equal(RegEnumKeyA(c.key, 0, name, sizeof name), ERROR_INVALID_HANDLE, "enumerate keys");
        report.Equal(RegEnumValueA(c.key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE,
                     "enumerate values");
        report.Equal(RegCloseKey(c.key), ERROR_INVALID_HANDLE, "close");
    }
}

// Subkeys and values get the same three names, so the valid indices are 0 to 2 for both and 3 is
// the first past the end.
void Enumeration(Report &report, HKEY base) {
    report.Case("enumeration");
    OpenedKey key;
    report.Equal(RegCreateKeyA(base, "Enum", key.Out()), ERROR_SUCCESS, "key");
    for (const char *name : {"beta", "Alpha", "gamma"}) {
        OpenedKey sub;
        report.Equal(RegCreateKeyA(key.Get(), name, sub.Out()), ERROR_SUCCESS, "subkey");
        report.Equal(SetBytes(key.Get(), name, REG_SZ, name), ERROR_SUCCESS, "value");
    }
    report.EqualText(Joined(Sorted(SubkeyNames(key.Get()))), "Alpha,beta,gamma", "subkeys");
    std::vector<std::string> values = ValueNames(key.Get());
    report.EqualText(Joined(Sorted(values)), "Alpha,beta,gamma", "values");
    char name[16];
    report.Equal(RegEnumKeyA(key.Get(), 3, name, sizeof name), ERROR_NO_MORE_ITEMS, "past the end");
    // The order is not promised, so the index of a name is looked up in the list just read. A name
    // that is not found would give the list's size, an index past the end.
    DWORD alpha = static_cast<DWORD>(std::find(values.begin(), values.end(), "Alpha") - values.begin());
    DWORD beta = static_cast<DWORD>(std::find(values.begin(), values.end(), "beta") - values.begin());

    report.Case("enumeration into short buffers");
    // The size given must leave room for the terminator: "Alpha" has 5 letters and needs 6 bytes.
    DWORD nameSize = 5, type = 0, dataSize = 0;
    report.Equal(RegEnumValueA(key.Get(), alpha, name, &nameSize, nullptr, &type, nullptr, nullptr),
                 ERROR_MORE_DATA, "a value name of 5 into 5");
    BYTE data[8];
    // Both sizes are read and written by the call, so they are set anew before each one that
    // depends on them.
    nameSize = sizeof name;
    dataSize = 2;
    report.Equal(RegEnumValueA(key.Get(), beta, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA,
                 "5 bytes of data into 2");
    // "beta" was stored with its terminator, 5 bytes. The needed size must be reported although
    // only 2 were offered.
    report.Equal(dataSize, 5, "the size needed");
    nameSize = sizeof name;
    dataSize = sizeof data;
    report.Equal(RegEnumValueA(key.Get(), beta, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS,
                 "room enough");
    report.EqualText(name, "beta", "name");
    // On the way out the name's size leaves the terminator out, 4 for "beta", whereas the data's
    // size counts it, because it is part of what was stored.
    report.Equal(nameSize, 4, "name size");
    report.Equal(type, REG_SZ, "type");
    report.EqualText(std::string(reinterpret_cast<char *>(data), dataSize), Terminated("beta"), "data");
    report.Equal(RegEnumValueA(key.Get(), 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
                 ERROR_NO_MORE_ITEMS, "values past the end");
    // Subkeys are looked up separately, as their order need not be that of the values.
    std::vector<std::string> keys = SubkeyNames(key.Get());
    DWORD alphaKey = static_cast<DWORD>(std::find(keys.begin(), keys.end(), "Alpha") - keys.begin());
    report.Equal(RegEnumKeyA(key.Get(), alphaKey, name, 5), ERROR_MORE_DATA, "a key name of 5 into 5");
    report.Equal(RegEnumKeyA(key.Get(), alphaKey, name, 6), ERROR_SUCCESS, "into 6");

    report.Case("enumerating an empty key");
    OpenedKey empty;
    // The subkey Alpha was created with nothing in it; the value of that name belongs to its
    // parent.
    report.Equal(RegOpenKeyA(key.Get(), "Alpha", empty.Out()), ERROR_SUCCESS, "open");
    nameSize = sizeof name;
    report.Equal(RegEnumKeyA(empty.Get(), 0, name, sizeof name), ERROR_NO_MORE_ITEMS, "subkeys");
    report.Equal(RegEnumValueA(empty.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
                 ERROR_NO_MORE_ITEMS, "values");
}

// The handle in doomed stays open while its key is deleted, because the last case needs a handle
// to a key that no longer exists.
void Deleting(Report &report, HKEY base) {
    report.Case("deleting keys");
    OpenedKey parent, doomed, nested;
    report.Equal(RegCreateKeyA(base, "Del", parent.Out()), ERROR_SUCCESS, "parent");
    report.Equal(RegCreateKeyA(parent.Get(), "Doomed", doomed.Out()), ERROR_SUCCESS, "doomed");
    report.Equal(SetBytes(doomed.Get(), "v", REG_SZ, "x"), ERROR_SUCCESS, "doomed's value");
    report.Equal(RegCreateKeyA(base, "Del\\Nested\\Inner", nested.Out()), ERROR_SUCCESS, "nested");
    // Nested exists only as the parent of Inner. A subkey blocks the deletion, whereas the value
    // in Doomed does not and goes with its key.
    report.Equal(RegDeleteKeyA(base, "Del\\Nested"), ERROR_ACCESS_DENIED, "a key with subkeys");
    report.Equal(RegDeleteKeyA(parent.Get(), "DOOMED"), ERROR_SUCCESS, "a key with a value");
    report.Equal(RegDeleteKeyA(parent.Get(), "Doomed"), ERROR_FILE_NOT_FOUND, "again");
    report.Equal(RegDeleteKeyA(base, "Del\\Nested\\Inner"), ERROR_SUCCESS, "by a path");
    // Deleting by a path removes the last component only, so Nested must survive the loss of
    // Inner.
    report.EqualText(Joined(SubkeyNames(parent.Get())), "Nested", "what is left");

    report.Case("deleting a key through its own handle (an empty subkey)");
    OpenedKey lone;
    report.Equal(RegCreateKeyA(base, "Del\\Lone", lone.Out()), ERROR_SUCCESS, "a key without subkeys");
    // An empty subkey means the key behind the handle. It has no subkeys and can go; the same call
    // on parent, which still holds Nested, must be refused.
    report.Equal(RegDeleteKeyA(lone.Get(), ""), ERROR_SUCCESS, "deleted");
    HKEY gone = nullptr;
    report.Equal(RegOpenKeyA(parent.Get(), "Lone", &gone), ERROR_FILE_NOT_FOUND, "gone");
    if (gone != nullptr) RegCloseKey(gone);
    report.Equal(RegDeleteKeyA(parent.Get(), ""), ERROR_ACCESS_DENIED, "a key with subkeys");
    report.Equal(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED, "HKEY_LOCAL_MACHINE");
    // Unlike opening, where null and empty mean the same, deleting accepts the empty subkey and
    // refuses the null one.
    report.Equal(RegDeleteKeyA(parent.Get(), nullptr), ERROR_INVALID_PARAMETER, "a null subkey");
    report.EqualText(Joined(SubkeyNames(parent.Get())), "Nested", "what is left");
    report.Case("a handle to a deleted key");
    report.Equal(SetBytes(doomed.Get(), "w", REG_SZ, "y"), ERROR_KEY_DELETED, "set");
    // The empty string from QueryBytes would also fit an empty value, so the status is what counts
    // here.
    LONG status = 0;
    QueryBytes(doomed.Get(), "v", &status);
    report.Equal(status, ERROR_KEY_DELETED, "query");
}

}  // namespace

// Each table works in subkeys of its own below one uniquely named key, so they do not disturb each
// other or another run. Clean-up is outside the branch and is tried even if the key could not be
// created.
void RegistryTables(Report &report) {
    report.Case("the run's own key");
    OpenedKey software;
    std::string own = UniqueName("registry");
    report.Equal(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", software.Out()), ERROR_SUCCESS, "Software");
    // Held as a plain handle, not an OpenedKey, so that it can be closed before DeleteTree removes
    // the key rather than at the end of the function.
    HKEY base = nullptr;
    if (report.Equal(RegCreateKeyA(software.Get(), own.c_str(), &base), ERROR_SUCCESS, own)) {
        AwkwardNamesRoundTrip(report, base);
        CaseOfNames(report, base);
        QuerySizesAndCodes(report, base);
        PathsOpenAndCreate(report, base);
        InvalidKeys(report, base);
        Enumeration(report, base);
        Deleting(report, base);
        RegCloseKey(base);
    }
    Nerix::Reg::DeleteTree(software.Get(), own);
    report.Case("the run's own key deleted");
    HKEY gone = nullptr;
    // Looked up through the Software key, which is still open; only the run's own key must be
    // gone.
    report.Equal(RegOpenKeyA(software.Get(), own.c_str(), &gone), ERROR_FILE_NOT_FOUND, "reopened");
}

}  // namespace Nerix::Test
