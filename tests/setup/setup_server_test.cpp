// What setup mode stores is what the server then starts the interpreter with:
// the PDF box chosen in the dialog becomes the interpreter's compatibility
// level, read by the server from the private registry root.
#include <gtest/gtest.h>

#include <nerix/client.h>

#include "setup_support.h"

namespace Nerix::Test {
namespace {

const std::string Server = NERIX_SERVER_EXE;
const std::string FakeInterpreterFolder = NERIX_FAKEGS_FOLDER;

struct LevelCase {
    const char *name;
    bool pdf13Before;
    const char *stored;
    const char *argument;
};

void PrintTo(const LevelCase &c, std::ostream *out) { *out << c.name; }

class SetupThenServerTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SetupThenServerTest, ServerPassesTheLevelChosenInTheDialog) {
    if (!TerminalSession::Available()) GTEST_SKIP() << "tmux is not installed";
    const LevelCase &c = GetParam();
    PrivateRegistry registry;
    if (c.pdf13Before) {
        ASSERT_TRUE(registry.SetDword("Nerix", "Acrobat-PDF-1.3", 1));
    }

    // Toggle the PDF box and press OK.
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start("env NERIX_REGISTRY_ROOT=" + ShellQuoted(registry.Root().string()) + " " +
                               ShellQuoted(Server)));
    ASSERT_TRUE(terminal.WaitForText("Generate PDF for Acrobat 4.0")) << terminal.Screen();
    ASSERT_TRUE(terminal.Keys({"Tab", "Tab", "Space", "Enter"}));
    ASSERT_EQ(terminal.WaitForExit(), 0);
    ASSERT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), c.stored);

    std::filesystem::path log = registry.Folder() / "interpreter.log";
    nerix::Client client;
    nerix::ServerOptions options;
    options.serverPath = Server;
    options.environment = {"NERIX_REGISTRY_ROOT=" + registry.Root().string(),
                           "LD_LIBRARY_PATH=" + FakeInterpreterFolder, "NERIX_FAKEGS_LOG=" + log.string()};
    ASSERT_TRUE(client.Start(options, {})) << client.LastError();
    ASSERT_TRUE(client.Sync());  // the interpreter has been started by now
    client.Close();

    std::string calls = ReadFile(log);
    EXPECT_NE(calls.find(std::string("arg ") + c.argument + "\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("-dCompatibilityLevel=1.", calls.find(c.argument) + 1), std::string::npos) << calls;
}

INSTANTIATE_TEST_SUITE_P(Levels, SetupThenServerTest,
                         ::testing::Values(LevelCase{"Ticked", false, "dword 1", "-dCompatibilityLevel=1.3"},
                                           LevelCase{"Cleared", true, "dword 0", "-dCompatibilityLevel=1.2"}),
                         [](const ::testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nerix::Test
