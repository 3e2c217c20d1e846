// The registry of the Linux build, on a private root: what only this layer
// has (the store's files, its handles, its order of names, the root taken from
// the environment, other users' rights, several processes writing at once).
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "awkward_registry_names.h"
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

// What Windows documents of these calls (codes, names matched without case,
// paths, enumeration into short buffers, deleted and invalid keys) is in the
// case tables of tests/win32, which run on this layer and under Wine. What
// follows is the layer's own: its files on disk, the handles it makes, the
// order it promises, and what only Linux has.

TEST(Names, AwkwardNamesStayInsideTheirKeyOnDisk) {
    TemporaryRegistry registry;
    OpenedKey parent;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Names", parent.Out()), ERROR_SUCCESS);
    for (const char *name : AwkwardRegistryNames) {
        SCOPED_TRACE(name);
        OpenedKey key;
        ASSERT_EQ(RegCreateKeyA(parent.Get(), name, key.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key.Get(), name, REG_SZ, std::string("data of ") + name), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key.Get(), std::string(name) + "\\x", REG_BINARY, "b"), ERROR_SUCCESS);
    }
    // Nothing reached beside the root.
    auto entries = registry.Snapshot();
    for (const auto &[path, content] : entries) EXPECT_EQ(path.rfind("root", 0), 0u) << path;
    EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE) == std::vector<std::string>{"Software"});
}

// Names are bytes here, with no code page behind them, and only ASCII letters
// fold. Windows folds the other letters of its code page too ('\xe9' and
// '\xc9' are one letter in 1252); the names the program uses are ASCII.
TEST(Names, OnlyAsciiLettersFold) {
    TemporaryRegistry registry;
    OpenedKey key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\MixedCase", key.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key.Get(), "caf\xe9", REG_SZ, "1"), ERROR_SUCCESS);
    LONG status = 0;
    QueryBytes(key.Get(), "CAF\xc9", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
}

// Windows hands out a closed key's value again, ignores a handle's two low
// bits and has more roots than HKEY_LOCAL_MACHINE. Here a handle carries a
// generation, must be a multiple of four, and the machine's key is the only
// root: each of these fails as a key that is no longer open.
TEST(Keys, StaleMisalignedAndOtherRootKeysAreInvalidHandles) {
    TemporaryRegistry registry;
    HKEY closed = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\H", &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // The freed slot is taken again; the old value must not reach the new key.
    OpenedKey reused;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\H", reused.Out()), ERROR_SUCCESS);
    ASSERT_NE(reused.Get(), closed);
    const HKEY invalid[] = {closed, HKEY_CURRENT_USER,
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

// Windows promises no order; the layer lists names sorted without regard to
// ASCII case, so that nerix-reg's output and an export are stable.
TEST(Keys, EnumerationIsSortedWithoutCase) {
    TemporaryRegistry registry;
    OpenedKey key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Enum", key.Out()), ERROR_SUCCESS);
    for (const char *name : {"beta", "Alpha", "Gamma"}) {
        OpenedKey sub;
        ASSERT_EQ(RegCreateKeyA(key.Get(), name, sub.Out()), ERROR_SUCCESS);
        ASSERT_EQ(SetBytes(key.Get(), name, REG_SZ, name), ERROR_SUCCESS);
    }
    EXPECT_EQ(SubkeyNames(key.Get()), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
    EXPECT_EQ(ValueNames(key.Get()), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
}

TEST(Keys, ADeletedKeyLeavesNothingInItsParentsDirectory) {
    TemporaryRegistry registry;
    OpenedKey parent, doomed, nested;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Del", parent.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(parent.Get(), "Doomed", doomed.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(doomed.Get(), "v", REG_SZ, "x"), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Nested\\Inner", nested.Out()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(parent.Get(), "DOOMED"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Del\\Nested\\Inner"), ERROR_SUCCESS);
    // Deleted through its own handle, the key is found in its parent by its inode.
    OpenedKey self;
    ASSERT_EQ(RegCreateKeyA(parent.Get(), "Self", self.Out()), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(self.Get(), "v", REG_SZ, "x"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(self.Get(), ""), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(self.Get(), ""), ERROR_KEY_DELETED);
    // A write through the deleted key's handle must not bring it back.
    EXPECT_NE(SetBytes(doomed.Get(), "w", REG_SZ, "y"), ERROR_SUCCESS);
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
