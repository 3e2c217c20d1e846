// Setup mode end to end: the server executable started with other argument
// strings, with a private registry root, in a tmux terminal or without one.
#include <gtest/gtest.h>

#include "setup_support.h"

namespace Nerix::Test {
namespace {

// Runs the real server executable in a terminal session, presses keys and then checks the exit
// code and the values left in a private registry. ServerCommand builds the shell line,
// TerminalSession runs it, and the registry object is asked for the result. SetupModeTest holds
// that registry, and the fixtures derived from it add case tables or a read-only store. Order
// matters: a test waits for text on the screen before it presses keys, and for the exit before it
// checks what was finally stored.
const std::string Server = NERIX_SERVER_EXE;
// Tells Seed to leave a value unset. The tests that compare a flag with 1 treat it as an empty
// box.
constexpr DWORD Missing = 0xFFFFFFFF;

// The command line starts with the program's name as it was invoked, quoted
// when it holds a blank; that is what "ExePath" records on Linux.
std::string RecordedPath(const std::string &program) {
    return program.find(' ') == std::string::npos ? program : "\"" + program + "\"";
}

// The registry root and the program are quoted, but the arguments are pasted in as they are. The
// shell therefore splits "-setup=Other Name" into two words and acts on a redirection such as "<
// /dev/null". Empty arguments add no trailing blank.
std::string ServerCommand(const PrivateRegistry &registry, const std::string &arguments,
                          const std::string &program = Server) {
    return "env NERIX_REGISTRY_ROOT=" + ShellQuoted(registry.Root().string()) + " " +
           ShellQuoted(program) + (arguments.empty() ? "" : " " + arguments);
}

// Returns void because the ASSERT macros leave a function with a plain return. A failed write is
// reported and ends Seed, but not the test that called it.
void Seed(PrivateRegistry &registry, DWORD logging, DWORD pdf) {
    if (logging != Missing) {
        ASSERT_TRUE(registry.SetDword("Nerix", "EnableLogging", logging));
    }
    if (pdf != Missing) {
        ASSERT_TRUE(registry.SetDword("Nerix", "Acrobat-PDF-1.3", pdf));
    }
}

// The words of a screen in order, single blanks between them.
std::string AsOneLine(const std::string &screen) {
    // Extraction skips line breaks as well as blanks, so a message wrapped as "needs 64" and "x
    // 18" reads "needs 64 x 18" again. An empty screen gives an empty string.
    std::istringstream words(screen);
    std::string line, word;
    while (words >> word) line += (line.empty() ? "" : " ") + word;
    return line;
}

// Spells a box the way the dialog draws it: Mark(true, "Enable error logging") gives "[X] Enable
// error logging".
std::string Mark(bool ticked, const char *text) { return std::string(ticked ? "[X] " : "[ ] ") + text; }

class SetupModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running at all.
        if (!TerminalSession::Available()) GTEST_SKIP() << "tmux is not installed";
    }
    // GoogleTest builds a new fixture for each test, so tests share no registry object. It also
    // outlives the TerminalSession, a local of the test body that works in its folder.
    PrivateRegistry registry;
};

// ---- argument strings that show the dialog ------------------------------------

class ShowsDialogTest : public SetupModeTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ShowsDialogTest, ShowsTheDialogAndWritesBothFlagsWhenClosed) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, GetParam())));
    ASSERT_TRUE(terminal.WaitForText("Generate PDF for Acrobat 4.0")) << terminal.Screen();
    // One snapshot serves all the searches below, so a failure prints exactly the screen that was
    // searched.
    std::string screen = terminal.Screen();
    for (const char *text : {"Nerix 2.3", "Velmora Nerix PostScript Server.", "Ghostscript", "GNU Affero General Public License",
                             "PDF", "[ ] Enable error logging", "[ ] Generate PDF for Acrobat 4.0", "OK",
                             "Ctrl+Q/F4: close"})
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    EXPECT_FALSE(terminal.Ended());

    ASSERT_TRUE(terminal.Keys({"C-q"}));
    EXPECT_EQ(terminal.WaitForExit(), 0);
    // Both flags were missing and exist now, even though the dialog was closed.
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 0");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 0");
    EXPECT_EQ(registry.Value("Nerix", "ExePath"), "sz " + RecordedPath(Server));
}

