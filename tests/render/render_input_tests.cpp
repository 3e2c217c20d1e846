// What nerix-render reads and when it listens: the input is opened once and
// only what was opened is rendered; SIGINT, SIGTERM and SIGHUP end the tool
// at every moment, also while it waits for input and while a PDF page draws.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ended_process.h"
#include "files.h"
#include "folder_entries.h"
#include "pdf_document.h"
#include "png_file.h"
#include "run_program.h"
#include "temporary_folder.h"

using namespace Nerix::Test;

namespace {

// A small PDF whose one page draws for far longer than any test waits:
// three levels of forms, each drawing the next 200 times.
std::string SlowPdf() {
    std::string repeat, leaf;
    for (int i = 0; i < 200; ++i) {
        repeat += "q 1 0 0 1 " + std::to_string(i % 10) + " " + std::to_string(i / 10) + " cm /F Do Q\n";
        leaf += std::to_string(i % 20) + " " + std::to_string(i / 20) + " 2 2 re f\n";
    }
    return OnePagePdf(612, 792, {repeat, repeat, leaf}, "/F Do\n");
}

// nerix-render started by fork and exec, with standard input from `input`
// (a descriptor, or -1 for /dev/null), its output to /dev/null.
pid_t StartRender(const std::vector<std::string> &arguments, int input, const std::string &temporaryFolder = "") {
    pid_t child = fork();
    if (child != 0) return child;
    int devNull = open("/dev/null", O_RDWR);
    dup2(input >= 0 ? input : devNull, 0);
    dup2(devNull, 1);
    dup2(devNull, 2);
    if (!temporaryFolder.empty()) setenv("TMPDIR", temporaryFolder.c_str(), 1);
    std::vector<char *> argv = {const_cast<char *>(NERIX_RENDER)};
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(NERIX_RENDER, argv.data());
    _exit(127);
}

struct Ending {
    bool ended = false;  // within the time given
    int status = 0;
    double seconds = 0;
};

// Waits up to `limitSeconds` for the child; ends it by its pid otherwise.
Ending WaitForEnd(pid_t child, double limitSeconds) {
    Ending ending;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (waitpid(child, &ending.status, WNOHANG) == child) {
            ending.ended = true;
            break;
        }
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limitSeconds) {
            kill(child, SIGKILL);
            waitpid(child, &ending.status, 0);
            break;
        }
        usleep(5 * 1000);
    }
    ending.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ending;
}

bool ExitedWith(const Ending &ending, int code) {
    return ending.ended && WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == code;
}

