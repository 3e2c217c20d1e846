// nerix-reg run as a real process on a private registry root, and what it
// stores read back through the settings operations.
#include "settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "registry_values.h"
#include "run_program.h"
#include "temporary_folder.h"
#include "temporary_registry.h"

namespace Nerix::Test {
namespace {

// What one run of the tool left behind. The exit code starts at -1, which none of the tests here
// expects, so a ToolRun that was never filled in cannot pass for a real result.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Standard input is /dev/null, as in a script.
ToolRun RunTool(const std::vector<std::string> &arguments) {
    // NERIX_REG is a macro that has to expand to a string, the path of the program under test; the
    // test that kills an import hands the same macro to execl.
    std::vector<std::string> command = {NERIX_REG};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramOptions options;
    // Steps compare standard output exactly and standard error by its beginning, so the two
    // streams have to arrive separately.
    options.errorsApart = true;
    ProcessResult result = RunProgram(command, options);
    return ToolRun{result.exitCode, result.output, result.errors};
}

// The short root name goes in, but the tool prints HKEY_LOCAL_MACHINE in full, so expected output
// cannot be put together from this constant. It names the same key as ProductPath, which the
// settings helpers take without the root.
const char *const Key = "HKLM\\Software\\Velmora\\Nerix";
// Printed to standard output on success, while errors go to standard error. The line feed is part
// of the exact comparison.
const char *const Done = "The operation completed successfully.\n";
const char *const NotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

// One call of the tool and what it must answer. The steps of an array share one store, so a step's
// expected output depends on those before it, and moving one can break later ones.
struct Step {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;      // exact
    std::string errStart;  // stderr begins with it ("" = stderr empty)
};

// Runs the steps in order and checks each one's exit code and output.
template <size_t Count> void RunSteps(const Step (&steps)[Count]) {
    // Expectations, not assertions, are used below, so a failed step does not end the run. Because
    // later steps build on the store it left, read the first failure first.
    for (const Step &step : steps) {
        std::string command;
        // Brackets show where each argument begins and ends, so that "-dNOPAUSE -r72" is seen to
        // be one argument: [/d] [-dNOPAUSE -r72].
        for (const std::string &argument : step.arguments) command += " [" + argument + "]";
        SCOPED_TRACE(command);
        ToolRun run = RunTool(step.arguments);
        EXPECT_EQ(run.exitCode, step.exitCode);
        EXPECT_EQ(run.out, step.out);
        // The empty case needs its own branch: rfind("", 0) gives 0 for whatever text it searches,
        // so the prefix check below would accept any error output.
        if (step.errStart.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_EQ(run.err.rfind(step.errStart, 0), 0u) << run.err;
    }
}

// One administrator's session, step by step; each step sees what the earlier
// ones stored.
TEST(NerixReg, QueryAddAndDeleteAsRegExe) {
    // Starts without the product's key, which the first step relies on when it expects NotFound.
    TemporaryRegistry registry;
    // A value name matches in any case but keeps its first spelling: EnableLogging is set again as
    // enablelogging with /f and still prints under the old name, with 0x1F shown as 0x1f. Without
    // /f, and with no one to answer on standard input, replacing and deleting fail. 4294967296 is
    // 2^32, one more than a REG_DWORD holds. The default value is added last and yet listed first.
    // Deleting Velmora takes Nerix and Sub with it but leaves Software, which then prints with no
    // values.
    const Step steps[] = {
        {{"query", Key}, 1, "", NotFound},
        {{"add", Key, "/v", "arg.1", "/d", "-dNOPAUSE -r72"}, 0, Done, ""},
        {{"add", Key, "/v", "EnableLogging", "/t", "REG_DWORD", "/d", "1"}, 0, Done, ""},
        {{"add", Key, "/v", "ENABLELOGGING", "/t", "REG_DWORD", "/d", "0"}, 1, "", "ERROR: "},
        {{"add", Key, "/v", "enablelogging", "/t", "reg_dword", "/d", "0x1F", "/f"}, 0, Done, ""},
        {{"add", std::string(Key) + "\\Sub"}, 0, Done, ""},
        {{"add", "HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix", "/ve", "/d", "default text"}, 0, Done, ""},
        {{"query", "hkey_local_machine\\Software\\Velmora\\Nerix\\"},
         0,
         "\nHKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\n"
         "    (Default)    REG_SZ    default text\n"
         "    arg.1    REG_SZ    -dNOPAUSE -r72\n"
         "    EnableLogging    REG_DWORD    0x1f\n"
         "\n"
         "HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\\Sub\n",
         ""},
        {{"query", Key, "/v", "ARG.1"}, 0, "\nHKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\n    arg.1    REG_SZ    -dNOPAUSE -r72\n\n", ""},
        {{"query", Key, "/v", "arg.2"}, 1, "", NotFound},
        {{"add", Key, "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"}, 1, "", "ERROR: "},
        {{"add", Key, "/v", "n", "/t", "REG_DWORD", "/d", "12abc"}, 1, "", "ERROR: "},
        {{"add", Key, "/v", "n", "/t", "REG_BINARY", "/d", "00"}, 1, "", "ERROR: "},
        {{"add", Key, "/d", "no value name"}, 1, "", "ERROR: Invalid syntax."},
        {{"add", Key, "/v"}, 1, "", "ERROR: Invalid syntax."},
        {{"add", Key, "/x"}, 1, "", "ERROR: Invalid syntax."},
        {{"query", "HKCU\\Software"}, 1, "", "ERROR: Invalid key name."},
        {{"list", Key}, 1, "", "ERROR: Invalid syntax."},
        {{"query"}, 1, "", "ERROR: Invalid syntax."},
        {{"delete", Key, "/v", "arg.1"}, 1, "", "ERROR: "},
        {{"delete", Key, "/v", "Arg.1", "/f"}, 0, Done, ""},
        {{"delete", Key, "/v", "arg.1", "/f"}, 1, "", NotFound},
        {{"delete", "HKLM\\Software\\Velmora"}, 1, "", "ERROR: "},
        {{"delete", "HKLM", "/f"}, 1, "", "ERROR: Invalid key name."},
        {{"query", Key, "/v", "EnableLogging"}, 0, "\nHKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\n    EnableLogging    REG_DWORD    0x1f\n\n", ""},
        {{"delete", "HKLM\\Software\\Velmora", "/f"}, 0, Done, ""},
        {{"query", Key}, 1, "", NotFound},
        {{"query", "HKLM\\Software"}, 0, "\nHKEY_LOCAL_MACHINE\\Software\n\n", ""},
    };
    RunSteps(steps);
}

// Crosses from one process to another: the tool writes the store, then this process reads the same
// store through the settings operations, and after that the other way round with ExePath.
TEST(NerixReg, WhatItStoresIsWhatTheServerReads) {
    TemporaryRegistry registry;
    // No /t is given, so the value is stored as REG_SZ, the type ReadSettingString is then shown
    // to read.
    ASSERT_EQ(RunTool({"add", Key, "/v", "arg.3", "/d", "-dTextAlphaBits=4"}).exitCode, 0);
    ASSERT_EQ(RunTool({"add", Key, "/v", "Acrobat-PDF-1.3", "/t", "REG_DWORD", "/d", "1"}).exitCode, 0);
    char buffer[250];
    EXPECT_TRUE(ReadSettingString("arg.3", buffer, sizeof buffer, ""));
    EXPECT_STREQ(buffer, "-dTextAlphaBits=4");
    EXPECT_TRUE(ReadSettingFlag("Acrobat-PDF-1.3"));
    // And what setup recorded shows as reg.exe would show it.
    ASSERT_TRUE(RegisterExePath("\"/opt/my apps/nerix\" -setup", "-setup"));
    ToolRun run = RunTool({"query", Key, "/v", "ExePath"});
    EXPECT_EQ(run.exitCode, 0);
    // RegisterExePath was given the whole command line and the switch to cut off: "/opt/my
    // apps/nerix" -setup is stored without the blank and -setup, but with its quotes, which keep
    // the path with a blank in one piece.
    EXPECT_EQ(run.out, "\nHKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\n    ExePath    REG_SZ    \"/opt/my apps/nerix\"\n\n");
}

// Each request here is well formed and carries /f where it replaces or deletes, so that the
// refusal can only come from the user's rights and not from a missing confirmation.
TEST(NerixReg, AnotherUserIsDeniedAndNothingChanges) {
    TemporaryRegistry registry;
    ASSERT_EQ(RunTool({"add", Key, "/v", "arg.1", "/d", "x"}).exitCode, 0);
    auto before = registry.Snapshot();
    const std::vector<std::vector<std::string>> attempts = {
        {"add", Key, "/v", "arg.1", "/d", "y", "/f"},
        {"add", std::string(Key) + "\\New"},
        {"delete", Key, "/v", "arg.1", "/f"},
        {"delete", Key, "/f"},
    };
    for (const auto &attempt : attempts) {
        SCOPED_TRACE(attempt[0] + " " + attempt[1]);
        // RunAsNobody hands back just a number, so the lambda sums up its checks as 0 for the
        // expected refusal and 1 for anything else, and the expectation is made out here.
        int result = RunAsNobody([&] {
            ToolRun run = RunTool(attempt);
            return run.exitCode == 1 && run.err == "ERROR: Access is denied.\n" ? 0 : 1;
        });
        EXPECT_EQ(result, 0);
    }
    // import too, before it has written anything.
    std::string file = (registry.Sandbox() / "settings.reg").string();
    {
        // The inner block closes the stream, so the text is fully written before the tool opens
        // the file.
        std::ofstream out(file, std::ios::binary);
        out << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n"
               "\"arg.1\"=\"y\"\r\n";
    }
    // Readable for other users whatever the umask is. Otherwise the import could fail on reading
    // the file and the test would not reach the store's own refusal.
    chmod(file.c_str(), 0644);
    before = registry.Snapshot();
    int result = RunAsNobody([&] {
        ToolRun run = RunTool({"import", file});
        // The message names the file but no line, since nothing in the file is at fault; a
        // malformed file gets ", line N" after its name instead.
        return run.exitCode == 1 && run.err.rfind("ERROR: " + file + ": Access is denied", 0) == 0 &&
                       run.err.find("Nothing was imported.\n") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(result, 0);
    // Reading stays open to the other user: the same key that could not be changed is still listed
    // with exit code 0.
    EXPECT_EQ(RunAsNobody([&] { return RunTool({"query", Key}).exitCode; }), 0);
    EXPECT_EQ(registry.Snapshot(), before);
}

TEST(NerixReg, HelpNamesTheVerbsAndTheForceRule) {
    TemporaryRegistry registry;
    // Both spellings must give the same help with exit code 0, unlike an unknown verb such as
    // "list", which is an error.
    for (const char *help : {"--help", "/?"}) {
        ToolRun run = RunTool({help});
        EXPECT_EQ(run.exitCode, 0);
        // Looks for single pieces, so the wording between them can change freely. Changing a usage
        // line or dropping one of the named rules fails here.
        for (const char *text : {"nerix-reg query KEY [/v NAME | /ve] [/s]", "nerix-reg export KEY FILE [/y]",
                                 "nerix-reg import FILE", "/f", "forward slash", "HKLM/Software",
                                 "Windows Registry Editor Version 5.00", "UTF-16LE"})
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

// ---- forward slashes ------------------------------------------------------------

// reg.exe splits a key path at backslashes only: a slash behind the root
// makes an unknown root, and inside the path it is part of a key's name.
TEST(NerixReg, ForwardSlashesSeparateNothing) {
    TemporaryRegistry registry;
    // The first three put the slash right behind the root, so the whole text up to the next
    // backslash is taken as a root name and refused. In the fourth the root ends at a backslash,
    // and "a/b" is then one key directly below Software, as the last step lists it.
    const Step steps[] = {
        {{"query", "HKLM/Software"}, 1, "", "ERROR: Invalid key name."},
        {{"add", "HKLM/Software/Velmora/Nerix", "/v", "x", "/d", "y"}, 1, "", "ERROR: Invalid key name."},
        {{"export", "HKLM/Software", "unused.reg"}, 1, "", "ERROR: Invalid key name."},
        {{"add", "HKLM\\Software\\a/b", "/v", "x", "/d", "y"}, 0, Done, ""},
        {{"query", "HKLM\\Software"}, 0, "\nHKEY_LOCAL_MACHINE\\Software\n\nHKEY_LOCAL_MACHINE\\Software\\a/b\n", ""},
    };
    RunSteps(steps);
    EXPECT_TRUE(KeyExists("Software\\a/b"));
    // Would be true if the slash had been taken for a separator, with b made below a.
    EXPECT_FALSE(KeyExists("Software\\a"));
    // The length 2 is written out because the data is "y" and its terminator; built from the bare
    // literal, the string would end before the NUL. It shows that /d text is stored with the
    // terminator.
    EXPECT_EQ(Get("Software\\a/b", "x"), Stored(REG_SZ, std::string("y\0", 2)));
}

// ---- query /s -------------------------------------------------------------------

TEST(NerixReg, QueryWithSShowsTheWholeTree) {
    TemporaryRegistry registry;
    // Data is given as raw bytes, so the terminator has to be counted: "top" is 4 bytes and "-r72"
    // is 5.
    ASSERT_TRUE(Put(ProductPath, "", REG_SZ, std::string("top\0", 4)));
    ASSERT_TRUE(Put(ProductPath, "arg.1", REG_SZ, std::string("-r72\0", 5)));
    // A key without values: the full listing shows it by its path alone, while the searches by
    // name leave it out.
    ASSERT_TRUE(MakeKey(std::string(ProductPath) + "\\Empty"));
    ASSERT_TRUE(Put(std::string(ProductPath) + "\\Sub", "arg.1", REG_DWORD, Dword(1)));
    ASSERT_TRUE(Put(std::string(ProductPath) + "\\Sub\\Deeper", "n", REG_DWORD, Dword(0)));
    const std::string top = "HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix";
    // With /s alone each key is printed, parents before children. With /v or /ve only keys holding
    // a match are printed, followed by a count: ARG.1 is found in the top key and in Sub, so 2,
    // and the default value only in the top key, so 1. A search without a match still exits with
    // 0, unlike /v without /s, but a missing start key is an error either way.
    const Step steps[] = {
        {{"query", Key, "/s"},
         0,
         "\n" + top + "\n"
         "    (Default)    REG_SZ    top\n"
         "    arg.1    REG_SZ    -r72\n"
         "\n" + top + "\\Empty\n"
         "\n" + top + "\\Sub\n"
         "    arg.1    REG_DWORD    0x1\n"
         "\n" + top + "\\Sub\\Deeper\n"
         "    n    REG_DWORD    0x0\n"
         "\n",
         ""},
        {{"query", Key, "/v", "ARG.1", "/s"},
         0,
         "\n" + top + "\n"
         "    arg.1    REG_SZ    -r72\n"
         "\n" + top + "\\Sub\n"
         "    arg.1    REG_DWORD    0x1\n"
         "\n"
         "End of search: 2 match(es) found.\n",
         ""},
        {{"query", Key, "/ve", "/s"},
         0,
         "\n" + top + "\n"
         "    (Default)    REG_SZ    top\n"
         "\n"
         "End of search: 1 match(es) found.\n",
         ""},
        {{"query", Key, "/v", "none", "/s"}, 0, "\nEnd of search: 0 match(es) found.\n", ""},
        {{"query", std::string(Key) + "\\Missing", "/s"}, 1, "", NotFound},
        {{"add", Key, "/v", "x", "/s"}, 1, "", "ERROR: Invalid syntax."},
        {{"delete", Key, "/s", "/f"}, 1, "", "ERROR: Invalid syntax."},
    };
    RunSteps(steps);
}

// ---- export and import ------------------------------------------------------------

// UTF-8 text (of the Basic Multilingual Plane) as UTF-16LE.
std::string Utf16Le(const std::string &utf8) {
    std::string out;
    // Advances by whole characters, since i grows by the length found from the lead byte.
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        unsigned point = lead;
        // Expects well-formed text: 0xC3 is below 0xE0 and so begins two bytes, 0xE2 begins three.
        // A lead byte of a four-byte character would be read as three, which is why text with such
        // characters must not be passed in.
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
        if (length > 1) point = lead & (length == 2 ? 0x1F : 0x0F);
        // Each following byte adds six bits. For C3 BC, the lead gives 0x03, and 0x03 << 6 | 0x3C
        // is 0xFC, written below as FC 00.
        for (size_t k = 1; k < length; ++k) point = point << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out += static_cast<char>(point & 0xFF);
        out += static_cast<char>(point >> 8);
        i += length;
    }
    return out;
}

// U+FEFF with its low byte first. It takes two bytes, which the wrapping check cuts off before it
// counts characters.
const std::string Bom16 = "\xFF\xFE";

// One value exactly as the store holds it: the bytes include a terminator only where the table
// puts one, and the type may be a number that has no name.
struct TreeValue {
    std::string path;  // below HKEY_LOCAL_MACHINE
    std::string name;
    DWORD type;
    std::string bytes;
};

// Adds the terminator that string data normally carries in the registry. Appending the literal
// "\0" would add nothing, because it reads as an empty C string.
std::string Text(const std::string &text) { return text + std::string(1, '\0'); }

// What a store may hold that a .reg file must carry over unchanged.
std::vector<TreeValue> RoundTripTree() {
    const std::string product = ProductPath;
    std::string binary;
    // Two hundred different bytes, as multiples of 7 repeat modulo 256 only after 256 steps. At
    // three characters a byte, "xx,", they need some 600 characters, so the export has to wrap
    // them.
    for (int i = 0; i < 200; ++i) binary += static_cast<char>(i * 7);
    // Several entries differ from a neighbour by one detail that the file must keep: "empty
    // string" holds one NUL and "no bytes at all" holds nothing; "no terminator" is three bytes,
    // not four; "short dword" has two bytes, so the dword: form cannot express it. The value named
    // @ must not become the default value, whose name is empty. The length 15 of "multi" counts 3
    // + 1 + 9 + 1 characters and the closing NUL.
    return {
        {product, "", REG_SZ, Text("the default value")},
        {product, "name with blanks", REG_SZ, Text("text with blanks")},
        {product, "say \"hi\"", REG_SZ, Text("\"quoted\" text")},
        {product, "back\\slash\\", REG_SZ, Text("C:\\Program Files\\Nerix\\")},
        {product, "\\\"", REG_SZ, Text("\\\"\\")},
        {product, "@", REG_SZ, Text("a value named @, not the default")},
        {product, "=", REG_SZ, Text("=")},
        {product, "dword zero", REG_DWORD, Dword(0)},
        {product, "dword all ones", REG_DWORD, Dword(0xFFFFFFFF)},
        {product, "empty string", REG_SZ, Text("")},
        {product, "no bytes at all", REG_SZ, ""},
        {product, "no terminator", REG_SZ, "abc"},
        {product, "two lines", REG_SZ, Text("one\r\ntwo")},
        {product, "inner NUL", REG_SZ, std::string("a\0b\0", 4)},
        {product, "not ASCII", REG_SZ, Text("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x91\xBB")},
        {product, "expand", REG_EXPAND_SZ, Text("%TEMP%\\nerix")},
        {product, "multi", REG_MULTI_SZ, std::string("one\0two words\0\0", 15)},
        {product, "binary", REG_BINARY, binary},
        {product, "empty binary", REG_BINARY, ""},
        {product, "qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {product, "none", REG_NONE, ""},
        {product, "short dword", REG_DWORD, std::string("\x01\x02", 2)},
        {product, "own type", 0x12345, "\x7F"},
        {product + "\\key with blanks", "x", REG_SZ, Text("1")},
        {product + "\\slash/in name", "x", REG_SZ, Text("2")},
        {product + "\\[brackets]", "", REG_DWORD, Dword(3)},
        {product + "\\a\\b\\c", "deep", REG_SZ, Text("4")},
        // Names, not steps up: they stay inside the store.
        {product + "\\..\\.", "up", REG_SZ, Text("5")},
    };
}

// A round trip in two stores: fill one, export it, import the file into a second, empty one, then
// compare values, listing and a second export with the first.
TEST(NerixReg, ExportThenImportIntoAnEmptyStoreGivesBackTheSameTree) {
    TemporaryFolder files("regfiles");
    const std::string first = (files / "first.reg"), second = (files / "second.reg");
    const std::vector<TreeValue> tree = RoundTripTree();
    // Declared outside the block because the first store ends with it; this listing, the tree and
    // the exported file are what the second store is compared with.
    std::string listed;
    {
        TemporaryRegistry registry;
        // Stops at the first value that cannot be stored, since each later comparison assumes the
        // complete tree.
        for (const TreeValue &value : tree) ASSERT_TRUE(Put(value.path, value.name, value.type, value.bytes)) << value.name;
        ASSERT_TRUE(MakeKey(std::string(ProductPath) + "\\empty key"));
        listed = RunTool({"query", Key, "/s"}).out;
        ToolRun run = RunTool({"export", Key, first});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, Done);
    }
    // As reg.exe writes it: UTF-16LE with its mark, CRLF, the header, then
    // the key itself first.
    std::string file = ReadFile(first);
    // rfind with position 0 tests the beginning only. The default value has to come first among
    // the values, written as @ without quotes.
    EXPECT_EQ(file.rfind(Bom16 + Utf16Le("Windows Registry Editor Version 5.00\r\n\r\n"
                                         "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n"
                                         "@=\"the default value\"\r\n"),
                         0),
              0u);
    // Shows which form each kind of data takes. Text that does not end in exactly its terminator
    // cannot go out in quotes: "abc" without one becomes hex(1) with each character as two bytes.
    // The number in hex() is the type, in hexadecimal, so b is 11, REG_QWORD. An empty key is just
    // its bracket line and a blank line.
    for (const char *line : {"\"dword zero\"=dword:00000000\r\n", "\"dword all ones\"=dword:ffffffff\r\n",
                             "\"say \\\"hi\\\"\"=\"\\\"quoted\\\" text\"\r\n", "\"empty string\"=\"\"\r\n",
                             "\"@\"=\"a value named @, not the default\"\r\n", "\"qword\"=hex(b):01,02,03",
                             "\"no terminator\"=hex(1):61,00,62,00,63,00\r\n", "\"none\"=hex(0):\r\n",
                             "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\\empty key]\r\n\r\n"})
        EXPECT_NE(file.find(Utf16Le(line)), std::string::npos) << line;
    // regedit's wrapping: no line over 80 characters.
    size_t start = 0;
    // Without the two bytes of the mark, offset 0 is the start of the first line.
    std::string text = file.substr(2);
    // CR LF is four bytes in UTF-16LE, so the next line starts at end + 4, and half the byte
    // distance is the number of characters: a line of 80 spans 160 bytes.
    for (size_t end; (end = text.find(Utf16Le("\r\n"), start)) != std::string::npos; start = end + 4)
        EXPECT_LE((end - start) / 2, 80u);

    TemporaryRegistry empty;
    // Makes sure the values found later come from the import and were not there before.
    ASSERT_FALSE(KeyExists(ProductPath));
    ToolRun run = RunTool({"import", first});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, Done);
    // Compares type and bytes, so a value that prints alike but lost its terminator or changed its
    // type is noticed.
    for (const TreeValue &value : tree) EXPECT_EQ(Get(value.path, value.name), Stored(value.type, value.bytes)) << value.name;
    EXPECT_TRUE(KeyExists(std::string(ProductPath) + "\\empty key"));
    std::vector<std::string> besideTheRoot;
    for (const auto &entry : std::filesystem::directory_iterator(empty.Sandbox()))
        besideTheRoot.push_back(entry.path().filename().string());
    // The import works on a copy beside the store's root folder; after a successful run the root
    // must be the only entry left in the sandbox.
    EXPECT_EQ(besideTheRoot, std::vector<std::string>{"root"});
    EXPECT_EQ(RunTool({"query", Key, "/s"}).out, listed);
    ASSERT_EQ(RunTool({"export", Key, second}).exitCode, 0);
    // Byte for byte the same, so the order of keys and values in an export must not depend on
    // whether the store was filled by single calls or by an import.
    EXPECT_EQ(ReadFile(second), file);
}

// How the file is encoded, and the one line (its number, from 1) that the
// encoding then puts the content after.
struct Encoding {
    const char *name;
    // A plain function pointer; the lambdas of the table convert to it because they capture
    // nothing. Each takes UTF-8 text and returns the bytes to put in the file.
    std::string (*encode)(const std::string &);
};

// Tests run over all of these, so an expected line number has to hold for each encoding. The
// second entry passes the text on as it is: with HandWritten, which has letters outside ASCII, it
// gives UTF-8 without a mark. The first goes through Utf16Le and shares its limit on characters.
const Encoding Encodings[] = {
    {"UTF-16LE with a byte-order mark", [](const std::string &text) { return Bom16 + Utf16Le(text); }},
    {"plain ASCII", [](const std::string &text) { return text; }},
    {"UTF-8 with a byte-order mark", [](const std::string &text) { return "\xEF\xBB\xBF" + text; }},
};

// Written by hand the way reg.exe writes a file, with what regedit adds: a
// comment, wrapped hex data, deleting a value and a key.
const char *const HandWritten =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; settings for the print room\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Nerix]\r\n"
    "\"ExePath\"=\"\\\"C:\\\\Program Files\\\\Nerix\\\\nerix.exe\\\"\"\r\n"
    "\"EnableLogging\"=dword:00000001\r\n"
    "\"Acrobat-PDF-1.3\"=dword:0\r\n"
    "@=\"\"\r\n"
    "\"arg.1\"=\"-dNOPAUSE\"\r\n"
    "\"old\"=-\r\n"
    "\"path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,\\\r\n"
    "  00,00\r\n"
    "\"list\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"blob\"=hex:de,ad, be ,ef\r\n"
    "\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Nerix\\Stale]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Nerix\\Fonts]\r\n"
    "\"Gr\xC3\xBC\xC3\x9F" "e\"=\"\xC3\xA9t\xC3\xA9\"\r\n"
    "\r\n";

TEST(NerixReg, ImportsAFileWrittenByHandAsRegExeWritesOne) {
    TemporaryFolder files("regfiles");
    for (const Encoding &encoding : Encodings) {
        SCOPED_TRACE(encoding.name);
        // A new store for each encoding, so that values from the round before cannot hide a failed
        // import.
        TemporaryRegistry registry;
        // These three are put in first so that the file has something to act on: a value to
        // delete, one to replace, and a key to remove that has another key below it.
        ASSERT_TRUE(Put(ProductPath, "old", REG_SZ, Text("to be deleted")));
        ASSERT_TRUE(Put(ProductPath, "arg.1", REG_SZ, Text("replaced")));
        ASSERT_TRUE(Put(std::string(ProductPath) + "\\Stale\\Below", "x", REG_SZ, Text("gone")));
        std::string file = (files / "hand.reg");
        WriteFile(file, encoding.encode(HandWritten));
        ToolRun run = RunTool({"import", file});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, Done);
        EXPECT_EQ(Get(ProductPath, "ExePath"), Stored(REG_SZ, Text("\"C:\\Program Files\\Nerix\\nerix.exe\"")));
        EXPECT_EQ(Get(ProductPath, "EnableLogging"), Stored(REG_DWORD, Dword(1)));
        // Written as dword:0, so fewer than eight digits are accepted; nine are refused, as the
        // malformed cases show.
        EXPECT_EQ(Get(ProductPath, "Acrobat-PDF-1.3"), Stored(REG_DWORD, Dword(0)));
        // An empty string is a value with just its terminator, not a missing value.
        EXPECT_EQ(Get(ProductPath, ""), Stored(REG_SZ, Text("")));
        EXPECT_EQ(Get(ProductPath, "arg.1"), Stored(REG_SZ, Text("-dNOPAUSE")));
        EXPECT_FALSE(Get(ProductPath, "old").found);
        // The hex data is UTF-16LE and continues on a second line after a backslash. 25,00 becomes
        // "%", and so on up to 00,00, which becomes the single NUL that Text adds.
        EXPECT_EQ(Get(ProductPath, "path"), Stored(REG_EXPAND_SZ, Text("%TEMP%")));
        // Ten bytes of UTF-16 become five in the store: a, NUL, b, NUL, and the NUL that ends the
        // list.
        EXPECT_EQ(Get(ProductPath, "list"), Stored(REG_MULTI_SZ, std::string("a\0b\0\0", 5)));
        // Plain hex: is binary data, so its bytes are stored as they stand and not converted from
        // UTF-16. Blanks around a byte are ignored.
        EXPECT_EQ(Get(ProductPath, "blob"), Stored(REG_BINARY, "\xDE\xAD\xBE\xEF"));
        // The key held only another key, Below, and no values of its own; removing it has to take
        // what is below with it.
        EXPECT_FALSE(KeyExists(std::string(ProductPath) + "\\Stale"));
        // The literal is split before the "e" because a hex escape takes in as many hex digits as
        // follow, and "\x9Fe" would be read as one character.
        EXPECT_EQ(Get(std::string(ProductPath) + "\\Fonts", "Gr\xC3\xBC\xC3\x9F" "e"), Stored(REG_SZ, Text("\xC3\xA9t\xC3\xA9")));
        // What the settings operations read from it.
        EXPECT_TRUE(ReadSettingFlag("EnableLogging"));
    }
}

// A REGEDIT4 file keeps text in hex() as narrow bytes, not UTF-16.
TEST(NerixReg, ImportsARegedit4File) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    std::string file = (files / "old.reg");
    // The header decides how the data is read: seven bytes here give the same "%TEMP%" and
    // terminator that take fourteen bytes in a file of version 5.00.
    WriteFile(file, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n"
                     "\"path\"=hex(2):25,54,45,4d,50,25,00\r\n\"n\"=dword:0000000a\r\n");
    ToolRun run = RunTool({"import", file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Get(ProductPath, "path"), Stored(REG_EXPAND_SZ, Text("%TEMP%")));
    EXPECT_EQ(Get(ProductPath, "n"), Stored(REG_DWORD, Dword(10)));
}

// Gives an empty string for a count of 0. The depth tests use it to build key paths, one "\k" for
// each level.
std::string Repeated(const std::string &text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// One faulty file and the complaint it must cause. The name is also used as the file's name, so it
// has to be free of blanks and slashes.
struct MalformedCase {
    const char *name;
    std::string body;  // the lines after the header and a first valid key
    int line;          // the line the error names
    const char *says;  // part of the message
};

// Each body follows three lines that would change the store if anything
// were written: the header, a blank line and a key that does not exist yet.
const char *const MalformedStart =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\\New]\r\n"
    "\"EnableLogging\"=dword:00000001\r\n";  // line 4

const MalformedCase MalformedCases[] = {
    {"SingleBackslash", "\"ExePath\"=\"C:\\nerix.exe\"\r\n", 5, "backslash"},
    {"NoClosingQuote", "\"arg.1\"=\"-dNOPAUSE\r\n", 5, "closing quote"},
    {"NameNotClosed", "\"arg.1=\"x\"\r\n", 5, "'='"},
    {"TextAfterTheString", "\"arg.1\"=\"x\" y\r\n", 5, "after the closing quote"},
    {"DwordTooLong", "\"n\"=dword:000000001\r\n", 5, "dword:"},
    {"DwordNotHex", "\"n\"=dword:0000000g\r\n", 5, "dword:"},
    {"DwordEmpty", "\"n\"=dword:\r\n", 5, "dword:"},
    {"HexNotAByte", "\"b\"=hex:01,0g\r\n", 5, "hex data"},
    {"HexByteTooLong", "\"b\"=hex:012\r\n", 5, "hex data"},
    {"HexEndsInAComma", "\"b\"=hex:01,\r\n", 5, "comma"},
    {"HexWrongOnItsSecondLine", "\"b\"=hex:01,02,\\\r\n  03,zz\r\n", 6, "hex data"},
    {"HexGoesOnPastTheEnd", "\"b\"=hex:01,\\\r\n", 5, "no more hex data"},
    {"HexGoesOnIntoABlankLine", "\"b\"=hex:01,\\\r\n\r\n\"c\"=\"d\"\r\n", 5, "no more hex data"},
    {"HexTypeNotANumber", "\"b\"=hex(q):01\r\n", 5, "hex(N)"},
    {"Utf16TextOfOddLength", "\"p\"=hex(2):41,00,42\r\n", 5, "odd number"},
    {"Utf16TextLoneSurrogate", "\"p\"=hex(1):00,d8,00,00\r\n", 5, "not valid"},
    {"UnknownData", "\"n\"=number:5\r\n", 5, "data"},
    {"NotAnyKindOfLine", "EnableLogging=1\r\n", 5, "not a [key]"},
    {"KeyWithoutBracket", "[HKEY_LOCAL_MACHINE\\Software\r\n", 5, "']'"},
    {"KeyOfAnotherRoot", "[HKEY_CURRENT_USER\\Software\\Velmora]\r\n", 5, "HKEY_LOCAL_MACHINE"},
    {"KeyWithForwardSlashes", "[HKEY_LOCAL_MACHINE/Software/Velmora]\r\n", 5, "forward slash"},
    {"KeyWithAnEmptyName", "[HKEY_LOCAL_MACHINE\\Software\\\\Velmora]\r\n", 5, "empty key name"},
    {"KeyEndingInABackslash", "[HKEY_LOCAL_MACHINE\\Software\\]\r\n", 5, "backslash"},
    {"KeyNameTooLong", "[HKEY_LOCAL_MACHINE\\Software\\" + std::string(256, 'k') + "]\r\n", 5, "255"},
    {"DeletingTheRoot", "[-HKEY_LOCAL_MACHINE]\r\n", 5, "cannot be deleted"},
    {"KeyDeeperThanWindowsAllows", "[HKEY_LOCAL_MACHINE" + Repeated("\\k", 513) + "]\r\n", 5, "at most 512 deep"},
    {"LineLongerThanAMebibyte", "\"v\"=\"" + std::string(1024 * 1024, 'x') + "\"\r\n", 5, "longer than 1 MiB"},
    {"ValueUnderADeletedKey", "[-HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n\"x\"=\"y\"\r\n", 6, "deleted"},
    {"LaterLine", "\r\n; fine so far\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n\"a\"=\"b\"\r\n\"c\"=d\r\n", 9,
     "data"},
};

TEST(NerixReg, AMalformedFileChangesNothingAndNamesTheLine) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    // An existing value beside the key New that the shared start would create, so both a changed
    // and an added entry would show in the snapshot.
    ASSERT_TRUE(Put(ProductPath, "EnableLogging", REG_DWORD, Dword(0)));
    auto before = registry.Snapshot();
    std::vector<std::pair<std::string, std::string>> files_and_names;
    for (const MalformedCase &c : MalformedCases) {
        for (const Encoding &encoding : Encodings) {
            SCOPED_TRACE(std::string(c.name) + ", " + encoding.name);
            // The slash binds tighter than the plus: folder and name are joined first, then ".reg"
            // is appended to the result.
            std::string file = (files / std::string(c.name) + ".reg");
            WriteFile(file, encoding.encode(MalformedStart + c.body));
            ToolRun run = RunTool({"import", file});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, "");
            // The same line number is expected for all three encodings, so a byte-order mark or
            // two-byte characters must not shift the count.
            std::string where = "ERROR: " + file + ", line " + std::to_string(c.line) + ": ";
            EXPECT_EQ(run.err.rfind(where, 0), 0u) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("Nothing was imported."), std::string::npos) << run.err;
            // Compared after every single file, so the trace names the case that changed
            // something. The snapshot also covers what lies beside the root, so a working copy
            // left behind would fail too.
            EXPECT_EQ(registry.Snapshot(), before);
        }
    }
}