// These strings must not count as "-setup": two differ in case, one has the switch later in the
// text, and one is a letter short. QuietSetupTest holds the strings that do count.
INSTANTIATE_TEST_SUITE_P(ArgumentStrings, ShowsDialogTest,
                         ::testing::Values("", "-SETUP", "-Setup", "x -setup", "-setu"));

// ---- what the keys store ------------------------------------------------------

struct KeysCase {
    const char *name;
    DWORD loggingBefore, pdfBefore;
    // Key names as tmux spells them: "BTab" is Shift+Tab and "C-q" is Ctrl+Q. The last key must
    // end the dialog, because the test then waits for the exit.
    std::vector<std::string> keys;
    // Written in the form that registry.Value returns, such as "dword 1".
    const char *loggingAfter, *pdfAfter;
};

void PrintTo(const KeysCase &c, std::ostream *out) { *out << c.name; }

// SetupModeTest is already a GoogleTest fixture, so WithParamInterface adds just the parameter.
// TestWithParam would bring in a second Test base.
class DialogKeysTest : public SetupModeTest, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(DialogKeysTest, StoresWhatTheDialogEndedWith) {
    const KeysCase &c = GetParam();
    Seed(registry, c.loggingBefore, c.pdfBefore);
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, "")));
    // The dialog opens with the stored flags.
    ASSERT_TRUE(terminal.WaitForText(Mark(c.loggingBefore == 1, "Enable error logging"))) << terminal.Screen();
    // Both boxes must be on the screen before keys are sent, so that the keys reach a dialog that
    // has loaded its flags.
    ASSERT_TRUE(terminal.WaitForText(Mark(c.pdfBefore == 1, "Generate PDF for Acrobat 4.0"))) << terminal.Screen();

    ASSERT_TRUE(terminal.Keys(c.keys));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), c.loggingAfter);
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), c.pdfAfter);
}

// The focus starts on OK, and Tab moves to the logging box, then to the PDF box. In the first case
// the flags start as 0 and 1, each box is toggled once and Enter stores 1 and 0. Shift+Tab goes
// from OK straight to the PDF box. The close keys discard the toggles: with F4 the logging box is
// ticked, yet 0 is stored.
INSTANTIATE_TEST_SUITE_P(
    Keys, DialogKeysTest,
    ::testing::Values(
        // Enter from a box still presses the default button, OK.
        KeysCase{"OkStoresBothToggledBoxes", 0, 1, {"Tab", "Space", "Tab", "Space", "Enter"}, "dword 1", "dword 0"},
        KeysCase{"ShiftTabWrapsToTheLastBox", 1, 1, {"BTab", "Space", "Enter"}, "dword 1", "dword 0"},
        KeysCase{"SpaceOnTheFocusedOkButton", Missing, Missing, {"Space"}, "dword 0", "dword 0"},
        KeysCase{"EnterOnTheFocusedOkButton", 1, 0, {"Enter"}, "dword 1", "dword 0"},
        KeysCase{"CtrlQClosesWithTheFlagsReadAtStart", 1, 0, {"Tab", "Space", "Tab", "Space", "C-q"}, "dword 1",
                 "dword 0"},
        KeysCase{"F4ClosesWithTheFlagsReadAtStart", 0, 1, {"Tab", "Space", "F4"}, "dword 0", "dword 1"},
        KeysCase{"CtrlCClosesToo", 0, 0, {"Tab", "Space", "C-c"}, "dword 0", "dword 0"}),
    [](const ::testing::TestParamInfo<KeysCase> &info) { return std::string(info.param.name); });

TEST_F(SetupModeTest, EscapeLeavesTheDialogOpen) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, "")));
    ASSERT_TRUE(terminal.WaitForText("[ ] Enable error logging")) << terminal.Screen();
    // Keys are handled in order: once the box shows the tick, Escape is done.
    ASSERT_TRUE(terminal.Keys({"Escape"}));
    ASSERT_TRUE(terminal.Keys({"Tab", "Space"}));
    ASSERT_TRUE(terminal.WaitForText("[X] Enable error logging")) << terminal.Screen();
    EXPECT_FALSE(terminal.Ended());
    // Nothing is written while the dialog is open, so a ticked box leaves the value missing until
    // Enter.
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "missing");

    ASSERT_TRUE(terminal.Keys({"Enter"}));
    EXPECT_EQ(terminal.WaitForExit(), 0);
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 1");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 0");
}

