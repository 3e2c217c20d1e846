// The registry calls of the Linux build, on a private root: names, codes,
// handles, permissions, and several processes writing at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_walk.h"
#include "temporary_registry.h"

namespace Nerix::Test {
namespace {

class OpenedKey {
public:
    explicit OpenedKey(HKEY key = nullptr) : key_(key) {}
    ~OpenedKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    OpenedKey(const OpenedKey &) = delete;
    OpenedKey &operator=(const OpenedKey &) = delete;
    HKEY Get() const { return key_; }
    HKEY *Out() { return &key_; }

private:
    HKEY key_;
};

// Stores exactly `bytes`: the guard byte after them keeps RegSetValueExA from
// counting a terminator that follows a string, as it does on Windows.
LONG SetBytes(HKEY key, const std::string &name, DWORD type, const std::string &bytes) {
    std::string guarded = bytes + '#';
    return RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(guarded.data()),
                          static_cast<DWORD>(bytes.size()));
}

// The value's raw bytes, or the failure code in *status.
std::string QueryBytes(HKEY key, const std::string &name, LONG *status = nullptr, DWORD *type = nullptr) {
    std::vector<BYTE> data(1 << 20);
    DWORD size = static_cast<DWORD>(data.size());
    LONG result = RegQueryValueExA(key, name.c_str(), nullptr, type, data.data(), &size);
    if (status != nullptr) *status = result;
    if (result != ERROR_SUCCESS) return {};
    return std::string(reinterpret_cast<char *>(data.data()), size);
}

// Through the registry walk that nerix-reg uses, which stops at the first
// failure of the enumeration.
std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    Nerix::Reg::ListSubkeyNames(key, names);
    return names;
}

std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    Nerix::Reg::ListValueNames(key, names);
    return names;
}

std::string Upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

// Names Windows allows that would mean something else as file names, or clash
// with the store's own entries.
const char *const AwkwardKeyNames[] = {
    "Plain",  "with space", "..",     ".",     ".lock",      ".tmp-1-0", "=value", "a/b",
    "../../escaped", "100%", "%41",  "tab\there", "new\nline", "caf\xe9", "~tilde", "-setup=x",
};

TEST(Names, AwkwardKeyAndValueNamesRoundTripAndStayInsideTheirKey) {
    TemporaryRegistry registry;
    OpenedKey parent;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Names", parent.Out()), ERROR_SUCCESS);
    std::vector<std::string> expected;
    for (const char *name : AwkwardKeyNames) {
        SCOPED_TRACE(name);
        OpenedKey key;
        ASSERT_EQ(RegCreateKeyA(parent.Get(), name, key.Out()), ERROR_SUCCESS);
        // A value of the same name (and one with a backslash, which values may
        // hold) lives beside no subkey of that name.
        ASSERT_EQ(SetBytes(key.Get(), name, REG_SZ, std::string("data of ") + name), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key.Get(), std::string(name) + "\\x", REG_BINARY, "b"), ERROR_SUCCESS);
        expected.emplace_back(name);
    }
    for (const char *name : AwkwardKeyNames) {
        SCOPED_TRACE(name);
        OpenedKey key;
        ASSERT_EQ(RegOpenKeyA(parent.Get(), Upper(name).c_str(), key.Out()), ERROR_SUCCESS);
        EXPECT_EQ(QueryBytes(key.Get(), Upper(name)), std::string("data of ") + name);
        std::vector<std::string> values = ValueNames(key.Get());
        ASSERT_EQ(values.size(), 2u);
        EXPECT_TRUE(values[0] == name || values[1] == name);
        EXPECT_TRUE(SubkeyNames(key.Get()).empty());
    }
    std::vector<std::string> found = SubkeyNames(parent.Get());
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // Nothing reached beside the root.
    auto entries = registry.Snapshot();
    for (const auto &[path, content] : entries) EXPECT_EQ(path.rfind("root", 0), 0u) << path;
    EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE) == std::vector<std::string>{"Software"});
}

