// nerix-reg run as a real process on a private registry root, and what it
// stores read back through the settings operations.
#include "settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_values.h"
#include "run_program.h"
#include "temporary_registry.h"

namespace Nerix::Test {
namespace {

// RunTool fills this by position, so exitCode, out and err must keep their order: swapping the two
// strings would still compile and silently cross the streams.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Standard input is /dev/null, as in a script.
ToolRun RunTool(const std::vector<std::string> &arguments) {
    std::vector<std::string> command = {NERIX_REG};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramOptions options;
    // Keeps standard error in its own string. The steps compare standard output exactly and expect
    // it empty when a call fails, so the two streams must not be mixed.
    options.errorsApart = true;
    ProcessResult result = RunProgram(command, options);
    return ToolRun{result.exitCode, result.output, result.errors};
}

// The short root name is used for input only. The tool prints HKEY_LOCAL_MACHINE in full, which is
// why the expected outputs spell the key out instead of reusing this constant.
const char *const Key = "HKLM\\Software\\Velmora\\Nerix";
const char *const Done = "The operation completed successfully.\n";
const char *const NotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

// One call and what it must answer. A bare "ERROR: " in errStart pins only that the call was
// refused with a message, not its wording.
struct Step {
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;      // exact
    std::string errStart;  // stderr begins with it ("" = stderr empty)
};

// One administrator's session, step by step; each step sees what the earlier
// ones stored.
TEST(NerixReg, QueryAddAndDeleteAsRegExe) {
    TemporaryRegistry registry;
    // The order matters. EnableLogging is stored as 1, an add under another case without /f is
    // refused, and one with /f replaces it: 0x1F is later listed as 0x1f under the spelling first
    // used. 4294967296 is 2^32, one more than a REG_DWORD holds. Deleting Velmora takes Nerix and
    // Sub with it but leaves Software, as the last two queries show.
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
    // A failed expectation does not stop the loop, so later steps may fail only because an earlier
    // one left other values behind. Look at the first failure.
    for (const Step &step : steps) {
        std::string command;
        for (const std::string &argument : step.arguments) command += " [" + argument + "]";
        SCOPED_TRACE(command);
        ToolRun run = RunTool(step.arguments);
        EXPECT_EQ(run.exitCode, step.exitCode);
        EXPECT_EQ(run.out, step.out);
        // The empty case needs its own check: rfind of an empty string at position 0 matches any
        // text, so the prefix test below would accept any error output.
        if (step.errStart.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_EQ(run.err.rfind(step.errStart, 0), 0u) << run.err;
    }
}

// The tool writes in a process of its own and the settings functions read in this one, so a
// difference in key path, value name or type between the two shows here.
TEST(NerixReg, WhatItStoresIsWhatTheServerReads) {
    TemporaryRegistry registry;
    ASSERT_EQ(RunTool({"add", Key, "/v", "arg.3", "/d", "-dTextAlphaBits=4"}).exitCode, 0);
    ASSERT_EQ(RunTool({"add", Key, "/v", "Acrobat-PDF-1.3", "/t", "REG_DWORD", "/d", "1"}).exitCode, 0);
    char buffer[250];
    EXPECT_TRUE(ReadSettingString("arg.3", buffer, sizeof buffer, ""));
    EXPECT_STREQ(buffer, "-dTextAlphaBits=4");
    EXPECT_TRUE(ReadSettingFlag("Acrobat-PDF-1.3"));
    // And what setup recorded shows as reg.exe would show it.
    ASSERT_TRUE(RegisterExePath("\"/opt/my apps/nerix\" -setup", "-setup"));
    // The command line given above ends in -setup. The stored value must have lost that argument
    // and the blank before it, but kept the quotes around the path with its space.
    ToolRun run = RunTool({"query", Key, "/v", "ExePath"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "\nHKEY_LOCAL_MACHINE\\Software\\Velmora\\Nerix\n    ExePath    REG_SZ    \"/opt/my apps/nerix\"\n\n");
}

// The value is stored before the user changes, so the overwrite and the deletes have something
// real to act on.
TEST(NerixReg, AnotherUserIsDeniedAndNothingChanges) {
    TemporaryRegistry registry;
    ASSERT_EQ(RunTool({"add", Key, "/v", "arg.1", "/d", "x"}).exitCode, 0);
    auto before = registry.Snapshot();
    // The overwrite and both deletes carry /f. Without it they would be refused for lacking it,
    // and the access check would go untested.
    const std::vector<std::vector<std::string>> attempts = {
        {"add", Key, "/v", "arg.1", "/d", "y", "/f"},
        {"add", std::string(Key) + "\\New"},
        {"delete", Key, "/v", "arg.1", "/f"},
        {"delete", Key, "/f"},
    };
    for (const auto &attempt : attempts) {
        SCOPED_TRACE(attempt[0] + " " + attempt[1]);
        // Here 0 means the call was properly denied: exit code 1 and exactly this message. Another
        // error, or a success, gives 1.
        int result = RunAsNobody([&] {
            ToolRun run = RunTool(attempt);
            return run.exitCode == 1 && run.err == "ERROR: Access is denied.\n" ? 0 : 1;
        });
        EXPECT_EQ(result, 0);
    }
    // Here 0 is the tool's own exit code: another user may still read the key.
    EXPECT_EQ(RunAsNobody([&] { return RunTool({"query", Key}).exitCode; }), 0);
    // Compares the whole registry with its state before the attempts, so a call that reports
    // denial after changing something is caught too.
    EXPECT_EQ(registry.Snapshot(), before);
}

TEST(NerixReg, HelpNamesTheVerbsAndTheForceRule) {
    TemporaryRegistry registry;
    // Both spellings must succeed and print to standard output, unlike a syntax error, which exits
    // with 1 and writes to standard error. Only fragments are searched for, so the rest of the
    // text may change.
    for (const char *help : {"--help", "/?"}) {
        ToolRun run = RunTool({help});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_NE(run.out.find("nerix-reg query KEY"), std::string::npos);
        EXPECT_NE(run.out.find("/f"), std::string::npos);
    }
}

}  // namespace
}  // namespace Nerix::Test