// ---- the key line --------------------------------------------------------------

// Each step presses keys and then finds the key line, and the boxes, as the
// line said before the step that they would be.
struct KeyLineStep {
    std::vector<std::string> keys;
    const char *keyLine;
    const char *boxes;  // a text the screen then shows
};

TEST_F(SetupModeTest, KeyLineSaysWhatTheKeysDo) {
    const char *const OnOk = "Tab: next  Space: OK  Enter: OK  Ctrl+Q/F4: close";
    const char *const OnBox = "Tab: next  Space: tick/clear  Enter: OK  Ctrl+Q/F4: close";
    // Follows the focus once round, from OK over both boxes and back to OK. The logging box is
    // ticked and cleared again and the PDF box stays ticked, which is why the test ends with 0 and
    // 1 stored.
    const KeyLineStep steps[] = {
        {{}, OnOk, "[ ] Enable error logging"},
        {{"Tab"}, OnBox, "[ ] Enable error logging"},
        {{"Space"}, OnBox, "[X] Enable error logging"},
        {{"Space"}, OnBox, "[ ] Enable error logging"},
        {{"Tab", "Space"}, OnBox, "[X] Generate PDF for Acrobat 4.0"},
        {{"Tab"}, OnOk, "[X] Generate PDF for Acrobat 4.0"},
    };
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, "")));
    for (const KeyLineStep &step : steps) {
        // The first step has no keys and checks the dialog as it opens. Calling back() on its
        // empty list would be undefined, hence the fixed label.
        SCOPED_TRACE(step.keys.empty() ? std::string("(start)") : step.keys.back());
        if (!step.keys.empty()) {
            ASSERT_TRUE(terminal.Keys(step.keys));
        }
        // Both waits are needed. After a Tab alone the box text is already on the screen and only
        // the key line changes; after a Space alone it is the other way round.
        ASSERT_TRUE(terminal.WaitForText(step.boxes)) << terminal.Screen();
        ASSERT_TRUE(terminal.WaitForText(step.keyLine)) << terminal.Screen();
        // WaitForText is satisfied by a match anywhere, so this also requires the line to be at
        // the bottom with nothing else on it.
        EXPECT_EQ(terminal.BottomLine(), step.keyLine);
    }
    // Escape, which the setup dialog ignores, is not offered.
    EXPECT_EQ(terminal.Screen().find("Esc"), std::string::npos) << terminal.Screen();
    // "Enter: OK" stores the boxes as they stand.
    ASSERT_TRUE(terminal.Keys({"Enter"}));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 0");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 1");
}

// ---- terminals too small for the dialog --------------------------------------

// The dialog needs 64 x 18 cells: its frame and the key line below it.
struct TerminalSize {
    const char *name;
    // Columns come before rows, the order in which Start and Resize take them.
    int columns, rows;
};

void PrintTo(const TerminalSize &c, std::ostream *out) { *out << c.name; }

class TooSmallTest : public SetupModeTest, public ::testing::WithParamInterface<TerminalSize> {};

// The message stands in for the dialog: keys that would act on the unseen
// dialog do nothing (Enter here would store the ticked box), the close keys
// that the message names still close it.
TEST_P(TooSmallTest, ShowsAMessageAndTakesOnlyTheCloseKeys) {
    const TerminalSize &size = GetParam();
    // Starts with logging off, so that a Tab, Space and Enter reaching the hidden dialog would
    // store 1 and be noticed.
    Seed(registry, 0, 1);
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, ""), size.columns, size.rows));
    // Waits only for the opening words, whose 16 characters fit on one line even in the 20-column
    // case.
    ASSERT_TRUE(terminal.WaitForText("This terminal is")) << terminal.Screen();
    std::string screen = terminal.Screen();
    EXPECT_EQ(screen.find("Enable error logging"), std::string::npos) << screen;
    // Leaves out the 20 x 4 case, which has just 80 cells; there only the opening words are
    // checked.
    if (size.columns >= 50) {
        screen = AsOneLine(screen);  // the message wraps at the terminal's width
        EXPECT_NE(screen.find("This terminal is " + std::to_string(size.columns) + " x " +
                              std::to_string(size.rows) + " characters"),
                  std::string::npos)
            << screen;
        EXPECT_NE(screen.find("needs 64 x 18"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Ctrl+Q or F4 to close it"), std::string::npos) << screen;
    }
    ASSERT_TRUE(terminal.Keys({"Tab", "Space", "Enter", "C-q"}));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 0");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 1");
}