TEST(Names, MatchedWithoutCaseAndKeptAsFirstWritten) {
    TemporaryRegistry registry;
    OpenedKey first, second;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\MixedCase", first.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixedCASE", second.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(first.Get(), "ExePath", REG_SZ, "old"), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(second.Get(), "EXEPATH", REG_SZ, "new"), ERROR_SUCCESS);
    EXPECT_EQ(QueryBytes(first.Get(), "exepath"), "new");
    EXPECT_EQ(ValueNames(first.Get()), std::vector<std::string>{"ExePath"});
    OpenedKey software;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "software", software.Out()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(software.Get()), std::vector<std::string>{"MixedCase"});
    // Only ASCII letters fold; other bytes must match exactly.
    ASSERT_EQ(SetBytes(first.Get(), "caf\xe9", REG_SZ, "1"), ERROR_SUCCESS);
    LONG status = 0;
    QueryBytes(first.Get(), "CAF\xc9", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
}

TEST(Keys, PathsOpenCreateAndRefuseAsWindowsDoes) {
    TemporaryRegistry registry;
    const std::string longest(255, 'k');
    struct Case {
        bool create;
        std::string path;
        LONG status;
    } cases[] = {
        {false, "Software\\A\\B", ERROR_FILE_NOT_FOUND},
        {true, "Software\\A\\B", ERROR_SUCCESS},
        {false, "software\\a\\b", ERROR_SUCCESS},
        {false, "Software\\A\\B\\", ERROR_SUCCESS},
        {false, "Software\\Missing\\B", ERROR_FILE_NOT_FOUND},
        {true, "\\Software\\A", ERROR_BAD_PATHNAME},
        {true, "Software\\\\A", ERROR_BAD_PATHNAME},
        {true, "Software\\" + longest, ERROR_SUCCESS},
        {true, "Software\\" + longest + "k", ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.create ? "create " : "open ") + c.path);
        HKEY key = reinterpret_cast<HKEY>(1);
        LONG status = c.create ? RegCreateKeyA(HKEY_LOCAL_MACHINE, c.path.c_str(), &key)
                               : RegOpenKeyA(HKEY_LOCAL_MACHINE, c.path.c_str(), &key);
        EXPECT_EQ(status, c.status);
        if (status == ERROR_SUCCESS)
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        else
            EXPECT_EQ(key, nullptr);
    }
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", nullptr), ERROR_INVALID_PARAMETER);
    // No subkey: the old calls hand back the key itself.
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "", &same), ERROR_SUCCESS);
    EXPECT_EQ(same, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(Keys, ClosedStaleAndForgedKeysAreInvalidHandles) {
    TemporaryRegistry registry;
    HKEY closed = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\H", &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // The freed slot is taken again; the old value must not reach the new key.
    OpenedKey reused;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\H", reused.Out()), ERROR_SUCCESS);
    ASSERT_NE(reused.Get(), closed);
    const HKEY invalid[] = {closed, nullptr, reinterpret_cast<HKEY>(0x1234), HKEY_CURRENT_USER,
                            reinterpret_cast<HKEY>(reinterpret_cast<uintptr_t>(reused.Get()) + 1)};
    for (HKEY key : invalid) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(key));
        HKEY out = nullptr;
        char name[16];
        DWORD size = sizeof name;
        BYTE data[4];
        DWORD dataSize = sizeof data;
        EXPECT_EQ(RegOpenKeyA(key, "x", &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCreateKeyA(key, "x", &out), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, data, &dataSize), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegSetValueExA(key, "x", 0, REG_BINARY, data, 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteValueA(key, "x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyA(key, "x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyA(key, 0, name, sizeof name), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        if (key != HKEY_CURRENT_USER) {
            EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
        }
    }
    EXPECT_EQ(RegSetValueExA(reused.Get(), "still", 0, REG_BINARY, reinterpret_cast<const BYTE *>("1"), 1),
              ERROR_SUCCESS);
}

TEST(Keys, EnumerationIsSortedAndReportsShortBuffers) {
    TemporaryRegistry registry;
    OpenedKey key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Enum", key.Out()), ERROR_SUCCESS);
    for (const char *name : {"beta", "Alpha", "gamma"}) {
        OpenedKey sub;
        ASSERT_EQ(RegCreateKeyA(key.Get(), name, sub.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key.Get(), name, REG_SZ, name), ERROR_SUCCESS);
    }
    EXPECT_EQ(SubkeyNames(key.Get()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(ValueNames(key.Get()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    char name[16];
    EXPECT_EQ(RegEnumKeyA(key.Get(), 3, name, sizeof name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumKeyA(key.Get(), 0, name, 5), ERROR_MORE_DATA);  // "Alpha" needs 6
    EXPECT_EQ(RegEnumKeyA(key.Get(), 0, name, 6), ERROR_SUCCESS);

    DWORD nameSize = 5, type = 0, dataSize = 0;
    EXPECT_EQ(RegEnumValueA(key.Get(), 0, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
    BYTE data[8];
    nameSize = sizeof name;
    dataSize = 2;
    EXPECT_EQ(RegEnumValueA(key.Get(), 1, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 4u);
    nameSize = sizeof name;
    dataSize = sizeof data;
    ASSERT_EQ(RegEnumValueA(key.Get(), 1, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), "beta");
    EXPECT_EQ(nameSize, 4u);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), dataSize), "beta");
    EXPECT_EQ(RegEnumValueA(key.Get(), 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(Keys, DeletingTakesValuesAlongButNotSubkeys) {
    TemporaryRegistry registry;
    OpenedKey parent, doomed, nested;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Del", parent.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(parent.Get(), "Doomed", doomed.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(doomed.Get(), "v", REG_SZ, "x"), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Nested\\Inner", nested.Out()), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Nested"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(parent.Get(), "DOOMED"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(parent.Get(), "Doomed"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Nested\\Inner"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(parent.Get(), ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SubkeyNames(parent.Get()), std::vector<std::string>{"Nested"});
    // A handle to a deleted key writes nowhere.
    EXPECT_NE(SetBytes(doomed.Get(), "w", REG_SZ, "y"), ERROR_SUCCESS);
    LONG status = 0;
    QueryBytes(doomed.Get(), "v", &status);
    EXPECT_EQ(status, ERROR_KEY_DELETED);
    // Nothing is left behind in the parent's directory but the kept key.
    for (const auto &[path, content] : registry.Snapshot())
        EXPECT_TRUE(path.find("Del/") == std::string::npos || path.find("Del/Nested") != std::string::npos ||
                    path == "root/Software/Del/.lock")
            << path;
}

TEST(Root, FollowsTheEnvironmentAtEachOperation) {
    TemporaryRegistry first;
    std::filesystem::path second = first.Sandbox() / "second" / "root";
    OpenedKey a;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\OnlyInFirst", a.Out()), ERROR_SUCCESS);

    setenv("NERIX_REGISTRY_ROOT", second.c_str(), 1);
    OpenedKey missing;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\OnlyInFirst", missing.Out()), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(second));
    // Keys opened before the move stay where they were.
    EXPECT_EQ(SetBytes(a.Get(), "v", REG_SZ, "x"), ERROR_SUCCESS);

    setenv("NERIX_REGISTRY_ROOT", first.Root().c_str(), 1);
    OpenedKey again;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\OnlyInFirst", again.Out()), ERROR_SUCCESS);
    EXPECT_EQ(QueryBytes(again.Get(), "v"), "x");
}

// Every Windows machine has HKLM\Software. On a fresh store it opens as an
// empty key, yet nothing is made on disk until something is created or
// written under it.
TEST(Root, ReadingAFreshStoreMakesNothing) {
    TemporaryRegistry registry;
    std::filesystem::path fresh = registry.Sandbox() / "fresh" / "root";
    setenv("NERIX_REGISTRY_ROOT", fresh.c_str(), 1);
    const auto before = registry.Snapshot();

    OpenedKey software;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", software.Out()), ERROR_SUCCESS);
    OpenedKey maker;
    EXPECT_EQ(RegOpenKeyA(software.Get(), "Velmora", maker.Out()), ERROR_FILE_NOT_FOUND);
    OpenedKey deeper;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix", deeper.Out()), ERROR_FILE_NOT_FOUND);
    LONG status = 0;
    QueryBytes(software.Get(), "v", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    char name[64];
    EXPECT_EQ(RegEnumKeyA(software.Get(), 0, name, sizeof name), ERROR_NO_MORE_ITEMS);
    DWORD nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(software.Get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteValueA(software.Get(), "v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(software.Get(), "Velmora"), ERROR_FILE_NOT_FOUND);
    OpenedKey other;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Other", other.Out()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(registry.Snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // Creating under the opened key makes the root and Software as written first.
    OpenedKey created;
    ASSERT_EQ(RegCreateKeyA(software.Get(), "Velmora", created.Out()), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(fresh / "Software"));
    EXPECT_TRUE(SubkeyNames(software.Get()) == std::vector<std::string>{"Velmora"});
    EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE) == std::vector<std::string>{"Software"});
    setenv("NERIX_REGISTRY_ROOT", registry.Root().c_str(), 1);
}

TEST(Access, AnotherUserReadsButChangesNothing) {
    TemporaryRegistry registry;
    {
        OpenedKey key, sub;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix", key.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key.Get(), "ExePath", REG_SZ, std::string("/usr/bin/nerix", 15)), ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyA(key.Get(), "Sub", sub.Out()), ERROR_SUCCESS);
    }
    auto before = registry.Snapshot();
    int failures = RunAsNobody([] {
        int failed = 0;
        auto expect = [&](LONG got, LONG wanted) {
            if (got != wanted) {
                std::fprintf(stderr, "got %d, wanted %d\n", static_cast<int>(got), static_cast<int>(wanted));
                ++failed;
            }
        };
        HKEY key = nullptr, other = nullptr;
        expect(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix", &key), ERROR_SUCCESS);
        LONG status = 0;
        expect((QueryBytes(key, "exepath", &status), status), ERROR_SUCCESS);
        expect(SetBytes(key, "ExePath", REG_SZ, "/tmp/evil"), ERROR_ACCESS_DENIED);
        expect(SetBytes(key, "NewValue", REG_SZ, "x"), ERROR_ACCESS_DENIED);
        expect(RegDeleteValueA(key, "ExePath"), ERROR_ACCESS_DENIED);
        expect(RegCreateKeyA(key, "NewKey", &other), ERROR_ACCESS_DENIED);
        expect(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix\\Sub\\Deeper", &other), ERROR_ACCESS_DENIED);
        expect(RegDeleteKeyA(key, "Sub"), ERROR_ACCESS_DENIED);
        expect(RegCloseKey(key), ERROR_SUCCESS);
        return failed;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(registry.Snapshot(), before);
}

// A writer process replaces a large value over and over while this process
// reads it: every read sees one whole version, never a mix or a short one.
TEST(Processes, ReadersAlwaysSeeWholeValues) {
    TemporaryRegistry registry;
    OpenedKey key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Atomic", key.Out()), ERROR_SUCCESS);
    const std::string small(64 * 1024, 'a'), large(192 * 1024, 'b');
    ASSERT_EQ(SetBytes(key.Get(), "Big", REG_BINARY, small), ERROR_SUCCESS);
    pid_t writer = fork();
    if (writer == 0) {
        HKEY own = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Atomic", &own) != ERROR_SUCCESS) _exit(1);
        for (int i = 0; i < 300; ++i)
            if (SetBytes(own, i % 2 ? "BIG" : "big", REG_BINARY, i % 2 ? small : large) != ERROR_SUCCESS) _exit(2);
        _exit(0);
    }
    int reads = 0, torn = 0, status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        LONG result = 0;
        std::string got = QueryBytes(key.Get(), "Big", &result);
        ++reads;
        if (result != ERROR_SUCCESS || (got != small && got != large)) ++torn;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(ValueNames(key.Get()), std::vector<std::string>{"Big"});
    for (const auto &[path, content] : registry.Snapshot())
        EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
}

// Processes that create the same key and value in different cases at the same
// moment still make one of each.
TEST(Processes, RacingWritersInDifferentCasesMakeOneEntry) {
    TemporaryRegistry registry;
    const char *const variants[] = {"Shared", "SHARED", "shared", "sHaReD", "SHAred", "shaRED"};
    const int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (const char *variant : variants) {
            pid_t child = fork();
            if (child == 0) {
                close(gate[1]);
                char go;
                if (read(gate[0], &go, 1) != 0) _exit(3);  // released when the pipe closes
                std::string path = "Software\\Race" + std::to_string(round) + "\\" + variant;
                HKEY key = nullptr;
                if (RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) _exit(1);
                if (SetBytes(key, variant, REG_SZ, variant) != ERROR_SUCCESS) _exit(2);
                _exit(0);
            }
            children.push_back(child);
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        OpenedKey race, shared;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, ("Software\\Race" + std::to_string(round)).c_str(), race.Out()),
                  ERROR_SUCCESS);
        EXPECT_EQ(SubkeyNames(race.Get()).size(), 1u) << "round " << round;
        ASSERT_EQ(RegOpenKeyA(race.Get(), "shared", shared.Out()), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(shared.Get()).size(), 1u) << "round " << round;
    }
}

}  // namespace
}  // namespace Nerix::Test