// A device or a file too large for an import is refused before any of it
// is held: /dev/zero was read until memory ran out.
TEST(NerixReg, AnImportReadsNoMoreThanItsBound) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    auto before = registry.Snapshot();
    const std::string large = files / "large.reg";
    {
        std::ofstream out(large, std::ios::binary);
        out << "Windows Registry Editor Version 5.00\r\n";
        const std::string comment = "; " + std::string(1000, 'c') + "\r\n";
        // Each comment line is 1004 bytes, and the loop runs until more than 33 MiB are written,
        // which is past the limit of 32. The file is otherwise valid and its lines are short, so
        // its size is the one reason to refuse it.
        for (size_t written = 0; written <= 33u * 1024 * 1024; written += comment.size()) out << comment;
    }
    // The two need different care: the large file has a size that can be asked for, while
    // /dev/zero reports none and never ends, so the limit has to hold while reading as well.
    for (const std::string &file : {std::string("/dev/zero"), large}) {
        SCOPED_TRACE(file);
        ToolRun run = RunTool({"import", file});
        EXPECT_EQ(run.exitCode, 1);
        // The message is cut to 300 characters so that a failure cannot flood the test log with
        // the file's contents.
        EXPECT_NE(run.err.find("larger than 32 MiB"), std::string::npos) << run.err.substr(0, 300);
        EXPECT_EQ(registry.Snapshot(), before);
    }
}