// 63 x 30 fails by width alone and 100 x 17 by height alone, so each limit is tested by itself.
// The test after this one covers the exact fit of 64 x 18.
INSTANTIATE_TEST_SUITE_P(Sizes, TooSmallTest,
                         ::testing::Values(TerminalSize{"Small50x12", 50, 12},
                                           TerminalSize{"OneColumnShort", 63, 30},
                                           TerminalSize{"OneRowShort", 100, 17},
                                           TerminalSize{"Tiny20x4", 20, 4}),
                         [](const ::testing::TestParamInfo<TerminalSize> &info) { return std::string(info.param.name); });

TEST_F(SetupModeTest, ExactlyLargeEnoughShowsTheWholeDialog) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, ""), 64, 18));
    ASSERT_TRUE(terminal.WaitForText("Generate PDF for Acrobat 4.0")) << terminal.Screen();
    EXPECT_TRUE(terminal.WaitForText("OK")) << terminal.Screen();
    // With exactly 18 rows the key line has to be on the last of them, so a dialog drawn one row
    // too tall would fail here.
    EXPECT_TRUE(terminal.WaitForBottomLine("Tab: next  Space: OK  Enter: OK  Ctrl+Q/F4: close")) << terminal.Screen();
    ASSERT_TRUE(terminal.Keys({"Tab", "Space", "Enter"}));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 1");
}

TEST_F(SetupModeTest, DialogAppearsWhenTheTerminalGrows) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, ""), 50, 12));
    ASSERT_TRUE(terminal.WaitForText("needs 64 x 18")) << terminal.Screen();
    // No key is pressed between the message and the dialog: the server has to notice the new size
    // and redraw by itself.
    ASSERT_TRUE(terminal.Resize(80, 24));
    ASSERT_TRUE(terminal.WaitForText("[ ] Enable error logging")) << terminal.Screen();
    // Once the dialog is drawn down to its key line, the message is gone.
    ASSERT_TRUE(terminal.WaitForBottomLine("Tab: next  Space: OK  Enter: OK  Ctrl+Q/F4: close")) << terminal.Screen();
    EXPECT_EQ(terminal.Screen().find("This terminal is"), std::string::npos) << terminal.Screen();
    ASSERT_TRUE(terminal.Keys({"Tab", "Space", "Enter"}));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 1");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 0");
}

TEST_F(SetupModeTest, ShrinkingAndGrowingKeepsWhatTheDialogHolds) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, "")));
    ASSERT_TRUE(terminal.WaitForText("[ ] Enable error logging")) << terminal.Screen();
    ASSERT_TRUE(terminal.Keys({"Tab", "Space"}));
    ASSERT_TRUE(terminal.WaitForText("[X] Enable error logging")) << terminal.Screen();

    ASSERT_TRUE(terminal.Resize(50, 12));
    // Seeing the message proves that the smaller size was handled. Without this wait the next
    // resize could follow before the server had drawn anything for 50 x 12.
    ASSERT_TRUE(terminal.WaitForText("This terminal is 50 x 12")) << terminal.Screen();
    EXPECT_FALSE(terminal.Ended());
    ASSERT_TRUE(terminal.Resize(100, 30));
    // The tick and the focus on the box are still there.
    ASSERT_TRUE(terminal.WaitForText("[X] Enable error logging")) << terminal.Screen();
    // "tick/clear" appears only while a box has the focus; with OK focused the line would say
    // "Space: OK".
    EXPECT_TRUE(terminal.WaitForBottomLine("Tab: next  Space: tick/clear  Enter: OK  Ctrl+Q/F4: close"))
        << terminal.Screen();
    // Enter alone must store 1, from the tick made before the terminal shrank.
    ASSERT_TRUE(terminal.Keys({"Enter"}));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 1");
}

