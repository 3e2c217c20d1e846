// The error log of whole sessions: nerix-render with a real server and
// interpreter, the setting in a private registry, the log in a private
// state folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "error_log.h"
#include "session_support.h"
#include "temporary_registry.h"

namespace Nerix::Test {
namespace {

// Two errors, each followed by more of the document that still runs.
const char *const DocumentWithErrors =
    "%!PS\n"
    "(before) = flush\n"
    "nosuchop\n"
    "(between) = flush\n"
    "1 0 div\n"
    "(after) = flush\n"
    "showpage\n";

// -1 leaves the setting out of the store.
void StoreLogging(int setting) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix", &key), ERROR_SUCCESS);
    if (setting < 0) {
        RegDeleteValueA(key, "EnableLogging");
    } else {
        DWORD value = static_cast<DWORD>(setting);
        RegSetValueExA(key, "EnableLogging", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    }
    RegCloseKey(key);
}

class ErrorLogSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_STATE_HOME", state.Path().c_str(), 1);
        document = work.Path() + "/errors.ps";
        WriteFile(document, DocumentWithErrors);
    }
    void TearDown() override { unsetenv("XDG_STATE_HOME"); }

    // nerix-render on the document; its standard output.
    std::string Render() {
        // --keep-going: the run reads on past each error, as the log is to hold them all.
        ProcessResult result =
            RunProgram({NERIX_RENDER, "--keep-going", "--output", work.Path() + "/p-%d.png", document},
                       work.Path() + "/out", work.Path() + "/err");
        EXPECT_TRUE(result.exited);
        return ReadFile(work.Path() + "/out");
    }

    std::string LogPath() const { return state.Path() + "/nerix/errors.log"; }

    TemporaryRegistry registry;  // before any setting is stored
    TemporaryFolder state{"errorlog-state"}, work{"errorlog-work"};
    std::string document;
};

TEST_F(ErrorLogSessionTest, TheLogHoldsTheErrorsOfARunOnlyWithTheSettingOn) {
    struct Case {
        const char *name;
        int setting;
        bool logged;
    };
    for (const Case &c : {Case{"NotStored", -1, false}, Case{"Off", 0, false}, Case{"On", 1, true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state.Path() + "/nerix");
        StoreLogging(c.setting);
        std::string out = Render();
        // The text reaches the user whether or not it is logged.
        for (const char *text : {"before", "Error: /undefined in nosuchop", "between", "Error: /undefinedresult in --div--",
                                 "after"})
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        ASSERT_EQ(std::filesystem::exists(LogPath()), c.logged);
        if (!c.logged) {
            EXPECT_FALSE(std::filesystem::exists(state.Path() + "/nerix"));
            continue;
        }
        std::string log = ReadFile(LogPath());
        std::regex header("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  " + document + "\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), header), std::sregex_iterator()), 2) << log;
        size_t first = log.find("\n  Error: /undefined in nosuchop\n");
        size_t second = log.find("\n  Error: /undefinedresult in --div--\n  Operand stack:\n     1   0\n");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_NE(second, std::string::npos) << log;
        EXPECT_LT(first, second);
        EXPECT_NE(log.find("  Current allocation mode is local\n"), std::string::npos) << log;
        for (const char *text : {"before", "between", "after"}) EXPECT_EQ(log.find(text), std::string::npos) << text;
    }
}

TEST_F(ErrorLogSessionTest, TheLogMovesAsideBeforeItPassesItsBound) {
    StoreLogging(1);
    std::filesystem::create_directories(state.Path() + "/nerix");
    std::string older(nerix::detail::ErrorLogLimitBytes - 100, 'x');
    WriteFile(LogPath(), older);
    Render();
    EXPECT_EQ(ReadFile(LogPath() + ".1"), older);
    std::string log = ReadFile(LogPath());
    EXPECT_NE(log.find("  Error: /undefinedresult in --div--\n"), std::string::npos) << log;
    EXPECT_LE(std::filesystem::file_size(LogPath()), nerix::detail::ErrorLogLimitBytes);
    // Another run appends to the new file.
    Render();
    EXPECT_EQ(ReadFile(LogPath() + ".1"), older);
    EXPECT_EQ(ReadFile(LogPath()).rfind(log, 0), 0u);
    EXPECT_GT(std::filesystem::file_size(LogPath()), log.size());
}

TEST_F(ErrorLogSessionTest, RenderHelpNamesTheLog) {
    RunProgram({NERIX_RENDER, "--help"}, work.Path() + "/out", work.Path() + "/err");
    std::string help = ReadFile(work.Path() + "/out") + ReadFile(work.Path() + "/err");
    for (const char *text : {"Enable error logging", "$XDG_STATE_HOME/nerix/errors.log", "~/.local/state/nerix/errors.log"})
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
}

}  // namespace
}  // namespace Nerix::Test
