// The terminal dialog as a dialog procedure sees it: which messages arrive,
// in which order, with what, for each key; and how the calls fail.
#include <gtest/gtest.h>

#include "files.h"
#include "run_program.h"
#include "temporary_folder.h"
#include "terminal_session.h"

namespace Nerix::Test {
namespace {

const std::string Probe = NERIX_DIALOG_PROBE;

TEST(SetupDialogLayer, KeysBecomeTheMessagesOfTheDialogManager) {
    if (!TerminalSession::Available()) GTEST_SKIP() << "tmux is not installed";
    TemporaryFolder folder("dialog");
    std::string log = folder / "messages";
    TerminalSession terminal(folder.Path());
    ASSERT_TRUE(terminal.Start(ShellQuoted(Probe) + " " + ShellQuoted(log)));
    ASSERT_TRUE(terminal.WaitForText("Nerix 2.3")) << terminal.Screen();
    // OK; both boxes in tab order; round to OK and back to the last box;
    // Enter there; Escape; the close key, which the probe leaves unhandled.
    ASSERT_TRUE(terminal.Keys({"Space", "Tab", "Space", "Tab", "Space", "Tab", "BTab", "Enter", "Escape"}));
    ASSERT_TRUE(terminal.Keys({"C-q"}));
    ASSERT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();

    // name, id, notification, lParam, wParam set, box 1000, box 1001
    EXPECT_EQ(ReadFile(log),
              "init 0 0 init-value w 0 0\n"       // wParam: the first tab stop
              "command 1 0 from-control w 0 1\n"  // the init's tick, capped at checked
              "command 1000 0 from-control w 1 1\n"
              "command 1001 0 from-control w 1 0\n"
              "command 1 0 from-control w 1 0\n"
              "command 2 0 no-control w 1 0\n"
              "close 0 0 no-control - 1 0\n"
              "command 2 0 no-control w 1 0\n"
              "result 7 error 0\n"
              "ended dialog 0 error 1400\n"
              "missing template -1 error 1814\n");
}

TEST(SetupDialogLayer, FailsAtOnceWithoutATerminal) {
    TemporaryFolder folder("dialog");
    std::string log = folder / "messages";
    ProcessResult run = RunProgram({Probe, log});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(ReadFile(log),
              "result -1 error 50\n"
              "missing template -1 error 1814\n");
}

}  // namespace
}  // namespace Nerix::Test