// A relative symbolic link is read as what it names from where it lies; a
// PDF was linked into the session folder by name, link and all, and its
// target then resolved from the session folder's parent, where anybody may
// have put a file of that name.
TEST(RenderInput, ALinkRendersTheFileItNamesAndNothingElse) {
    TemporaryFolder folder("render-input");
    const std::string temporary = folder / "tmp", docs = folder / "docs";
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(docs.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((docs + "/sub").c_str(), 0700), 0);
    WriteFile(docs + "/report.pdf", OnePagePdf(300, 500, {}, "0 0 1 rg 10 10 100 100 re f\n"));
    WriteFile(temporary + "/report.pdf", OnePagePdf(200, 100, {}, "1 0 0 rg 10 10 50 50 re f\n"));
    ASSERT_EQ(symlink("../report.pdf", (docs + "/sub/link.pdf").c_str()), 0);
    const std::string output = folder / "page.png";
    ProgramOptions options;
    options.environment = {{"TMPDIR", temporary}};
    options.errorsApart = true;
    ProcessResult run = RunProgram({NERIX_RENDER, "-q", "-r", "72", "-o", output, docs + "/sub/link.pdf"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    Picture page = LoadPng(output);
    ASSERT_TRUE(page.loaded);
    EXPECT_EQ(page.width, 300u) << "another file than the link's target was rendered";
    EXPECT_EQ(page.height, 500u);
}

TEST(RenderInput, OnlyARegularFileOrAPipeIsReadByName) {
    TemporaryFolder folder("render-input");
    for (const std::string &input : {folder.Path(), std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        ProgramOptions options;
        options.errorsApart = true;
        ProcessResult run = RunProgram({NERIX_RENDER, "-q", "-o", folder / "page.png", input}, options);
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_NE(run.errors.find("not a regular file or a pipe"), std::string::npos) << run.errors;
    }
}

// Before a byte has come: a pipe that stays silent on standard input, and a
// FIFO nobody has opened for writing (whose open itself waits).
TEST(RenderInput, ASignalEndsTheToolWhileItWaitsForInput) {
    TemporaryFolder folder("render-input");
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        int signal;
        bool fromFifo;
    };
    for (const Case &c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, true}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.fromFifo ? " waiting for a FIFO" : " on a silent pipe"));
        int silent[2];
        ASSERT_EQ(pipe(silent), 0);
        pid_t render = StartRender({"-q", "-o", folder / "page.png", c.fromFifo ? fifo : "-"}, silent[0]);
        close(silent[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(render, c.signal);
        Ending ending = WaitForEnd(render, 10);
        close(silent[1]);
        EXPECT_TRUE(ExitedWith(ending, 128 + c.signal))
            << (ending.ended ? "ended with status " + std::to_string(ending.status) : "still ran 10 s later");
    }
}

// A PDF page is one long run of the interpreter, which reads nothing while
// it draws: an interrupt ends the server at once instead of waiting for it
// to answer, so the tool ends in a fraction of a second whatever the page.
TEST(RenderInput, AnInterruptEndsAPdfRunAtOnce) {
    TemporaryFolder folder("render-input");
    const std::string temporary = folder / "tmp";
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    const std::string pdf = folder / "slow.pdf";
    WriteFile(pdf, SlowPdf());
    pid_t render = StartRender({"-q", "-r", "150", "-o", folder / "page-%d.png", pdf}, -1, temporary);
    // Interrupted once the PDF is in the session's folder and drawing.
    bool drawing = false;
    for (int attempt = 0; attempt < 1000 && !drawing; ++attempt) {
        std::string found = RunProgram({"/bin/sh", "-c", "ls " + temporary + "/*/*/document.pdf 2>/dev/null"}).output;
        drawing = !found.empty();
        if (!drawing) usleep(10 * 1000);
    }
    EXPECT_TRUE(drawing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(render, SIGINT);
    Ending ending = WaitForEnd(render, 10);
    EXPECT_TRUE(ExitedWith(ending, 130));
    // The interrupt's own time; waiting for the server's answer took 2.1 s.
    EXPECT_LT(ending.seconds, 1.0);
    // The server has ended too: no session folder is left.
    bool cleared = HoldsNoSessionFolder(temporary);
    for (int attempt = 0; attempt < 200 && !cleared; ++attempt) {
        usleep(10 * 1000);
        cleared = HoldsNoSessionFolder(temporary);
    }
    EXPECT_TRUE(cleared) << RunProgram({"/bin/sh", "-c", "ls -AR " + temporary}).output;
}

// The temporary name is the tool's own, not the final name with more added:
// a final name as long as a name may be is still written.
TEST(RenderOutput, AFinalNameAsLongAsTheLimitIsWritten) {
    TemporaryFolder folder("render-output");
    const std::string document = folder / "page.ps";
    WriteFile(document, "%!PS\n0 0 1 setrgbcolor 10 10 100 100 rectfill showpage\n");
    const std::string name = std::string(250, 'n') + ".png";
    ProgramOptions options;
    options.errorsApart = true;
    ProcessResult run = RunProgram({NERIX_RENDER, "-q", "-r", "20", "-o", folder / name, document}, options);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_TRUE(LoadPng(folder / name).loaded);
}

// What a run killed outright left: the next run into the folder removes the
// files of ended runs, and leaves a live run's, anybody else's and
// whatever only looks like one.
TEST(RenderOutput, LeftoversOfKilledRunsGoWithTheNextRunIntoTheFolder) {
    TemporaryFolder folder("render-output");
    const std::string document = folder / "page.ps";
    WriteFile(document, "%!PS\n0 0 1 setrgbcolor 10 10 100 100 rectfill showpage\n");
    const std::string ended = "nerix-render-" + std::to_string(EndedProcess()) + "-1-abcdef.part";
    const std::string reused = "nerix-render-" + std::to_string(getpid()) + "-1-abcdef.part";
    const std::string live = "nerix-render-" + std::to_string(getpid()) + "-" + StartTimeOf(getpid()) + "-abcdef.part";
    const std::string unlike = "nerix-render-" + std::to_string(EndedProcess()) + "-1-abc.part";
    const std::string linked = "nerix-render-" + std::to_string(EndedProcess()) + "-1-fedcba.part";
    for (const std::string &name : {ended, reused, live, unlike}) WriteFile(folder / name, "half a page");
    const std::string hardLinked = "nerix-render-" + std::to_string(EndedProcess()) + "-1-badcfe.part";
    WriteFile(folder / "kept", "the link's target");
    ASSERT_EQ(symlink((folder / "kept").c_str(), (folder / linked).c_str()), 0);
    WriteFile(folder / "precious", "somebody's file");
    ASSERT_EQ(link((folder / "precious").c_str(), (folder / hardLinked).c_str()), 0);
    ProgramOptions options;
    options.errorsApart = true;
    ProcessResult run = RunProgram({NERIX_RENDER, "-q", "-r", "20", "-o", folder / "page.png", document}, options);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    auto exists = [&](const std::string &name) {
        struct stat facts;
        return lstat((folder / name).c_str(), &facts) == 0;
    };
    EXPECT_FALSE(exists(ended)) << "its run has ended";
    EXPECT_FALSE(exists(reused)) << "its run's id now names another process";
    EXPECT_TRUE(exists(live)) << "its run still runs";
    EXPECT_TRUE(exists(unlike));
    EXPECT_TRUE(exists(linked)) << "a link is no leftover of ours";
    EXPECT_TRUE(exists(hardLinked)) << "a leftover never has a second link";
    EXPECT_EQ(ReadFile(folder / "kept"), "the link's target");
}

}  // namespace

namespace {

// A PDF on standard input is copied into the session's folder, where the
// interpreter may read it: a copy larger than the folder's free space stops
// with a message, instead of filling the temporary folder's file system.
TEST(RenderInput, APdfOnStandardInputIsBoundedByTheFreeSpace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system of its own";
    TemporaryFolder folder("render-input");
    const std::string small = folder / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    const std::string pdf = folder / "big.pdf";
    WriteFile(pdf, "%PDF-1.4\n" + std::string(40 * 1024 * 1024, '%'));
    // In a mount namespace of its own, so that the mount goes with the run.
    const std::string script = "mount -t tmpfs -o size=24m tmpfs '" + small + "' || exit 99; TMPDIR='" + small +
                               "' exec '" NERIX_RENDER "' -q -o '" + folder / "page.png" + "' - < '" + pdf + "'";
    ProgramOptions options;
    options.errorsApart = true;
    ProcessResult run = RunProgram({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, options);
    if (run.exitCode == 99 || (run.exitCode == 1 && run.errors.find("unshare") != std::string::npos))
        GTEST_SKIP() << "this machine lets no process mount a file system: " << run.errors;
    EXPECT_EQ(run.exitCode, 3) << run.errors;
    EXPECT_NE(run.errors.find("cannot copy standard input into the session's folder"), std::string::npos)
        << run.errors;
}

}  // namespace