// Windows keeps keys at most 512 deep; a tree at that depth is made and
// deleted, one deeper is refused.
TEST(NerixReg, KeysNestAsDeepAsWindowsAllowsAndNoDeeper) {
    TemporaryRegistry registry;
    // 512 names below the root, which itself does not count. One more "\k" makes the 513 that must
    // be refused.
    const std::string deepest = "HKLM" + Repeated("\\k", 512);
    ToolRun refused = RunTool({"add", deepest + "\\k"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("at most 512 deep"), std::string::npos) << refused.err;
    ASSERT_EQ(RunTool({"add", deepest, "/v", "x", "/d", "y"}).exitCode, 0);
    EXPECT_EQ(RunTool({"query", deepest, "/v", "x"}).exitCode, 0);
    // Named by its top key, the whole chain goes in one call, so deleting must cope with the same
    // depth as adding.
    EXPECT_EQ(RunTool({"delete", "HKLM\\k", "/f"}).exitCode, 0);
    EXPECT_EQ(RunTool({"query", "HKLM\\k"}).exitCode, 1);
    // Looks at the stored entries themselves: a folder left over from the chain would show here
    // even if the query no longer finds the key.
    for (const auto &entry : registry.Snapshot()) EXPECT_EQ(entry.first.find("/k"), std::string::npos) << entry.first;
}

// An import goes in all at once: one that fails at a later line, or is
// killed partway, leaves the store as it was (or, killed at its very end,
// as after), never the lines before applied.
TEST(NerixReg, AnImportIsAppliedWholeOrNotAtAll) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    ASSERT_TRUE(Put(ProductPath, "EnableLogging", REG_DWORD, Dword(0)));
    // The store itself: a killed import's copy beside it is no part of it.
    auto store = [&registry] {
        std::map<std::string, std::string> entries;
        const std::string root = registry.Root().filename().string();
        // Keeps the root folder and what is below it. The slash in the prefix matters: a neighbour
        // whose name merely begins with the root's name is left out.
        for (const auto &entry : registry.Snapshot())
            if (entry.first == root || entry.first.rfind(root + "/", 0) == 0) entries.insert(entry);
        return entries;
    };
    auto before = store();
    // The parser takes a value name of 300 characters; the store has no room for it.
    const std::string failing = files / "failing.reg";
    WriteFile(failing, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n"
                       "\"EnableLogging\"=dword:00000001\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Other]\r\n\"" +
                           std::string(300, 'n') + "\"=\"x\"\r\n");
    ToolRun run = RunTool({"import", failing});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(", line 6: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Nothing was imported."), std::string::npos) << run.err;
    EXPECT_EQ(store(), before);

    std::string many = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Many]\r\n";
    // Enough values for the import to take a while, so that the delays below can catch it at
    // different stages.
    for (int i = 0; i < 5000; ++i) many += "\"v" + std::to_string(i) + "\"=\"x\"\r\n";
    const std::string manyFile = files / "many.reg";
    WriteFile(manyFile, many);
    for (int delayMs : {5, 50, 200}) {
        SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
        // Started by hand and not through RunTool, because the test needs the process number to
        // kill the import while it runs.
        pid_t child = fork();
        if (child == 0) {
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execl(NERIX_REG, NERIX_REG, "import", manyFile.c_str(), static_cast<char *>(nullptr));
            // Reached only if execl fails. The child has to end here, or it would carry on with
            // the rest of the test as a second process on the same store.
            _exit(127);
        }
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        // Works as well if the import has already finished: until waitpid collects it, the process
        // number still belongs to the child.
        kill(child, SIGKILL);
        // Waits for the end of the child, so that nothing is still writing when the store is read.
        waitpid(child, nullptr, 0);
        // The three rounds share one store. Once a round has completed its import the key stays,
        // and later rounds must find it whole, whenever they are killed.
        size_t imported = 0;
        std::map<std::string, std::string> rest;
        for (const auto &entry : store()) {
            if (entry.first.find("/Many") != std::string::npos) ++imported;
            else rest.insert(entry);
        }
        // The key itself and its lock file, beside the values.
        EXPECT_TRUE(imported == 0 || imported == 5000 + 2) << imported << " entries of the file's key are in the store";
        if (imported == 0) {
            EXPECT_EQ(rest, before);
        }
    }
    // A copy the killed imports left is gone with the next one.
    ASSERT_EQ(RunTool({"import", manyFile}).exitCode, 0);
    // The working copies lie beside the root and have ".import-" in their names. The import that
    // ran to its end must have removed its own and those of the killed ones.
    for (const auto &entry : std::filesystem::directory_iterator(registry.Root().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".import-"), std::string::npos) << entry.path();
}

