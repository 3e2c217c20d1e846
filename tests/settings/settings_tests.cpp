// The four settings operations against a private registry root.
#include "settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "executable_name.h"
#include "registry_values.h"
#include "temporary_registry.h"

namespace Nerix::Test {
namespace {

// How much of the key path exists before an operation.
enum class Store { Empty, SoftwareOnly, MakerOnly, ProductKey };

const char *StoreName(Store store) {
    switch (store) {
    case Store::Empty: return "empty root";
    case Store::SoftwareOnly: return "no maker key";
    case Store::MakerOnly: return "no product key";
    default: return "product key";
    }
}

// ASSERT_TRUE in a helper returns from the helper alone: a failure is recorded, but the calling
// test runs on. For Empty the path stays null and no key is made.
void Arrange(Store store) {
    const char *path = store == Store::SoftwareOnly ? "Software"
                       : store == Store::MakerOnly  ? MakerPath
                       : store == Store::ProductKey ? ProductPath
                                                    : nullptr;
    if (path != nullptr) {
        ASSERT_TRUE(MakeKey(path));
    }
}

// An absent value means nothing is stored, which is not the same as a stored value with no bytes:
// the first yields the default and false, the second an empty text and true. The capacity counts
// the terminator, so 4 leaves room for three characters.
struct StringCase {
    const char *what;
    Store store;
    std::optional<StoredValue> value;  // "v" under the product key
    int capacity;
    const char *defaultText;
    const char *expected;
    bool result;
};

TEST(ReadSettingString, LeavesTheValueOrTheDefaultTerminatedInsideTheCapacity) {
    // The cases hold c_str() pointers into this string, so it has to outlive the table.
    const std::string stored = "/opt/nerix/bin/nerix";
    // With capacity 4, "abcd" without a terminator would need five bytes, so the default is taken;
    // "abc" gets its terminator added and just fits. A stored value that does not fit is never
    // cut, but the default is: "defgh" comes out as "def". The result tells whether the stored
    // value was delivered, so it is false whenever the default was used.
    const StringCase cases[] = {
        {"empty root", Store::Empty, {}, 250, ".", ".", false},
        {"no maker key", Store::SoftwareOnly, {}, 250, ".", ".", false},
        {"no product key", Store::MakerOnly, {}, 250, ".", ".", false},
        {"no value", Store::ProductKey, {}, 250, ".", ".", false},
        {"with terminator", Store::ProductKey, Stored(REG_SZ, stored + '\0'), 250, ".", stored.c_str(), true},
        {"without terminator", Store::ProductKey, Stored(REG_SZ, stored), 250, ".", stored.c_str(), true},
        {"empty data", Store::ProductKey, Stored(REG_SZ, ""), 250, ".", "", true},
        {"empty string", Store::ProductKey, Stored(REG_SZ, std::string(1, '\0')), 250, ".", "", true},
        {"type not looked at", Store::ProductKey, Stored(REG_DWORD, "12\0\0"), 250, ".", "12", true},
        {"default cut", Store::ProductKey, {}, 4, "abcdef", "abc", false},
        {"capacity 1, default", Store::MakerOnly, {}, 1, "xyz", "", false},
        {"capacity 1, empty data", Store::ProductKey, Stored(REG_SZ, ""), 1, "xyz", "", true},
        {"capacity 1, too long", Store::ProductKey, Stored(REG_SZ, "a"), 1, "xyz", "", false},
        {"fills capacity with terminator", Store::ProductKey, Stored(REG_SZ, std::string("abc", 4)), 4, "d", "abc",
         true},
        {"fills capacity, no terminator", Store::ProductKey, Stored(REG_SZ, "abcd"), 4, "d", "d", false},
        {"one short of capacity, no terminator", Store::ProductKey, Stored(REG_SZ, "abc"), 4, "d", "abc", true},
        {"too long", Store::ProductKey, Stored(REG_SZ, "abcdefgh"), 4, "d", "d", false},
        {"too long, default cut too", Store::ProductKey, Stored(REG_SZ, "abcdefgh"), 4, "defgh", "def", false},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registry for each case, so that no value from an earlier row can answer for a
        // missing one.
        TemporaryRegistry registry;
        Arrange(c.store);
        if (c.value) {
            ASSERT_TRUE(Put(ProductPath, "v", c.value->type, c.value->bytes));
        }
        // Guard bytes behind the capacity must stay as they are.
        std::vector<char> buffer(static_cast<size_t>(c.capacity) + 8, '#');
        // The call is told the capacity and not the true size of the buffer, which is eight bytes
        // larger, so an overrun lands in the guard bytes and shows in the last check.
        EXPECT_EQ(ReadSettingString("v", buffer.data(), c.capacity, c.defaultText), c.result);
        EXPECT_STREQ(buffer.data(), c.expected);
        EXPECT_EQ(std::string(buffer.begin() + c.capacity, buffer.end()), "########");
    }
}

TEST(ReadSettingFlag, TrueOnlyForNonzeroDataOfAtMostFourBytes) {
    // The data decides, not the type: the text "1" with its terminator is the bytes 0x31 and 0,
    // which is nonzero and so true. The value 0x01000000 is true only if the fourth byte is looked
    // at as well. Five bytes give false although the first one is 1, because the data is longer
    // than four bytes.
    const struct {
        const char *what;
        Store store;
        std::optional<StoredValue> value;
        bool expected;
    } cases[] = {
        {"empty root", Store::Empty, {}, false},
        {"no maker key", Store::SoftwareOnly, {}, false},
        {"no product key", Store::MakerOnly, Stored(REG_DWORD, Dword(1)), false},
        {"missing", Store::ProductKey, {}, false},
        {"one", Store::ProductKey, Stored(REG_DWORD, Dword(1)), true},
        {"two", Store::ProductKey, Stored(REG_DWORD, Dword(2)), true},
        {"zero", Store::ProductKey, Stored(REG_DWORD, Dword(0)), false},
        {"high byte only", Store::ProductKey, Stored(REG_DWORD, Dword(0x01000000)), true},
        {"one byte set", Store::ProductKey, Stored(REG_BINARY, "\x01"), true},
        {"one byte clear", Store::ProductKey, Stored(REG_BINARY, std::string(1, '\0')), false},
        {"no data", Store::ProductKey, Stored(REG_DWORD, ""), false},
        {"string \"1\"", Store::ProductKey, Stored(REG_SZ, std::string("1", 2)), true},
        {"five bytes", Store::ProductKey, Stored(REG_BINARY, std::string("\x01\0\0\0\0", 5)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryRegistry registry;
        Arrange(c.store);
        if (c.value) {
            // In the maker-only case the flag is stored one level too high, and the reader must
            // not find it there. Storing it under the product key would create that key and spoil
            // the case.
            const char *path = c.store == Store::ProductKey ? ProductPath : MakerPath;
            ASSERT_TRUE(Put(path, "Acrobat-PDF-1.3", c.value->type, c.value->bytes));
        }
        EXPECT_EQ(ReadSettingFlag("Acrobat-PDF-1.3"), c.expected);
    }
}

TEST(WriteSettingFlag, StoresOneOrZeroOnlyWhereTheProductKeyExistsAndNoReaderCreatesIt) {
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        TemporaryRegistry registry;
        // Put makes the product key here, and the old value is a string, so the check below proves
        // that the write replaces the type along with the data.
        ASSERT_TRUE(Put(ProductPath, "EnableLogging", REG_SZ, "was a string"));
        WriteSettingFlag("EnableLogging", flag);
        EXPECT_EQ(Get(ProductPath, "EnableLogging"), Stored(REG_DWORD, Dword(flag ? 1 : 0)));
        // Read back in capitals, as value names are matched without regard to case.
        EXPECT_EQ(ReadSettingFlag("ENABLELOGGING"), flag);
    }
    for (Store store : {Store::Empty, Store::SoftwareOnly, Store::MakerOnly}) {
        SCOPED_TRACE(StoreName(store));
        TemporaryRegistry registry;
        Arrange(store);
        // Taken after Arrange, so any difference later comes from the three operations.
        auto before = registry.Snapshot();
        // None of the three value operations makes a key.
        char buffer[8];
        ReadSettingString("ExePath", buffer, sizeof buffer, ".");
        ReadSettingFlag("EnableLogging");
        WriteSettingFlag("EnableLogging", true);
        // On an empty root only the machine's own Software key may appear.
        if (store != Store::Empty) {
            EXPECT_EQ(registry.Snapshot(), before);
        }
        // The snapshot is not compared for the empty root, so these two checks are what shows
        // there that neither the maker key nor the product key was made.
        EXPECT_EQ(KeyExists(MakerPath), store == Store::MakerOnly);
        EXPECT_FALSE(KeyExists(ProductPath));
    }
}

// Every operation closes what it opened on every path: no descriptor (each
// open key holds one) survives it.
TEST(Settings, NoKeyStaysOpenOnAnyPath) {
    for (Store store : {Store::Empty, Store::SoftwareOnly, Store::MakerOnly, Store::ProductKey}) {
        SCOPED_TRACE(StoreName(store));
        TemporaryRegistry registry;
        Arrange(store);
        // For the other stores the left side is already true and Put is skipped; it would
        // otherwise create the product key and undo the arrangement. The text is longer than the
        // four-byte buffer, so the first read below takes the path for a value that does not fit.
        ASSERT_TRUE(store != Store::ProductKey || Put(ProductPath, "arg.1", REG_SZ, "too long for four"));
        // Counted after the registry is set up, so descriptors held by the fixture are part of the
        // baseline.
        int before = OpenDescriptorCount();
        char buffer[4];
        ReadSettingString("arg.1", buffer, sizeof buffer, "");
        ReadSettingString("missing", buffer, sizeof buffer, "");
        ReadSettingFlag("EnableLogging");
        WriteSettingFlag("EnableLogging", true);
        // The calls before this one meet the store as arranged; this one makes the keys that are
        // missing, so its place after them matters.
        RegisterExePath("/usr/bin/nerix -setup", "-setup");
        RegisterExePath("/usr/bin/nerix -setup=Other", "-setup=Other");
        // A name of 401 characters is over the limit of 299, so this runs the path where
        // registration fails.
        RegisterExePath(("/" + std::string(400, 'x')).c_str(), "");
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
    // Also when nothing may be created.
    TemporaryRegistry registry;
    int failures = RunAsNobody([] {
        int before = OpenDescriptorCount();
        bool registered = RegisterExePath("/usr/bin/nerix", "-setup");
        // The two faults add up to distinct results: 1 for a descriptor left open, 2 for a
        // registration that should have failed, 3 for both. Only 0 passes.
        return (OpenDescriptorCount() == before ? 0 : 1) + (registered ? 2 : 0);
    });
    EXPECT_EQ(failures, 0);
}

// Both flags are clear until stored, each reads back on its own, and nothing
// is stored while the product key is missing.
TEST(Settings, ReadSettingsGivesBackWhatWriteSettingsStored) {
    TemporaryRegistry registry;
    // The product key does not exist yet, so both flags set here must be lost, and the read after
    // it has to give false twice.
    WriteSettings(Settings{true, true});
    Settings missing = ReadSettings();
    EXPECT_FALSE(missing.enableLogging);
    EXPECT_FALSE(missing.pdf13);
    // Registering with a plain "-setup" makes the product key, which the writes in the loop depend
    // on.
    ASSERT_TRUE(RegisterExePath("/usr/bin/nerix", "-setup"));
    // The first two pairs differ in each flag, so flags swapped between writing and reading would
    // show. The last pair must overwrite the true left by the one before it.
    for (Settings stored : {Settings{true, false}, Settings{false, true}, Settings{false, false}}) {
        WriteSettings(stored);
        Settings read = ReadSettings();
        EXPECT_EQ(read.enableLogging, stored.enableLogging);
        EXPECT_EQ(read.pdf13, stored.pdf13);
    }
}

// One call of RegisterExePath and what it must leave behind. A missing path and a false result are
// separate things: an empty command line records nothing and still succeeds.
struct Registration {
    std::string commandLine;
    std::string argumentString;
    std::string key;                     // where "ExePath" lands (below the maker key)
    std::optional<std::string> exePath;  // none: nothing recorded
    bool result;
};

// The file this process runs, as the system resolved it.
std::string RunningExecutable() {
    char path[4096];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives -1 and with it an empty string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// An absolute program name is recorded as it stands; a relative or bare one
// would name another file from another folder, so the running executable's
// absolute path is recorded instead.
TEST(RegisterExePath, RecordsTheProgramNameOfTheCommandLine) {
    const std::string self = RunningExecutable();
    ASSERT_EQ(self.find(' '), std::string::npos) << "the cases below expect an unquoted path";
    // One slash and 298 letters make 299 characters, the longest name still recorded; one more is
    // refused.
    const std::string longest = "/" + std::string(298, 'p');  // 299 characters
    const std::string tooLong = longest + "p";
    // Two quotes, a slash and 296 letters are again 299, which shows that the quotes count towards
    // the limit.
    const std::string longestQuoted = "\"/" + std::string(296, 'p') + "\"";
    // The name ends at the first blank or tab, or behind the closing quote, and quotes are
    // recorded with it. A leading blank gives an empty name, so nothing is recorded. The key is
    // taken from the argument string only if that begins with "-setup=" in lower case and text
    // follows: "-setup=Other Name" gives "Other Name", while "-SETUP=Other", "-setup=" and "x
    // -setup=Other" all fall back to "Nerix".
    const Registration cases[] = {
        {"/usr/bin/nerix -setup", "-setup", "Nerix", "/usr/bin/nerix", true},
        {"\"/opt/my apps/nerix\" -setup", "-setup", "Nerix", "\"/opt/my apps/nerix\"", true},
        {"\"/opt/my apps/nerix\"-setup", "-setup", "Nerix", "\"/opt/my apps/nerix\"", true},
        {"/usr/bin/nerix", "", "Nerix", "/usr/bin/nerix", true},
        {"/usr/bin/nerix\targ", "arg", "Nerix", "/usr/bin/nerix", true},
        {"/opt/nerix.exe x.exe", "x.exe", "Nerix", "/opt/nerix.exe", true},
        {"\"/opt/unterminated quote", "", "Nerix", "\"/opt/unterminated quote", true},
        {"", "", "Nerix", {}, true},
        {" /usr/bin/nerix", "", "Nerix", {}, true},
        {"/usr/bin/nerix -setup=Other Name", "-setup=Other Name", "Other Name", "/usr/bin/nerix", true},
        {"/usr/bin/nerix -setup=Sub\\Deeper", "-setup=Sub\\Deeper", "Sub\\Deeper", "/usr/bin/nerix", true},
        {"/usr/bin/nerix -SETUP=Other", "-SETUP=Other", "Nerix", "/usr/bin/nerix", true},
        {"/usr/bin/nerix -setup=", "-setup=", "Nerix", "/usr/bin/nerix", true},
        {"/usr/bin/nerix x -setup=Other", "x -setup=Other", "Nerix", "/usr/bin/nerix", true},
        {longest, "", "Nerix", longest, true},
        {longestQuoted + " -setup", "-setup", "Nerix", longestQuoted, true},
        {tooLong, "", "Nerix", {}, false},
        {"nerix -setup", "-setup", "Nerix", self, true},
        {"./nerix", "", "Nerix", self, true},
        {"\"my apps/nerix\" -setup", "-setup", "Nerix", self, true},
        {"../bin/nerix -setup=Other", "-setup=Other", "Other", self, true},
        {"C:\\nerix.exe", "", "Nerix", self, true},
    };
    for (const Registration &c : cases) {
        SCOPED_TRACE("[" + c.commandLine + "] [" + c.argumentString + "]");
        TemporaryRegistry registry;
        EXPECT_EQ(RegisterExePath(c.commandLine.c_str(), c.argumentString.c_str()), c.result);
        std::string key = std::string(MakerPath) + "\\" + c.key;
        // The keys are made even when no path is recorded.
        EXPECT_TRUE(KeyExists(key));
        // Left at its default, this stands for a value that is not there, which is what Get is
        // expected to return when no path was recorded.
        StoredValue expected;
        // The path is stored with its terminator, which counts as part of the data compared.
        if (c.exePath) expected = Stored(REG_SZ, *c.exePath + '\0');
        EXPECT_EQ(Get(key, "ExePath"), expected);
        // Registering under another name must not make the product key as a side effect.
        if (c.key != "Nerix") {
            EXPECT_FALSE(KeyExists(ProductPath));
        }
    }
}

TEST(RegisterExePath, ReplacesAnEarlierPathAndLeavesOtherValues) {
    TemporaryRegistry registry;
    // Ten characters and the terminator make 11 bytes. The value's name is in lower case, so the
    // write to "ExePath" must replace this one instead of adding a second beside it.
    ASSERT_TRUE(Put(ProductPath, "exepath", REG_SZ, std::string("/old/nerix", 11)));
    ASSERT_TRUE(Put(ProductPath, "arg.1", REG_SZ, "-dKeep"));
    EXPECT_TRUE(RegisterExePath("/new/nerix -setup", "-setup"));
    EXPECT_EQ(Get(ProductPath, "ExePath"), Stored(REG_SZ, std::string("/new/nerix", 11)));
    EXPECT_EQ(Get(ProductPath, "arg.1"), Stored(REG_SZ, "-dKeep"));
    char buffer[250];
    EXPECT_TRUE(ReadSettingString("ExePath", buffer, sizeof buffer, "."));
    EXPECT_STREQ(buffer, "/new/nerix");
}

TEST(RegisterExePath, WithoutTheRightToWriteRecordsNothing) {
    // Without a key the creation has to fail; with the product key in place it is the writing of
    // the value that has to fail.
    for (Store store : {Store::Empty, Store::MakerOnly, Store::ProductKey}) {
        SCOPED_TRACE(StoreName(store));
        TemporaryRegistry registry;
        Arrange(store);
        auto before = registry.Snapshot();
        int result = RunAsNobody([] {
            bool registered = RegisterExePath("/usr/bin/nerix", "");
            // This call reports nothing back, so a write that got through would show only in the
            // snapshot compared below.
            WriteSettingFlag("EnableLogging", true);
            return registered ? 1 : 0;
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(registry.Snapshot(), before);
    }
}

// The Windows rule, scanned from the end of the command line.
TEST(ExecutableName, WindowsEndsBehindTheLastExe) {
    // The end is an offset just behind the name, and a closing quote directly after ".exe" belongs
    // to it: the first case has 33 characters up to ".exe" and 34 with the quote. As the last
    // ".exe" counts, "C:\nerix.exe x.exe" gives 18 and not 12. Zero means no name was found, which
    // includes ".exe" with nothing before it.
    const struct {
        const char *commandLine;
        size_t end;
    } cases[] = {
        {"\"C:\\Program Files\\Nerix\\nerix.exe\" -setup", 34},
        {"\"C:\\Program Files\\Nerix\\nerix.exe\"", 34},
        {"C:\\Nerix\\nerix.exe -setup", 18},
        {"C:\\NERIX\\NERIX.EXE", 18},
        {"C:\\Nerix\\nerix.Exe\" x", 19},
        {"C:\\nerix.exe x.exe", 18},
        {"C:\\nerix.exe \"x.exe\" y", 20},
        {"a.exe", 5},
        {"C:\\Nerix\\nerix -setup", 0},
        {".exe -setup", 0},
        {".exe", 0},
        {"exe", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ExeNameEndByExtension(c.commandLine), c.end) << c.commandLine;
}

// The Linux rule: where the command line's program name ends.
TEST(ExecutableName, LinuxEndsWithTheProgramName) {
    // An opening quote that is never closed takes the rest of the line, so "/opt/open behind a
    // quote ends at 10. A control character ends the name as a blank does, but the byte 0xe9 must
    // not, although it is negative where char is signed: that name runs on to 15.
    const struct {
        const char *commandLine;
        size_t end;
    } cases[] = {
        {"/usr/bin/nerix -setup", 14},
        {"/usr/bin/nerix", 14},
        {"\"/opt/my apps/nerix\" -setup", 20},
        {"\"/opt/my apps/nerix\"-setup", 20},
        {"\"/opt/open", 10},
        {"\"\" x", 2},
        {"/usr/bin/nerix\targ", 14},
        {"/usr/bin/n\x01x", 10},
        {"/opt/caf\xe9/nerix x", 15},
        {"C:\\nerix.exe x.exe", 12},
        {" x", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ExeNameEndByProgramName(c.commandLine), c.end) << c.commandLine;
    // The two rules disagree on this line, 6 by the program name and 12 by the last ".exe", so the
    // check shows which one is in force on Linux.
    EXPECT_EQ(ExecutableNameEnd("\"/a b\" c.exe"), ExeNameEndByProgramName("\"/a b\" c.exe"));
}

}  // namespace
}  // namespace Nerix::Test