// ---- "-setup": register only --------------------------------------------------

struct QuietCase {
    const char *name;
    const char *arguments;
    // The key that should receive ExePath: the product's own, or the one named after "-setup=".
    const char *registeredKey;
};

void PrintTo(const QuietCase &c, std::ostream *out) { *out << c.name; }

class QuietSetupTest : public SetupModeTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietSetupTest, RegistersThePathAndShowsNothing) {
    const QuietCase &c = GetParam();
    // A flag of another value shows that nothing rewrote it.
    ASSERT_TRUE(registry.SetDword("Nerix", "EnableLogging", 2));
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, c.arguments)));
    // It ends by itself: no dialog waits for a key.
    EXPECT_EQ(terminal.WaitForExit(), 0);

    EXPECT_EQ(registry.Value(c.registeredKey, "ExePath"), "sz " + RecordedPath(Server));
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 2");
    // Ending the dialog would have created this flag, as ShowsDialogTest expects, so its absence
    // shows that the dialog's path was not taken.
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "missing");
    EXPECT_EQ(registry.Value(c.registeredKey, "Acrobat-PDF-1.3"), "missing");
    // The seeded flag means the product key exists here in any case, so only the absence of
    // ExePath can be checked.
    if (std::string(c.registeredKey) != "Nerix") {
        EXPECT_EQ(registry.Value("Nerix", "ExePath"), "missing");
    }
}

// Text after "-setup" without an equals sign is ignored, so "-setupx y" still registers the
// product key. After "-setup=" the name runs to the end of the arguments: the shell passes "Other"
// and "Name" apart, yet the key is "Other Name".
INSTANTIATE_TEST_SUITE_P(
    ArgumentStrings, QuietSetupTest,
    ::testing::Values(QuietCase{"Setup", "-setup", "Nerix"},
                      QuietCase{"SetupWithMoreText", "-setupx y", "Nerix"},
                      QuietCase{"SiblingKey", "-setup=Other", "Other"},
                      QuietCase{"SiblingKeyKeepsTheBlank", "-setup=Other Name", "Other Name"}),
    [](const ::testing::TestParamInfo<QuietCase> &info) { return std::string(info.param.name); });

// Seeds nothing, unlike QuietSetupTest, so it can check that the product key was not even created.
TEST_F(SetupModeTest, SiblingKeyLeavesTheProductKeyAlone) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(ServerCommand(registry, "-setup=Other Name")));
    EXPECT_EQ(terminal.WaitForExit(), 0);
    EXPECT_EQ(registry.Value("Other Name", "ExePath"), "sz " + RecordedPath(Server));
    EXPECT_FALSE(registry.KeyExists("Nerix"));
}

// ---- no terminal --------------------------------------------------------------

struct NoTerminalCase {
    const char *name;
    // Shell text placed directly before and after the server command: a variable assignment with
    // its trailing blank, or redirections with a leading one.
    const char *before;
    const char *after;
};

void PrintTo(const NoTerminalCase &c, std::ostream *out) { *out << c.name; }

class NoTerminalTest : public SetupModeTest, public ::testing::WithParamInterface<NoTerminalCase> {};

TEST_P(NoTerminalTest, WritesBackTheFlagsReadAtStart) {
    const NoTerminalCase &c = GetParam();
    // 2 reads as set and is written back as exactly 1.
    ASSERT_TRUE(registry.SetDword("Nerix", "EnableLogging", 2));
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(std::string(c.before) + ServerCommand(registry, "") + c.after));
    // No keys are sent, so the server has to end by itself. The checks below show that it still
    // stores both flags and the path, with the missing PDF flag written as 0.
    EXPECT_EQ(terminal.WaitForExit(), 0);
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 1");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 0");
    EXPECT_EQ(registry.Value("Nerix", "ExePath"), "sz " + RecordedPath(Server));
}