// An import copies only the deepest key that holds all it changes, and swaps
// that key in: the rest of the store is never copied (its folders keep their
// inodes), whatever its size.
TEST(NerixReg, AnImportCopiesOnlyTheKeyItChanges) {
    TemporaryFolder files("regfiles");
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> untouched;  // folders below the root that must not be copied
        std::string changedKey, changedValue;  // a value the import set ("" for none)
        std::string gone;                      // a key the import removed ("" for none)
    };
    // The folders listed as untouched follow from the deepest key that holds all changes. For one
    // value that is Nerix itself, so Other must keep its inodes. With changes in both Nerix and
    // Other\k1 it is Software, and only System is left to check. Removing a key below a missing
    // one must not create the missing one, hence "gone" names Software\Missing. The case that sets
    // a dword leaves changedKey empty, because that check expects a string.
    const std::vector<Case> cases = {
        {"one value", "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n\"arg.1\"=\"x\"\r\n",
         {"Software/Other", "Software/Other/k7", "System"}, ProductPath, "arg.1", ""},
        {"a new key below", "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\\New\\Deeper]\r\n\"a\"=\"b\"\r\n",
         {"Software/Other", "System"}, std::string(ProductPath) + "\\New\\Deeper", "a", ""},
        {"a new key beside a large one", "[HKEY_LOCAL_MACHINE\\Software\\Fresh]\r\n\"a\"=dword:00000001\r\n",
         {"Software/Other", "Software/Velmora", "System"}, "", "", ""},
        {"a key removed", "[-HKEY_LOCAL_MACHINE\\Software\\Other\\k3]\r\n", {"Software/Velmora", "System"}, "", "",
         "Software\\Other\\k3"},
        {"a key below a missing one removed, which changes nothing",
         "[-HKEY_LOCAL_MACHINE\\Software\\Missing\\Key]\r\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix]\r\n"
         "\"arg.1\"=\"x\"\r\n",
         {"Software/Other", "System"}, ProductPath, "arg.1", "Software\\Missing"},
        {"two branches, named in another case",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\velmora\\nerix]\r\n\"arg.2\"=\"y\"\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Other\\k1]\r\n\"w\"=\"z\"\r\n",
         {"System"}, "Software\\Other\\k1", "w", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRegistry registry;
        ASSERT_TRUE(Put(ProductPath, "EnableLogging", REG_DWORD, Dword(0)));
        // Makes k0 to k19. The cases use k1, k3 and k7, and k19 is named by none of them, which
        // makes it the witness that neighbours survive.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(Put("Software\\Other\\k" + std::to_string(i), "v", REG_SZ, Text("x")));
        ASSERT_TRUE(Put("System", "v", REG_SZ, Text("x")));
        std::map<std::string, ino_t> before;
        for (const std::string &folder : c.untouched) {
            struct stat facts;
            ASSERT_EQ(stat((registry.Root() / folder).c_str(), &facts), 0) << folder;
            // A copy is made while the original still exists, so it has to get another inode
            // number; the same number afterwards means the same folder.
            before[folder] = facts.st_ino;
        }
        const std::string file = files / "change.reg";
        WriteFile(file, header + c.body);
        ToolRun run = RunTool({"import", file});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const std::string &folder : c.untouched) {
            struct stat facts;
            ASSERT_EQ(stat((registry.Root() / folder).c_str(), &facts), 0) << folder;
            EXPECT_EQ(facts.st_ino, before[folder]) << folder << " was copied";
        }
        if (!c.changedKey.empty()) {
            // Only the type is compared, so a case that fills in changedKey must set a string
            // value.
            EXPECT_EQ(Get(c.changedKey, c.changedValue).type, static_cast<DWORD>(REG_SZ));
        }
        if (std::string(c.name) == "a new key beside a large one") {
            EXPECT_EQ(Get("Software\\Fresh", "a"), Stored(REG_DWORD, Dword(1)));
            struct stat key, parent;
            ASSERT_EQ(stat((registry.Root() / "Software/Fresh").c_str(), &key), 0);
            ASSERT_EQ(stat((registry.Root() / "Software").c_str(), &parent), 0);
            // The masks differ in the set-user-ID bit: 07777 keeps it for the new key and 03777
            // drops it from the parent. The new key must therefore have the parent's set-group-ID,
            // sticky and access bits but no set-user-ID bit, so a parent of 02775 gives 02775.
            EXPECT_EQ(key.st_mode & 07777, parent.st_mode & 03777) << "a new key takes its parent's permission bits";
        }
        if (!c.gone.empty()) {
            HKEY key = nullptr;
            // Opening must fail, so there is no handle to close afterwards.
            EXPECT_NE(RegOpenKeyA(HKEY_LOCAL_MACHINE, c.gone.c_str(), &key), ERROR_SUCCESS);
        }
        // What the import did not name is still there.
        EXPECT_EQ(Get(ProductPath, "EnableLogging"), Stored(REG_DWORD, Dword(0)));
        // In the cases that change something below Other, this key went through the copy and the
        // swap, so it shows that the copy was complete.
        EXPECT_EQ(Get("Software\\Other\\k19", "v"), Stored(REG_SZ, Text("x")));
        for (const auto &entry : std::filesystem::directory_iterator(registry.Root().parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".import-"), std::string::npos) << entry.path();
    }
}

