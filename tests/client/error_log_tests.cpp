// The client's error log: which text is a report, how an entry reads, and
// the file's folder, bound and rotation, also with several writers at once.
#include "error_log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "temporary_folder.h"
#include "temporary_registry.h"

using nerix::detail::AppendToErrorLog;
using nerix::detail::ErrorLogEntry;
using nerix::detail::ErrorLogPath;
using nerix::detail::ErrorReport;
using nerix::detail::ErrorReportScanner;
using nerix::detail::SessionErrorLog;

namespace Nerix::Test {
namespace {

// What handleerror prints, as the interpreter printed it in a session.
const std::string Undefined =
    "Error: /undefined in nosuchop\n"
    "Operand stack:\n"
    "\n"
    "Execution stack:\n"
    "   %interp_exit   .runexec2   --nostringval--   2   %stopped_push\n"
    "Dictionary stack:\n"
    "   --dict:768/1123(ro)(G)--   --dict:0/20(G)--   --dict:75/200(L)--\n"
    "Current allocation mode is local\n";
// The file position line follows the allocation mode line, which ends Undefined above. The scanner
// therefore cannot close a report at the allocation mode; it has to see the next line first.
const std::string DivideByZero =
    "Error: /undefinedresult in --div--\n"
    "Operand stack:\n"
    "   1   0\n"
    "Execution stack:\n"
    "   %interp_exit   .runexec2\n"
    "Dictionary stack:\n"
    "   --dict:768/1123(ro)(G)--\n"
    "Current allocation mode is local\n"
    "Current file position is 42\n";
// Adds the lines the other two samples lack: additional information, a backtrace, the VM status
// and, after the allocation mode, the last OS error.
const std::string WithInformation =
    "Error: /rangecheck in --put--\n"
    "Additional information: [/index 9]\n"
    "Operand stack:\n"
    "   --nostringval--   9   1\n"
    "Execution stack:\n"
    "   %interp_exit\n"
    "Backtrace:\n"
    "   put\n"
    "Dictionary stack:\n"
    "   --dict:768/1123(ro)(G)--\n"
    "VM status: 1 2 3\n"
    "Current allocation mode is global\n"
    "Last OS error: No such file or directory\n";

// The scanner's reports carry no final line break, while the samples above do. The text must end
// in one, as its last byte is dropped unseen.
std::string WithoutLastBreak(const std::string &text) { return text.substr(0, text.size() - 1); }

struct ScanCase {
    // Becomes the last part of the test's name, so it must be unique and hold nothing but letters,
    // digits and underscores.
    const char *name;
    std::string text;
    // The expected reports in the order they appear; empty when the text holds none.
    std::vector<std::string> reports;
};

// Built at start-up from the sample strings, so it has to stay below them: globals of one source
// file are initialized in the order they are written.
const ScanCase ScanCases[] = {
    {"OneReportAmongText", "page 1\n" + Undefined + "page 2\n", {WithoutLastBreak(Undefined)}},
    {"ReportAtTheEndOfTheSession", "page 1\n" + Undefined, {WithoutLastBreak(Undefined)}},
    {"ReportEndingInTheFilePosition", DivideByZero + "done\n", {WithoutLastBreak(DivideByZero)}},
    {"ReportWithEveryOptionalPart", WithInformation + "done\n", {WithoutLastBreak(WithInformation)}},
    {"TwoReportsInARow", Undefined + DivideByZero, {WithoutLastBreak(Undefined), WithoutLastBreak(DivideByZero)}},
    {"ShortForm", "%%[ Error: undefined; OffendingCommand: nosuchop ]%%\nnext\n",
     {"%%[ Error: undefined; OffendingCommand: nosuchop ]%%"}},
    {"ShortFormWithErrorInfo", "%%[ Error: rangecheck; OffendingCommand: put;\nErrorInfo: /index 9 ]%%\nnext\n",
     {"%%[ Error: rangecheck; OffendingCommand: put;\nErrorInfo: /index 9 ]%%"}},
    // The document's own text ends a report that handleerror did not finish.
    {"ReportCutShortByText", "Error: /undefined in x\nOperand stack:\nHello\n", {"Error: /undefined in x\nOperand stack:"}},
    {"TextAfterAReportStartsAnother", "Error: /undefined in x\nError: /undefined in y\n",
     {"Error: /undefined in x", "Error: /undefined in y"}},
    {"NoReportInText", "Error: not the interpreter's\n  Error: /indented\nerror: /lower case\n%%[ Flushing ]%%\n", {}},
    {"WindowsLineEnds", "Error: /undefined in x\r\nCurrent allocation mode is local\r\n",
     {"Error: /undefined in x\nCurrent allocation mode is local"}},
    {"LastLineWithoutABreak", "Error: /undefined in x", {"Error: /undefined in x"}},
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

// Feeds the text in pieces of pieceSize bytes, the last one possibly shorter, and keeps the
// reports' text but not their time. A pieceSize of 0 would never advance.
std::vector<std::string> Scan(const std::string &text, size_t pieceSize) {
    ErrorReportScanner scanner;
    std::vector<ErrorReport> reports;
    for (size_t at = 0; at < text.size(); at += pieceSize)
        scanner.Take(text.data() + at, std::min(pieceSize, text.size() - at), 1000, reports);
    // A report that is still open when the text ends comes out here. "Error: /undefined in x"
    // without a line break is one: nothing after it shows that its line is complete.
    scanner.Finish(1000, reports);
    std::vector<std::string> texts;
    for (const ErrorReport &report : reports) texts.push_back(report.text);
    return texts;
}

// The ring hands text over in pieces of any size: a report found in one
// piece is found in pieces of one byte too.
TEST_P(ScanTest, FindsTheReportsWhateverThePieces) {
    const ScanCase &c = GetParam();
    // One byte splits each line and each "\r\n"; seven bytes cut "Error: /undefined" right after
    // the space; size + 1 hands the whole text over at once.
    for (size_t pieceSize : {size_t{1}, size_t{7}, c.text.size() + 1}) {
        SCOPED_TRACE(pieceSize);
        EXPECT_EQ(Scan(c.text, pieceSize), c.reports);
    }
}

// The last argument names each test after its case; without it a failure would show just an index.
INSTANTIATE_TEST_SUITE_P(Texts, ScanTest, ::testing::ValuesIn(ScanCases),
                         [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

TEST(ErrorReportScanner, StampsAReportWithTheTimeItBegan) {
    ErrorReportScanner scanner;
    std::vector<ErrorReport> reports;
    // The lengths are counted by hand and leave out the terminating zero: 23, 33 and 6 bytes. A
    // changed text needs a new count.
    scanner.Take("Error: /undefined in x\n", 23, 100, reports);
    scanner.Take("Current allocation mode is local\n", 33, 200, reports);
    // Finish is not called in this test, so the report is closed by this line, which cannot belong
    // to it. The stamp must be 100, from the first piece, not the 200 or 300 of the later ones.
    scanner.Take("later\n", 6, 300, reports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].when, 100);
}

TEST(ErrorReportScanner, CutsAReportThatWouldFillTheLog) {
    std::string text = "Error: /stackoverflow in x\nOperand stack:\n";
    // Each line has 41 to 44 bytes, which makes about 439,000 bytes of operand stack in a single
    // report.
    for (int i = 0; i < 10000; ++i) text += "   --nostringval--   --nostringval--   " + std::to_string(i) + "\n";
    text += "Current allocation mode is local\nafter\n";
    std::vector<std::string> reports = Scan(text, 4096);
    ASSERT_EQ(reports.size(), 1u);
    // The kept text may pass the limit by at most 64 bytes. It must still open with the error's
    // own lines and say that something was left out, and the dropped stack lines must not turn
    // into further reports.
    EXPECT_LE(reports[0].size(), nerix::detail::ErrorReportLimitBytes + 64);
    EXPECT_EQ(reports[0].rfind("Error: /stackoverflow in x\nOperand stack:\n", 0), 0u);
    EXPECT_NE(reports[0].find("left out"), std::string::npos);
}

TEST(ErrorLogEntry, NamesTheTimeAndTheDocumentAndIndentsTheReport) {
    // One day is 86400 s and 3661 s are 1 h 1 min 1 s, hence 01:01:01 on 2 January 1970, in UTC.
    // The report has an empty line inside to show that such a line gets no indent, while "   1"
    // moves from three spaces to five.
    ErrorReport report{86400 + 3661, "Error: /undefined in x\nOperand stack:\n\n   1"};
    EXPECT_EQ(ErrorLogEntry("report.ps", report),
              "1970-01-02T01:01:01Z  report.ps\n"
              "  Error: /undefined in x\n"
              "  Operand stack:\n"
              "\n"
              "     1\n"
              "\n");
    // An empty document name still gives a complete header, with a placeholder in the name's
    // position.
    EXPECT_EQ(ErrorLogEntry("", report).rfind("1970-01-02T01:01:01Z  (document not named)\n", 0), 0u);
}

// ---- the file ---------------------------------------------------------------

mode_t ModeOf(const std::string &path) {
    // Zeroed because the result of stat is not checked: for a path that does not exist the mode
    // reads 0, which matches none of the expected modes.
    struct stat info {};
    stat(path.c_str(), &info);
    // Drops the file type bits, so a folder's mode compares equal to a plain 0700.
    return info.st_mode & 07777;
}

// Restores an environment variable at the end of a test.
class ScopedVariable {
public:
    // A null value removes the variable, which is not the same as setting it to "". The name is
    // kept as a pointer and must outlive the object; the tests pass literals.
    ScopedVariable(const char *name, const char *value) : name(name) {
        const char *old = std::getenv(name);
        // Copied before the variable changes, since setenv or unsetenv may invalidate the pointer
        // getenv gave. The flag tells a variable that was empty from one that was not set.
        if (old != nullptr) saved = old, hadValue = true;
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedVariable() {
        if (hadValue) setenv(name, saved.c_str(), 1);
        else unsetenv(name);
    }

private:
    const char *name;
    std::string saved;
    bool hadValue = false;
};

TEST(ErrorLogPath, FollowsTheBaseDirectoryRules) {
    struct Case {
        const char *stateHome;
        const char *home;
        const char *path;
    };
    // XDG_STATE_HOME counts only as an absolute path; unset, empty or relative, it gives way to
    // HOME. With neither variable set the path is empty.
    const Case cases[] = {
        {"/var/state/me", "/home/me", "/var/state/me/nerix/errors.log"},
        {nullptr, "/home/me", "/home/me/.local/state/nerix/errors.log"},
        {"", "/home/me", "/home/me/.local/state/nerix/errors.log"},
        {"relative/state", "/home/me", "/home/me/.local/state/nerix/errors.log"},
        {nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Both are restored at the end of each pass, so no case sees the values of the one before.
        ScopedVariable state("XDG_STATE_HOME", c.stateHome);
        ScopedVariable home("HOME", c.home);
        EXPECT_EQ(ErrorLogPath(), c.path);
    }
}

TEST(AppendToErrorLog, MakesTheFoldersPrivateAndAppends) {
    TemporaryFolder folder("errorlog");
    // Neither "state" nor "nerix" exists yet, so the first append has to make two levels of
    // folders, and both are checked for mode 0700.
    std::string path = folder.Path() + "/state/nerix/errors.log";
    ASSERT_TRUE(AppendToErrorLog(path, "one\n", 1000));
    ASSERT_TRUE(AppendToErrorLog(path, "two\n", 1000));
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");
    EXPECT_EQ(ModeOf(folder.Path() + "/state"), 0700u);
    EXPECT_EQ(ModeOf(folder.Path() + "/state/nerix"), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    // A folder in the way that is a file.
    std::ofstream(folder.Path() + "/file") << "x";
    EXPECT_FALSE(AppendToErrorLog(folder.Path() + "/file/nerix/errors.log", "three\n", 1000));
}

TEST(AppendToErrorLog, RotatesBeforeTheFilePassesItsBound) {
    TemporaryFolder folder("errorlog");
    std::string path = folder.Path() + "/errors.log";
    // Three entries of 28 bytes take 84; a fourth would make 112, so it has to start a new file.
    const uint64_t limit = 100;
    std::vector<std::string> entries;
    for (int i = 0; i < 20; ++i) {
        entries.push_back("entry " + std::to_string(i) + std::string(20, '.') + "\n");  // 28 or 29 bytes
        ASSERT_TRUE(AppendToErrorLog(path, entries.back(), limit));
        EXPECT_LE(std::filesystem::file_size(path), limit);
        if (std::filesystem::exists(path + ".1")) {
            EXPECT_LE(std::filesystem::file_size(path + ".1"), limit);
        }
    }
    // The newest entries are kept, in order, the last one at the end.
    std::string kept = ReadFile(path + ".1") + ReadFile(path);
    std::string newest;
    // Puts entries together from the last one backwards while they still fit into what was kept.
    // With three entries to a file, entries 15 to 17 are in the older file and 18 and 19 in the
    // current one: 5 * 29 = 145 bytes.
    for (size_t i = entries.size(); i-- > 0 && newest.size() + entries[i].size() <= kept.size();)
        newest = entries[i] + newest;
    // The loop keeps newest no longer than kept, so the subtraction cannot wrap.
    EXPECT_EQ(kept.substr(kept.size() - newest.size()), newest);
    // More than one file's worth must survive, which shows that rotation keeps the older log and
    // does not just empty the current one.
    EXPECT_GE(newest.size(), limit);
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
    // An entry longer than the bound is cut to it.
    ASSERT_TRUE(AppendToErrorLog(path, std::string(250, 'x'), limit));
    // The 250 bytes are cut to 100 and stand alone in the file, so what was there before has been
    // moved aside.
    EXPECT_EQ(ReadFile(path), std::string(limit, 'x'));
}

// Runs body(0) to body(count - 1) in as many child processes at once; true
// when every one of them returned true.
bool InProcessesAtOnce(int count, const std::function<bool(int)> &body) {
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        pid_t child = fork();
        // _exit ends the copy of the test process at once: it must not go on to the remaining
        // tests, run exit handlers or flush output buffers it inherited. A failed expectation
        // inside body would stay in the child, so body reports through its result alone.
        if (child == 0) _exit(body(index) ? 0 : 1);
        if (child > 0) children.push_back(child);
    }
    // A failed fork leaves the list short and makes the result false, but the children that did
    // start are still waited for below.
    bool allSucceeded = static_cast<int>(children.size()) == count;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // waitpid stands before this test, so a failure does not stop the remaining children from
        // being collected. A child ended by a signal counts as failed.
        allSucceeded = allSucceeded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return allSucceeded;
}

// Writers in several processes, each appending whole entries: every entry
// arrives once and whole, and no file passes the bound.
TEST(AppendToErrorLog, WritersAtOnceLoseNoEntryAndBreakNone) {
    TemporaryFolder folder("errorlog");
    std::string path = folder.Path() + "/errors.log";
    // 1200 entries of at most 119 bytes come to less than 143,000 bytes, so rotation cannot be
    // what removes an entry here.
    const uint64_t limit = 1000000;  // large enough to hold them all
    const int writers = 4, entriesEach = 300;
    EXPECT_TRUE(InProcessesAtOnce(writers, [&](int w) {
        for (int i = 0; i < entriesEach; ++i) {
            // The run of '=' grows from 50 to 99 and starts again, so a line that was cut or mixed
            // with another no longer fits the number it carries.
            std::string entry = "writer " + std::to_string(w) + " entry " + std::to_string(i) + " " +
                                std::string(static_cast<size_t>(50 + i % 50), '=') + "\n";
            if (!AppendToErrorLog(path, entry, limit)) return false;
        }
        return true;
    }));
    // For each writer, the entry number expected next; a lost, repeated or swapped entry breaks
    // the sequence.
    std::vector<int> next(writers, 0);
    std::istringstream lines(ReadFile(path));
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d entry %d ", &w, &i), 2) << line;
        // Must end the test on failure, because w is the index into next on the following line.
        ASSERT_TRUE(w >= 0 && w < writers);
        EXPECT_EQ(i, next[w]++);  // each writer's entries in its order
        EXPECT_EQ(line, "writer " + std::to_string(w) + " entry " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(50 + i % 50), '='));
        ++total;
    }
    // Catches what the sequence check cannot see: entries missing at the end of a writer's run.
    EXPECT_EQ(total, writers * entriesEach);
}

// The same with rotation: the bound holds and entries stay whole.
TEST(AppendToErrorLog, WritersAtOnceKeepTheBound) {
    TemporaryFolder folder("errorlog");
    std::string path = folder.Path() + "/errors.log";
    // An entry has 70 bytes, so a file holds 28 of them (1960 bytes). The 84,000 bytes written in
    // all make the log turn over dozens of times while the writers compete.
    const uint64_t limit = 2000;
    EXPECT_TRUE(InProcessesAtOnce(4, [&](int w) {
        for (int i = 0; i < 300; ++i)
            if (!AppendToErrorLog(path, "writer " + std::to_string(w) + " " + std::string(60, '=') + "\n", limit))
                return false;
        return true;
    }));
    for (const std::string &file : {path, path + ".1"}) {
        SCOPED_TRACE(file);
        EXPECT_LE(std::filesystem::file_size(file), limit);
        std::istringstream lines(ReadFile(file));
        // Each line has to end in its full 60 '='. For a line shorter than that, substr throws,
        // which fails the test too.
        for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.substr(line.size() - 60), std::string(60, '='));
    }
}

// ---- a session's log ------------------------------------------------------------

void SetLogging(bool on) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Nerix", &key), ERROR_SUCCESS);
    DWORD value = on ? 1 : 0;
    RegSetValueExA(key, "EnableLogging", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    RegCloseKey(key);
}

// Runs body in a child process and gives it `seconds`: its result, or
// nullopt when it had to be ended (by its pid) because it still waited.
std::optional<bool> InAChildWithin(int seconds, const std::function<bool()> &body) {
    pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    if (child < 0) return std::nullopt;
    // Looks every 10 ms, which is 500 times for 5 s, so a quick body costs little waiting.
    for (int waitedMs = 0; waitedMs < seconds * 1000; waitedMs += 10) {
        int status = 0;
        // With WNOHANG waitpid gives 0 while the child runs. A child that crashed yields false,
        // not nullopt.
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    // After SIGKILL this wait is short, and it collects the child so that no zombie remains.
    waitpid(child, nullptr, 0);
    return std::nullopt;
}

// Whatever sits at the log's name, an append never waits on it and writes
// nothing but a regular file: a FIFO (read or not), a link, a folder.
TEST(AppendToErrorLog, WritesOnlyARegularFileAndNeverWaitsOnOne) {
    TemporaryFolder folder("errorlog");
    const std::string path = folder.Path() + "/errors.log";
    const std::string target = folder.Path() + "/target";
    struct Case {
        const char *name;
        std::function<void()> plant;
        // The two FIFO cases expect different words, so the append must tell a FIFO without a
        // reader from one that has a reader.
        const char *cause;  // in the problem the append names
    };
    int reader = -1;
    const std::vector<Case> cases = {
        {"a FIFO nobody reads", [&] { mkfifo(path.c_str(), 0600); }, "it is a FIFO"},
        {"a FIFO somebody reads",
         [&] {
             mkfifo(path.c_str(), 0600);
             // O_NONBLOCK lets this open return although nobody writes yet, and keeps the read
             // further down from waiting. With a reader present, opening the FIFO for writing
             // succeeds, so it takes a look at the file's type to refuse it.
             reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "not a regular file"},
        {"a link to a file",
         [&] {
             std::ofstream(target) << "kept\n";
             symlink(target.c_str(), path.c_str());
         },
         "it is a symbolic link"},
        {"a folder", [&] { mkdir(path.c_str(), 0700); }, "it is a folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself and not what it points to, so the target is still there for the
        // check after the loop.
        std::filesystem::remove_all(path);
        c.plant();
        // The first try runs in a child because a hang here would stop the whole test program. The
        // ASSERT below then keeps the second try, made in this process to get the problem's text,
        // from being reached after a hang.
        std::optional<bool> appended = InAChildWithin(5, [&] { return AppendToErrorLog(path, "entry\n", 1000); });
        ASSERT_TRUE(appended.has_value()) << "the append still waited after 5 s";
        EXPECT_FALSE(*appended);
        std::string problem;
        EXPECT_FALSE(AppendToErrorLog(path, "entry\n", 1000, &problem));
        EXPECT_NE(problem.find(c.cause), std::string::npos) << problem;
        if (reader >= 0) {
            char bytes[16];
            // 0 means no writer and no data, -1 that nothing has arrived yet; a positive count
            // would be bytes of the entry.
            EXPECT_LE(read(reader, bytes, sizeof bytes), 0) << "the entry went into the FIFO";
            close(reader);
            reader = -1;
        }
        // Nor is the plant rotated into the place of the older log.
        EXPECT_TRUE(AppendToErrorLog(path + "x", "", 1000));
        // 2000 bytes are twice the bound, so a regular file with content would have to be rotated
        // first.
        EXPECT_FALSE(AppendToErrorLog(path, std::string(2000, 'x'), 1000));
        EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    }
    EXPECT_EQ(ReadFile(target), "kept\n");
}

// A log that cannot take its entry says why: the place of the older log is
// taken by something that is no file, or the disk is full.
TEST(AppendToErrorLog, NamesWhatStopsIt) {
    TemporaryFolder folder("errorlog");
    const std::string path = folder.Path() + "/errors.log";
    // The temporary stream closes at the end of this statement, so all 900 bytes are in the file
    // before the append. Another 200 would make 1100, past the bound of 1000, and rotation then
    // meets the folder at ".1".
    std::ofstream(path) << std::string(900, 'x');
    ASSERT_EQ(mkdir((path + ".1").c_str(), 0700), 0);
    std::string problem;
    EXPECT_FALSE(AppendToErrorLog(path, std::string(200, 'y'), 1000, &problem));
    EXPECT_NE(problem.find(path + ".1 is not a file"), std::string::npos) << problem;
    // The failed append leaves the current log as it was, neither emptied nor cut.
    EXPECT_EQ(ReadFile(path), std::string(900, 'x'));

    // A full disk: a small file system of its own, in a child's own mount
    // namespace (a user namespace's, when not run as root).
    int pipeEnds[2];
    // Carries the child's outcome back as text, since an exit status has no room for the problem's
    // words.
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::string small = folder.Path() + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        // Does not return: it sends the text and ends the child, so a skip goes no further.
        auto answer = [&](const std::string &text) {
            ssize_t ignored = write(pipeEnds[1], text.data(), text.size());
            (void)ignored;
            _exit(0);
        };
        // The order matters: first a mount namespace of its own, then private propagation so that
        // the new mount does not spread to the parent's, then the 64 KB file system. Without root,
        // a new user namespace supplies the right to mount.
        if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
            answer("skip: no file system of its own can be mounted");
        std::ofstream filler(small + "/filler");
        // Tries up to 1 MB, far more than fits, and stops when the stream fails. The flush after
        // each KB makes a full disk show at once instead of staying in the buffer.
        for (int i = 0; i < 1024 && filler; ++i) filler << std::string(1024, 'f') << std::flush;
        std::string why;
        // 8192 bytes are well under the bound of 100000, so neither rotation nor cutting plays a
        // part and the missing space alone decides.
        answer(AppendToErrorLog(small + "/errors.log", std::string(8192, 'e'), 100000, &why) ? "written" : why);
    }
    // While the parent held this end open, the read loop below would never see the end of the
    // data.
    close(pipeEnds[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    close(pipeEnds[0]);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    // The problem must be the system's own text for a full disk and nothing else.
    EXPECT_EQ(answer, std::strerror(ENOSPC));
}

// A writer that holds the log's lock for good (hung on its own file, or on
// a stalled folder) delays another session's append by a bounded wait only.
TEST(AppendToErrorLog, ALockHeldForGoodSkipsTheEntry) {
    TemporaryFolder folder("errorlog");
    const std::string path = folder.Path() + "/errors.log";
    // The lock is taken on the folder, not on the log, whose file changes with each rotation.
    // flock belongs to this opening of the folder, so an append that opens the folder itself is
    // kept out even in a forked child.
    int held = open(folder.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::optional<bool> appended = InAChildWithin(10, [&] { return AppendToErrorLog(path, "entry\n", 1000); });
    // Frees the lock: the child shared this descriptor but has ended by now. It comes before the
    // ASSERT, which could leave the test with the lock still held.
    close(held);
    ASSERT_TRUE(appended.has_value()) << "the append still waited for the lock after 10 s";
    EXPECT_FALSE(*appended);
    EXPECT_TRUE(AppendToErrorLog(path, "entry\n", 1000)) << "once the lock is free the log is written again";
}

TEST(SessionErrorLog, WritesOnlyWithTheSettingOn) {
    const std::string text = "page 1\n" + Undefined + "page 2\n" + DivideByZero;
    struct Case {
        const char *name;
        int setting;  // -1: not stored at all
        bool written;
    };
    for (const Case &c : {Case{"NotStored", -1, false}, Case{"Off", 0, false}, Case{"On", 1, true}}) {
        SCOPED_TRACE(c.name);
        // New registry and folder in each pass, so that "NotStored" really finds no value and no
        // log is left from another case.
        TemporaryRegistry registry;
        if (c.setting >= 0) SetLogging(c.setting == 1);
        TemporaryFolder folder("errorlog");
        std::string path = folder.Path() + "/nerix/errors.log";
        SessionErrorLog log;
        log.Begin("document.ps", path);
        EXPECT_EQ(log.Enabled(), c.written);
        // Take and End succeed with the setting off as well: having nothing to write is not a
        // failure.
        EXPECT_TRUE(log.Take(text.data(), text.size()));
        EXPECT_TRUE(log.End());
        EXPECT_EQ(std::filesystem::exists(path), c.written);
        if (!c.written) {
            EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/nerix"));
            continue;
        }
        std::string logged = ReadFile(path);
        // Both reports carry a header with the document's name, though they come from one session
        // and a single Take.
        EXPECT_NE(logged.find("  document.ps\n  Error: /undefined in nosuchop\n"), std::string::npos) << logged;
        EXPECT_NE(logged.find("  document.ps\n  Error: /undefinedresult in --div--\n"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("page"), std::string::npos) << logged;
    }
}

TEST(SessionErrorLog, AFileThatCannotBeWrittenIsReported) {
    TemporaryRegistry registry;
    SetLogging(true);
    TemporaryFolder folder("errorlog");
    // A regular file where the log's folder should be, so the folder can neither be made nor
    // entered.
    std::ofstream(folder.Path() + "/file") << "x";
    SessionErrorLog log;
    log.Begin("document.ps", folder.Path() + "/file/errors.log");
    // The report is complete once the session's text has ended.
    EXPECT_TRUE(log.Take(Undefined.data(), Undefined.size()));
    // Starts after Take, so the captured message is known to come from End.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(log.End());
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("the error log " + folder.Path() + "/file/errors.log could not be written"), std::string::npos)
        << told;
}

}  // namespace
}  // namespace Nerix::Test