// Redirecting either input or output is enough to rule out the dialog. The last case keeps both on
// the terminal but names a type that is not known.
INSTANTIATE_TEST_SUITE_P(
    Redirections, NoTerminalTest,
    ::testing::Values(NoTerminalCase{"InputRedirected", "", " < /dev/null"},
                      NoTerminalCase{"OutputRedirected", "", " > /dev/null"},
                      NoTerminalCase{"BothRedirected", "", " < /dev/null > /dev/null 2>&1"},
                      NoTerminalCase{"UnknownTerminalType", "TERM=no-such-terminal ", ""}),
    [](const ::testing::TestParamInfo<NoTerminalCase> &info) { return std::string(info.param.name); });

TEST_F(SetupModeTest, WithoutAnyTerminalExitsAtOnce) {
    ASSERT_TRUE(registry.SetDword("Nerix", "Acrobat-PDF-1.3", 1));
    // Runs the server without a terminal session. The arguments go as a list, so the root needs no
    // shell quoting here.
    ProcessResult run = RunProgram({"env", "NERIX_REGISTRY_ROOT=" + registry.Root().string(), Server});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 0");
    EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 1");
}

// ---- without the right to write the store ----------------------------------------

class ReadOnlyStoreTest : public SetupModeTest {
protected:
    void SetUp() override {
        SetupModeTest::SetUp();
        // GTEST_SKIP returns only from the SetUp it stands in, so without this check the
        // preparation would go on after the base class had skipped.
        if (IsSkipped()) return;
        Seed(registry, 1, 1);
        // Root writes wherever it likes, so a root test runs the server as
        // nobody, from a copy that nobody can reach.
        program = Server;
        if (geteuid() == 0) {
            if (RunProgram({"setpriv", "--version"}).exitCode != 0) GTEST_SKIP() << "setpriv is not installed";
            program = (registry.Folder() / "nerix").string();
            std::filesystem::copy_file(Server, program);
            // Lets users other than the owner read and run the copy.
            chmod(program.c_str(), 0755);
            asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        }
        // Comes after Seed, which needs a store that still accepts values.
        registry.SetWritable(false);
    }
    std::string Command(const std::string &arguments) {
        // The user switch goes first, so that env and the server both run without root's rights.
        // When the test is not run as root, asUser is empty and program is the server itself.
        return asUser + ServerCommand(registry, arguments, program);
    }
    // Call this only after the server has ended: it makes the store writable again, and a server
    // still running could then write to it. The values must be those from SetUp, with no ExePath,
    // since registering the path fails as well.
    void ExpectNothingStored() {
        registry.SetWritable(true);
        EXPECT_EQ(registry.Value("Nerix", "EnableLogging"), "dword 1");
        EXPECT_EQ(registry.Value("Nerix", "Acrobat-PDF-1.3"), "dword 1");
        EXPECT_EQ(registry.Value("Nerix", "ExePath"), "missing");
    }
    std::string program;
    std::string asUser;
};

TEST_F(ReadOnlyStoreTest, DialogShowsTheStoredFlagsAndOkStoresNothing) {
    TerminalSession terminal(registry.Folder());
    ASSERT_TRUE(terminal.Start(Command("")));
    ASSERT_TRUE(terminal.WaitForText("[X] Generate PDF for Acrobat 4.0")) << terminal.Screen();
    EXPECT_TRUE(terminal.WaitForText("[X] Enable error logging")) << terminal.Screen();
    // Clears both ticked boxes and presses OK. A successful write would leave two zeros, but both
    // flags must still be 1, and the exit code is 0 all the same.
    ASSERT_TRUE(terminal.Keys({"Tab", "Space", "Tab", "Space", "Enter"}));
    EXPECT_EQ(terminal.WaitForExit(), 0) << terminal.Screen();
    ExpectNothingStored();
}

TEST_F(ReadOnlyStoreTest, WithoutATerminalStillExitsZero) {
    TerminalSession terminal(registry.Folder());
    // The redirection travels as the argument text, which ServerCommand leaves unquoted: the shell
    // acts on it and the server receives no arguments.
    ASSERT_TRUE(terminal.Start(Command("< /dev/null")));
    EXPECT_EQ(terminal.WaitForExit(), 0);
    ExpectNothingStored();
}

}  // namespace
}  // namespace Nerix::Test