// Problems of the encoding itself, named on their line too.
TEST(NerixReg, AFileInNoKnownEncodingChangesNothing) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    auto before = registry.Snapshot();
    struct Case {
        const char *name;
        std::string bytes;
        int line;
        const char *says;
    };
    const Case cases[] = {
        {"Latin1Byte", std::string(MalformedStart) + "\"x\"=\"caf\xE9\"\r\n", 5, "UTF-8"},
        {"LoneSurrogate", Bom16 + Utf16Le(MalformedStart) + std::string("\x00\xD8", 2) + Utf16Le("\r\n"), 5,
         "UTF-16"},
        {"OddUtf16", Bom16 + Utf16Le(MalformedStart) + "x", 1, "odd number"},
        {"NulInText", std::string(MalformedStart) + std::string("\"x\"=\"a\0\"\r\n", 10), 5, "NUL"},
        {"NoHeader", "[HKEY_LOCAL_MACHINE\\Software\\Velmora]\r\n", 1, "Windows Registry Editor Version 5.00"},
        {"Empty", "", 1, "Windows Registry Editor Version 5.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = (files / std::string(c.name) + ".reg");
        WriteFile(file, c.bytes);
        ToolRun run = RunTool({"import", file});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind("ERROR: " + file + ", line " + std::to_string(c.line) + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(registry.Snapshot(), before);
    }
}

TEST(NerixReg, ExportNeverReplacesAFileWithoutY) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    ASSERT_TRUE(Put(ProductPath, "arg.1", REG_SZ, Text("x")));
    std::string file = (files / "settings.reg");
    // Known contents that are no .reg file, so that even a partly written export would be noticed.
    WriteFile(file, "keep me");
    // The order matters for missing.reg: the second step must fail without creating it, and the
    // import of the same name later must then find nothing to read. Export takes /y and not /f,
    // and import takes neither a force switch nor /y.
    const Step steps[] = {
        {{"export", Key, file}, 1, "", "ERROR: " + file + " exists; nothing was written. Use /y"},
        {{"export", std::string(Key) + "\\Missing", (files / "missing.reg")}, 1, "", NotFound},
        {{"export", Key}, 1, "", "ERROR: Invalid syntax."},
        {{"export", Key, file, "/f"}, 1, "", "ERROR: Invalid syntax."},
        {{"import", (files / "missing.reg")}, 1, "", "ERROR: " + (files / "missing.reg") + ": cannot be read"},
        {{"import", file, "/y"}, 1, "", "ERROR: Invalid syntax."},
    };
    RunSteps(steps);
    EXPECT_EQ(ReadFile(file), "keep me");
    EXPECT_FALSE(std::filesystem::exists(files / "missing.reg"));
    // The switch is given as a capital letter, so switches match in either case.
    ToolRun run = RunTool({"export", Key, file, "/Y"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(file).rfind(Bom16 + Utf16Le("Windows Registry Editor Version 5.00\r\n"), 0), 0u);
}

// Text in the store that is not UTF-8 has no UTF-16 form; its bytes go out
// as the Latin-1 characters of their values.
TEST(NerixReg, TextThatIsNotUtf8IsExportedAsLatin1) {
    TemporaryFolder files("regfiles");
    std::string file = (files / "latin1.reg");
    {
        TemporaryRegistry registry;
        // E9 followed by the terminator is not valid UTF-8, since that lead byte calls for two
        // more bytes.
        ASSERT_TRUE(Put(ProductPath, "arg.1", REG_SZ, Text("caf\xE9")));
        ASSERT_EQ(RunTool({"export", Key, file}).exitCode, 0);
    }
    // C3 A9 is the UTF-8 form of U+00E9, which Utf16Le writes as E9 00, the stored byte widened to
    // a character.
    EXPECT_NE(ReadFile(file).find(Utf16Le("\"arg.1\"=\"caf\xC3\xA9\"\r\n")), std::string::npos);
    TemporaryRegistry registry;
    ASSERT_EQ(RunTool({"import", file}).exitCode, 0);
    // The one round trip here that does not give back the same bytes: the import stores text as
    // UTF-8, so the single E9 comes back as C3 A9.
    EXPECT_EQ(Get(ProductPath, "arg.1"), Stored(REG_SZ, Text("caf\xC3\xA9")));
}

// A line break in a name has no place in a .reg file: nothing is written.
TEST(NerixReg, ExportRefusesANameWithALineBreak) {
    TemporaryFolder files("regfiles");
    TemporaryRegistry registry;
    // The store itself accepts such a name, so it is left to the export to refuse it.
    ASSERT_TRUE(Put(ProductPath, "two\nlines", REG_SZ, Text("x")));
    std::string file = (files / "broken.reg");
    ToolRun run = RunTool({"export", Key, file});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("line break"), std::string::npos) << run.err;
    // Not even a file with the header may remain, which would look like a finished export.
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace Nerix::Test
