// nerix-render against a real server: its command line, its output files
// beside the interpreter's own devices, and what it leaves behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <tiffio.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nerix/client.h"
#include "registry_values.h"
#include "pdf_document.h"
#include "png_file.h"
#include "session_support.h"
#include "three_pages.h"

using namespace Nerix::Test;

namespace {

// The environment is built on the first call and lives until the process ends. Being local to the
// function, it is not built while the program's other statics are still being set up, and
// returning a reference means that callers share the one object rather than a copy.
Environment &TestEnvironment() {
    static Environment environment;
    return environment;
}

class RenderTest : public ::testing::Test {
protected:
    // Called only for its effect: the first test to run builds the shared environment, later ones
    // find it made. The fixture itself holds no state, so the tests share nothing through it, and
    // each makes its own temporary folders.
    void SetUp() override { TestEnvironment(); }
};

// True for any kind of file the path leads to, whatever its permissions, as F_OK asks only whether
// it is there. It never waits, so the tests that wait for a page call it in a loop with a limit on
// the attempts.
bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Reaps the children of this process that have ended; true when one still
// running is a server. A sanitizer's symbolizer that a tool started is
// adopted here too when the tool ends before it, and is no server.
bool ServerChildRunning() {
    int status = 0;
    // The loop ends at 0 (children left, none of them ended) as well as at -1 (no children). It
    // takes the exit status of whichever child has ended, so a test must have waited for its own
    // nerix-render before it calls this function, or that status would be lost to it.
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    char server[PATH_MAX];
    // The exe link under /proc holds a path with its symbolic links already resolved, so the
    // server's path is resolved too before the two are compared as text. A server path that cannot
    // be resolved gives false, as does a /proc that cannot be opened.
    if (realpath(NERIX_SERVER, server) == nullptr) return false;
    DIR *processes = opendir("/proc");
    if (processes == nullptr) return false;
    bool found = false;
    while (dirent *entry = readdir(processes)) {
        // Process folders are named by their number; the other entries of /proc, such as "self" or
        // "meminfo", do not begin with a digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string folder = std::string("/proc/") + entry->d_name;
        // The parent is the fourth field, after the name in parentheses.
        std::string stat = ReadFile(folder + "/stat");
        // The last parenthesis is looked for because a process may have spaces or parentheses in
        // its own name. In "12 (a) b) S 7 ..." the text after the last one is " S 7 ...", which
        // reads as state S and parent 7; a search for the first one would read "b" as the state.
        size_t nameEnd = stat.rfind(')');
        // A process can end between the listing of /proc and the reading of its stat. Text without
        // the parenthesis is passed over, not taken for an error.
        if (nameEnd == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // Both fields have to be read, and the parent has to be this very process. Servers that
        // other test processes started on the same machine are thereby left out of the answer.
        if (std::sscanf(stat.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2 || parent != getpid()) continue;
        char executable[PATH_MAX];
        // readlink writes no terminating zero, so one byte of the buffer is kept back for the one
        // added below. A length of 0 or less, as for a process that has just gone or a kernel
        // thread, leaves nothing to compare.
        ssize_t length = readlink((folder + "/exe").c_str(), executable, sizeof executable - 1);
        if (length <= 0) continue;
        executable[length] = '\0';
        if (std::strcmp(executable, server) == 0) found = true;
    }
    closedir(processes);
    return found;
}

// What one run left: how it ended, and the text of its two output streams, read after its end.
// Tests that start the tool through a shell of their own fill in only the parts they look at.
struct RenderRun {
    ProcessResult result;
    std::string out;
    std::string err;
};

// Runs nerix-render (behind `env` when environment entries are given).
RenderRun Render(const std::string &folder, const std::vector<std::string> &arguments,
                 const std::vector<std::string> &environment = {}, const std::string &input = "/dev/null") {
    std::vector<std::string> command;
    // The variables go through env so that they reach the tool and the server it starts, while the
    // test process keeps its own environment. For {"PAPERSIZE=a4"} the command becomes
    // /usr/bin/env PAPERSIZE=a4, then nerix-render and its arguments. Without entries the tool is
    // started directly.
    if (!environment.empty()) {
        command.push_back("/usr/bin/env");
        command.insert(command.end(), environment.begin(), environment.end());
    }
    command.push_back(NERIX_RENDER);
    command.insert(command.end(), arguments.begin(), arguments.end());
    RenderRun run;
    // The streams are caught in two files in the caller's folder, so the folder must exist and be
    // writable, and two runs at once may not share it. They are read only after RunProgram has
    // returned.
    run.result = RunProgram(command, folder + "/.stdout", folder + "/.stderr", input);
    run.out = ReadFile(folder + "/.stdout");
    run.err = ReadFile(folder + "/.stderr");
    // Both files are removed before returning, since many tests go on to list this same folder and
    // expect to find in it nothing but their input and what the tool wrote.
    unlink((folder + "/.stdout").c_str());
    unlink((folder + "/.stderr").c_str());
    return run;
}

bool Gs(const std::string &arguments) {
    // The arguments are pasted into a shell command as they are, so callers pass paths without
    // spaces or shell characters. BATCH makes the interpreter quit after the last file and NOPAUSE
    // keeps it from waiting for a key at each page; without them a test would hang. The result is
    // true only for exit status 0. The interpreter's own messages are thrown away, so a failure
    // shows as false and no more.
    return std::system(("gs -q -dBATCH -dNOPAUSE -dSAFER " + arguments + " > /dev/null 2>&1").c_str()) == 0;
}

void ExpectSamePixels(const std::string &ours, const std::string &theirs) {
    // The decoded pixels are compared, not the files, since two encoders may compress the same
    // picture into different bytes.
    Picture a = LoadPng(ours), b = LoadPng(theirs);
    // A picture that did not load ends the comparison here. The assertion returns from this helper
    // alone, so the calling test goes on and reports its other pages too.
    ASSERT_TRUE(a.loaded) << ours;
    ASSERT_TRUE(b.loaded) << theirs;
    // The sizes are compared on their own because the pixel data cannot tell them apart: a blank
    // picture of 2 by 3 pixels holds the same bytes as one of 3 by 2.
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    // Compared inside EXPECT_TRUE, so that a mismatch prints the two file names and not millions
    // of pixel values.
    EXPECT_TRUE(a.rgb == b.rgb) << ours << " and " << theirs << " differ";
}

// ---- the command line --------------------------------------------------------

TEST_F(RenderTest, CommandLineIsCheckedBeforeAnythingStarts) {
    TemporaryFolder folder;
    std::string page = folder.Path() + "/page.ps";
    // A complete document of one blank page. The cases that name it can then be refused only for
    // the option they get wrong, not for their input.
    WriteFile(page, "showpage\n");
    std::string out = folder.Path() + "/p-%d.png";
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        const char *inStderr;  // or, with exit code 0, in standard output
    };
    // Usage errors give exit code 2, requests for information 0. The page too big to share can be
    // reckoned from its options: A3 is about 842 by 1191 points, which at 9000 dpi (125 pixels a
    // point) is about 105250 by 148875 pixels, or 15.7 thousand million, far over 4 GiB at even
    // one byte a pixel. Its huge --buffer takes the buffer's own limit out of play.
    const std::vector<Case> cases = {
        {"help", {"--help"}, 0, "Exit status"},
        {"short help", {"-h"}, 0, "--resolution"},
        {"version", {"--version"}, 0, "nerix-render "},
        {"an unknown option is named", {"--bogus", page}, 2, "unrecognized option '--bogus'"},
        {"an unknown short option is named", {"-Z", page}, 2, "invalid option -- 'Z'"},
        {"a value missing", {page, "--resolution"}, 2, "requires an argument"},
        {"a bad resolution", {"-r", "fast", page}, 2, "--resolution: 'fast' is not a number from 0.01 to 10000"},
        {"a resolution too high", {"--resolution=20000", page}, 2, "from 0.01 to 10000"},
        {"two files", {page, page}, 2, "one input file at a time"},
        {"no file", {"-r", "72"}, 2, "no input file"},
        {"another conversion", {"-o", folder.Path() + "/p-%s.png", page}, 2, "'%s'"},
        {"two page numbers", {"-o", folder.Path() + "/p-%d-%d.png", page}, 2, "only once"},
        {"an unknown format", {"--format=gif", page}, 2, "--format: 'gif'"},
        {"one file for a format of single pages", {"--single-file", "-o", folder.Path() + "/all.png", page}, 2,
         "--single-file"},
        {"one file named with a page number", {"--single-file", "-o", folder.Path() + "/all-%d.tif", page}, 2,
         "needs no %d"},
        {"an unknown paper", {"--paper", "napkin", page}, 2, "unknown paper 'napkin'"},
        {"pages the wrong way round", {"-f", "5", "-l", "2", page}, 2, "lies before the first"},
        {"resolution and width", {"-r", "100", "--scale-to", "800", page}, 2, "not both"},
        {"alpha bits", {"--text-alpha-bits=3", page}, 2, "1, 2 or 4"},
        {"jobs", {"--jobs=-1", page}, 2, "--jobs"},
        {"a buffer size", {"--buffer=lots", page}, 2, "--buffer"},
        {"a zlib level", {"--png-level=10", page}, 2, "--png-level: '10'"},
        {"a libdeflate level", {"--png-level=libdeflate:13", page}, 2, "libdeflate:1 to 12"},
        {"an isa-l level", {"--png-level=isal:4", page}, 2, "isal:0 to 3"},
        {"a deflater by another name", {"--png-level=zopfli:1", page}, 2, "--png-level: 'zopfli:1'"},
        // In PNG it would be drawn in bands; JPEG's pages are encoded whole.
        {"a page too big to share whole", {"-F", "jpeg", "-r", "9000", "--paper", "a3", "--buffer=1000G", page}, 2,
         "at most 4 GiB"},
        {"a PDF named with a page number", {"-o", folder.Path() + "/p-%d.pdf", page}, 2, "needs no %d"},
        {"pages of PostScript into a PDF", {"-f", "2", "-o", folder.Path() + "/p.pdf", page}, 2,
         "only from a PDF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RenderRun run = Render(folder.Path(), c.arguments);
        // The exit code means something only when the process ended by itself, so a run ended by a
        // signal stops the test here.
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
        // Text that was asked for belongs on standard output, where it can be piped on; complaints
        // belong on standard error. Looking in one of the two also checks that the text went to
        // the right one.
        const std::string &text = c.exitCode == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.inStderr), std::string::npos) << text;
        // Each refusal also has to point the user to --help, whatever its own wording is.
        if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
        }
    }
    // Nothing was rendered by any of them.
    EXPECT_EQ(FolderEntries(folder.Path()), std::set<std::string>{"page.ps"});
}

TEST_F(RenderTest, OptionsTakeTheirValuesInEveryForm) {
    TemporaryFolder folder;
    std::string page = folder.Path() + "/page.ps";
    // The page is 144 by 72 points. At 144 dpi a point is two pixels, so the picture has to be 288
    // by 144; at 72 dpi it would be 144 by 72. Its size thus shows whether the resolution was
    // taken.
    WriteFile(page, "%!PS\n<< /PageSize [144 72] >> setpagedevice showpage\n");
    // The same value as a short option, apart and joined, and as a long one, apart and with an
    // equals sign. The last form is shortened: getopt_long takes a beginning of a long name that
    // fits no other option, so a new option beginning with "res" would make this case fail.
    const std::vector<std::vector<std::string>> forms = {
        {"-r", "144"}, {"-r144"}, {"--resolution", "144"}, {"--resolution=144"}, {"--res=144"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.front());
        std::vector<std::string> arguments = form;
        arguments.insert(arguments.end(), {"-o", folder.Path() + "/out.png", page});
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        Picture picture = LoadPng(folder.Path() + "/out.png");
        EXPECT_EQ(picture.width, 288u);
        EXPECT_EQ(picture.height, 144u);
    }
}

// ---- pages beside the interpreter's own devices -------------------------------

TEST_F(RenderTest, PagesEqualTheInterpretersOwnDevices) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    WriteFile(document, ThreePages);
    struct Case {
        const char *name;
        std::vector<std::string> ours;
        std::string theirs;  // gs arguments before -sOutputFile
    };
    // Each case pairs the tool's options with the interpreter's arguments for the same drawing;
    // the default one gives neither side a resolution or a paper. The short option -a has to match
    // four alpha bits for text and for graphics together, while --text-alpha-bits leaves graphics
    // as they are.
    const std::vector<Case> cases = {
        {"default", {}, "-sDEVICE=png16m"},
        {"150 dpi", {"-r", "150"}, "-sDEVICE=png16m -r150"},
        {"anti-aliased", {"-a"}, "-sDEVICE=png16m -dTextAlphaBits=4 -dGraphicsAlphaBits=4"},
        {"text anti-aliased", {"--text-alpha-bits=2"}, "-sDEVICE=png16m -dTextAlphaBits=2"},
        {"legal paper", {"--paper=legal"}, "-sDEVICE=png16m -sPAPERSIZE=legal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.ours;
        arguments.insert(arguments.end(), {"-o", folder.Path() + "/ours-%d.png", document});
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        // The interpreter draws the same document into names of the same pattern, so page N of one
        // side stands beside page N of the other.
        ASSERT_TRUE(Gs(c.theirs + " -sOutputFile=" + folder.Path() + "/theirs-%d.png " + document));
        for (int page = 1; page <= 3; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            ExpectSamePixels(folder.Path() + "/ours-" + std::to_string(page) + ".png",
                             folder.Path() + "/theirs-" + std::to_string(page) + ".png");
        }
        // The document has three pages, so a fourth file would mean a blank or repeated page at
        // the end, which the loop above would not notice.
        EXPECT_FALSE(FileExists(folder.Path() + "/ours-4.png"));
    }
}

TEST_F(RenderTest, DefaultPaperIsTheSystemsAsTheInterpreterTakesIt) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    // The document sets no page size, so the size of the picture comes from the default paper
    // alone. The square lies 100 points from the left and bottom edges, so its place in the
    // picture, counted from the top, moves with the paper's height.
    WriteFile(document, "%!PS\n0 0 1 setrgbcolor 100 100 100 100 rectfill showpage\n");
    for (const char *paper : {"a4", "letter", "a5"}) {
        SCOPED_TRACE(paper);
        // The same setting is put in front of both programs. Neither is given a paper by option,
        // since that would hide which default they take.
        std::string setting = std::string("PAPERSIZE=") + paper;
        RenderRun run = Render(folder.Path(), {"-o", folder.Path() + "/ours.png", document}, {setting});
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        // The command is written out here and not given to Gs(), which has no place for a variable
        // before the program's name.
        ASSERT_EQ(std::system(("env " + setting + " gs -q -dBATCH -dNOPAUSE -sDEVICE=png16m -sOutputFile=" +
                               folder.Path() + "/theirs.png " + document + " > /dev/null")
                                  .c_str()),
                  0);
        ExpectSamePixels(folder.Path() + "/ours.png", folder.Path() + "/theirs.png");
    }
}

TEST_F(RenderTest, EpsIsShownAndCroppedAsTheInterpreterDoes) {
    TemporaryFolder folder;
    std::string eps = folder.Path() + "/figure.eps";
    // No showpage of its own, as many EPS files.
    WriteFile(eps,
              "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 70\n%%EndComments\n"
              "1 0 0 setrgbcolor 10 20 50 25 rectfill 0 0 1 setrgbcolor 60 45 50 25 rectfill\n%%EOF\n");
    struct Case {
        const char *name;
        std::vector<std::string> ours;
        std::string theirs;
        unsigned width, height;
    };
    // At 144 dpi the box of 100 by 50 points gives 200 by 100 pixels. Uncropped, the figure stands
    // on a whole A4 sheet, 595 by 842 pixels at the default of one pixel a point.
    const std::vector<Case> cases = {
        {"cropped", {"--eps-crop", "-r", "144"}, "-dEPSCrop -r144", 200, 100},
        {"on the paper", {"--paper=a4"}, "-sPAPERSIZE=a4", 595, 842},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.ours;
        arguments.insert(arguments.end(), {"-o", folder.Path() + "/ours.png", eps});
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        ASSERT_TRUE(Gs("-sDEVICE=png16m " + c.theirs + " -sOutputFile=" + folder.Path() + "/theirs.png " + eps));
        ExpectSamePixels(folder.Path() + "/ours.png", folder.Path() + "/theirs.png");
        // The sizes are also checked against fixed numbers, as both programs could agree on a
        // wrong one, for instance if neither cropped.
        EXPECT_EQ(LoadPng(folder.Path() + "/ours.png").width, c.width);
        EXPECT_EQ(LoadPng(folder.Path() + "/ours.png").height, c.height);
    }
    // --scale-to takes the box's width when cropping.
    RenderRun run = Render(folder.Path(), {"--eps-crop", "--scale-to=400", "-o", folder.Path() + "/wide.png", eps});
    ASSERT_EQ(run.result.exitCode, 0) << run.err;
    // 400 pixels across a box of 100 points make four pixels a point, so its height of 50 points
    // becomes 200 pixels. Had the width of the paper been taken, the proportions would be the
    // sheet's and not two to one.
    EXPECT_EQ(LoadPng(folder.Path() + "/wide.png").width, 400u);
    EXPECT_EQ(LoadPng(folder.Path() + "/wide.png").height, 200u);
}

// ---- output files --------------------------------------------------------------

std::string Head(const std::string &path, size_t bytes) { return ReadFile(path).substr(0, bytes); }

// An output that cannot be written is named with the system's reason, in
// every format: here a file-size limit (as a full disk, a failing write),
// set for nerix-render and lifted for the server by a wrapper, so that its
// shared rasters are not held to it.
TEST_F(RenderTest, AnOutputThatCannotBeWrittenNamesTheSystemsReason) {
    TemporaryFolder folder;
    std::string document = folder / "noise.ps";
    // The page is filled with small patches of random colour, which hardly compress, so that the
    // compressed formats outgrow the limit as well. For ppm the raster alone is 300 * 300 * 3 =
    // 270000 bytes.
    WriteFile(document, "%!PS\n<< /PageSize [300 300] >> setpagedevice\n"
                        "0 1 299 { /y exch def 0 3 299 { y 3 3 rectfill rand 256 mod 255 div rand 256 mod 255 div "
                        "rand 256 mod 255 div setrgbcolor } for } for showpage\n");
    // The wrapper can raise the limit again because only the soft one was lowered; the hard limit
    // stays as it was. It then replaces itself with the server by exec, passing all its arguments
    // on, so no shell stays between the tool and the server.
    std::string server = folder / "server.sh";
    WriteFile(server, std::string("#!/bin/sh\nulimit -S -f unlimited\nexec '") + NERIX_SERVER + "' \"$@\"\n");
    // The tool starts this script as a program, so it needs permission to be executed.
    chmod(server.c_str(), 0755);
    for (const char *format : {"png", "png-gray", "ppm", "tiff"}) {
        SCOPED_TRACE(format);
        // A fresh folder for each format, so that its being empty at the end speaks of this run
        // alone: a file begun and then given up has to be gone as well.
        TemporaryFolder out;
        // By default SIGXFSZ kills a process that writes past the limit. An ignored signal stays
        // ignored across exec, so here the write fails with an error instead, and the tool gets to
        // report it. The limit is set in a shell of its own, so the test process is not bound by
        // it.
        std::string line = std::string("trap '' XFSZ; ulimit -S -f 100; exec '") + NERIX_RENDER + "' --server '" +
                           server + "' -F " + format + " -o '" + (out / "page") + "' '" + document + "'";
        RenderRun run;
        run.result = RunProgram({"/bin/sh", "-c", line}, folder / ".stdout", folder / ".stderr");
        run.err = ReadFile(folder / ".stderr");
        // Exit code 3 stands for a file that cannot be read or written. The message has to carry
        // the system's wording, and nothing of the PNG library's own, which would say less about
        // the cause.
        EXPECT_EQ(run.result.exitCode, 3) << run.err;
        EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("libpng"), std::string::npos) << run.err;
        EXPECT_TRUE(FolderEntries(out.Path()).empty());
    }
}

// Shared objects that cannot be made (a full /dev/shm, here the file-size
// limit the region's file cannot grow past) are named with the reason and
// the folder they live in.
TEST_F(RenderTest, ASharedRegionThatCannotBeMadeNamesTheReasonAndThePlace) {
    TemporaryFolder folder;
    std::string document = folder / "page.ps";
    WriteFile(document, "%!PS\nshowpage\n");
    // Unlike the test above, this one lets the server inherit the lowered limit, so that the
    // region itself is what cannot grow. The signal is ignored for the same reason as there:
    // growing the file has to fail with an error and not kill the process.
    std::string line = std::string("trap '' XFSZ; ulimit -S -f 8; exec '") + NERIX_RENDER + "' -o '" +
                       (folder / "p.png") + "' '" + document + "'";
    ProcessResult result = RunProgram({"/bin/sh", "-c", line}, folder / ".stdout", folder / ".stderr");
    std::string errors = ReadFile(folder / ".stderr");
    EXPECT_EQ(result.exitCode, 4) << errors;
    // The message is checked in pieces, so that the words between them may change. The folder is
    // matched only by its leading slash, as where shared objects live depends on the system.
    for (const char *part : {"cannot create the shared region", "(system error 8)", "(shared objects live in /"})
        EXPECT_NE(errors.find(part), std::string::npos) << errors;
}

TEST_F(RenderTest, EveryFormatIsWrittenByItsOwnWriter) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    // The page is 72 by 36 points, so at the default resolution one point is one pixel. Its left
    // half, top to bottom, is middle gray: a tone that black and white cannot show directly, which
    // the checks on gray and mono below make use of.
    WriteFile(document, "%!PS\n<< /PageSize [72 36] >> setpagedevice 0.5 setgray 0 0 36 36 rectfill showpage\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string file;
        std::string magic;
    };
    // Without -F the extension of the output's name picks the format. The magic is the file's
    // first bytes; for the netpbm formats it is the whole header with the page's size. The case
    // with a 1K buffer takes another way through the tool, since its raster of 72 * 36 * 3 = 7776
    // bytes does not fit in 1024.
    const std::vector<Case> cases = {
        {{}, "a.png", "\x89PNG"},
        {{"--format=png-gray"}, "b.png", "\x89PNG"},
        {{"--format", "png-mono", "--mono-threshold"}, "c.png", "\x89PNG"},
        {{}, "d.ppm", "P6\n72 36\n255\n"},
        {{}, "e.pgm", "P5\n72 36\n255\n"},
        {{"--mono-threshold"}, "f.pbm", "P4\n72 36\n"},
        {{}, "g.jpg", "\xff\xd8\xff"},
        {{"-F", "jpeg"}, "h.out", "\xff\xd8\xff"},
        {{}, "i.tif", "II*"},
        {{"-F", "ppm"}, "j.png", "P6\n"},  // the format given wins over the extension
        {{"-F", "png-mono", "-r", "72x144"}, "k.png", "\x89PNG"},  // halftoned by the interpreter
        {{}, "l.pnm", "P6\n72 36\n255\n"},
        {{}, "m.pam", "P7\nWIDTH 72\nHEIGHT 36\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"},
        {{"--buffer=1K"}, "n.pam", "P7\nWIDTH 72\nHEIGHT 36\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"},
        {{"-F", "png"}, "o.bmp", "\x89PNG"},  // asked for by name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"-o", folder.Path() + "/" + c.file, document});
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        // Just as many bytes are read as the magic has, so the texts may differ in length from
        // format to format.
        EXPECT_EQ(Head(folder.Path() + "/" + c.file, c.magic.size()), c.magic);
    }
    // Drawn whole or by the interpreter's device, the same PAM.
    EXPECT_EQ(ReadFile(folder.Path() + "/m.pam"), ReadFile(folder.Path() + "/n.pam"));
    // A name whose extension is no format written here is refused, before anything is written.
    for (const char *name : {"x.bmp", "x-%d.gif", "x.webp"}) {
        SCOPED_TRACE(name);
        TemporaryFolder out;
        RenderRun run = Render(folder.Path(), {"-o", out.Path() + "/" + name, document});
        // Refused as a usage error. The o.bmp above was accepted because its format was given by
        // name, so it is the guess from the extension that fails here, not the name itself.
        EXPECT_EQ(run.result.exitCode, 2);
        EXPECT_NE(run.err.find("names no format written here"), std::string::npos) << run.err;
        EXPECT_TRUE(FolderEntries(out.Path()).empty());
    }
    // Gray as the interpreter's gray device draws it; mono only black or white.
    ASSERT_TRUE(Gs("-sDEVICE=pnggray -sOutputFile=" + folder.Path() + "/theirs-gray.png " + document));
    ExpectSamePixels(folder.Path() + "/b.png", folder.Path() + "/theirs-gray.png");
    Picture mono = LoadPng(folder.Path() + "/c.png");
    ASSERT_TRUE(mono.loaded);
    // The first pixel is the top left one, which lies in the gray half. Gray passed through
    // unchanged would give a value near 128, neither of the two allowed.
    EXPECT_TRUE(mono.rgb[0] == 0 || mono.rgb[0] == 255);
    // The netpbm rasters hold exactly the page.
    EXPECT_EQ(ReadFile(folder.Path() + "/d.ppm").size(), std::string("P6\n72 36\n255\n").size() + 72 * 36 * 3);
    // A pbm row packs eight pixels into a byte, so 72 pixels take 9 bytes with no padding. The
    // file is its header of 9 bytes and then 9 * 36 = 324 bytes of raster. An extra line break or
    // a second page would show in the size.
    EXPECT_EQ(ReadFile(folder.Path() + "/f.pbm").size(), std::string("P4\n72 36\n").size() + 9 * 36);
    // A PNG's one pHYs chunk: its pixels a metre, across and down, follow -r XxY.
    for (auto [file, down] : {std::pair{"a.png", 2835u}, std::pair{"k.png", 5669u}}) {  // 72 and 144 dpi
        SCOPED_TRACE(file);
        std::string png = ReadFile(folder.Path() + "/" + file);
        // Finds the chunk by the four letters of its type. The chunk's data follow them directly,
        // so the offsets below are counted from here.
        size_t phys = png.find("pHYs");
        ASSERT_NE(phys, std::string::npos);
        EXPECT_EQ(png.find("pHYs", phys + 1), std::string::npos);
        // Reads one of the chunk's numbers: four bytes, highest first, at offset 0 for across and
        // 4 for down; the other 4 steps over the chunk's type. The bytes 00 00 0B 13 give 11 * 256
        // + 19 = 2835. Each byte is made unsigned first, since a char of 128 or more could be
        // negative and would spoil the bits above it.
        auto perMetre = [&](size_t at) {
            uint32_t value = 0;
            for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[phys + 4 + at + i]);
            return value;
        };
        EXPECT_EQ(perMetre(0), 2835u);
        EXPECT_EQ(perMetre(4), down);
    }
}

TEST_F(RenderTest, OneTiffHoldsEveryPageWithSingleFile) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    WriteFile(document, ThreePages);
    // The paper is fixed to letter so that the expected size of the first page, 612 by 792, does
    // not hang on the default paper of the machine the test runs on.
    RenderRun run = Render(folder.Path(), {"--single-file", "--paper=letter", "-o", folder.Path() + "/all.tif", document});
    ASSERT_EQ(run.result.exitCode, 0) << run.err;
    std::string sizes;
    TIFF *tiff = TIFFOpen((folder.Path() + "/all.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // Opening the file already stands at the first page, and TIFFReadDirectory moves to the next
    // one and gives 0 after the last. The body therefore runs before the first move, or page 1
    // would be skipped.
    do {
        // Set to 0 for each page, so that a tag missing from the file shows as 0 and not as the
        // size of the page before.
        uint32_t width = 0, height = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        // All sizes go into one text, so that a single comparison checks how many pages there are,
        // their order and their sizes, and a failure shows the whole list.
        sizes += std::to_string(width) + " " + std::to_string(height) + "\n";
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    EXPECT_EQ(sizes, "612 792\n300 500\n842 595\n");
}

TEST_F(RenderTest, OutputNamesAndPageRanges) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    WriteFile(document, ThreePages);
    struct Case {
        const char *name;
        std::vector<std::string> arguments;  // -o NAME is relative to a fresh folder
        int exitCode;
        std::set<std::string> files;
        const char *inStderr;
    };
    // A page keeps its number in the document: with -f 2 the first file is p-2, not p-1. A name
    // without a number is accepted when the range leaves one page and refused with exit code 2
    // when it does not. A range past the end of the document is exit code 1, since only reading
    // the document can show it.
    const std::vector<Case> cases = {
        {"zero-padded", {"-o", "p-%03d.png"}, 0, {"p-001.png", "p-002.png", "p-003.png"}, ""},
        {"a range keeps the document's numbers", {"-f", "2", "-l", "3", "-o", "p-%d.png"}, 0,
         {"p-2.png", "p-3.png"}, ""},
        {"first only", {"--first=3", "-o", "p-%d.png"}, 0, {"p-3.png"}, ""},
        {"one page needs no number", {"-f", "2", "-l", "2", "-o", "only.png"}, 0, {"only.png"}, ""},
        {"many pages under one name are refused before any is written", {"-o", "only.png"}, 2, {},
         "more than one page"},
        {"a range past the end", {"-f", "7", "-o", "p-%d.png"}, 1, {}, "the document has 3 pages"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::vector<std::string> arguments = c.arguments;
        // The output's name has to be the last argument of each case: it is the one moved into the
        // fresh folder. The document is added after it, and so stays out of the listing checked
        // below.
        arguments.back() = out.Path() + "/" + arguments.back();
        arguments.push_back(document);
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(FolderEntries(out.Path()), c.files);
        EXPECT_NE(run.err.find(c.inStderr), std::string::npos) << run.err;
    }
}

TEST_F(RenderTest, FilesAreTheSameWhateverTheEncoderThreads) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    // The pages set their own size, so that a small paper can go with a small buffer.
    std::string text = "%!PS\n<< /PageSize [612 792] >> setpagedevice /Times-Roman findfont 30 scalefont setfont\n";
    // Each page has its own number and its own shade of blue, so pages swapped between encoder
    // threads would differ in their pixels and not just in their order.
    for (int page = 1; page <= 12; ++page)
        text += "0 0 " + std::to_string(page / 12.0) + " setrgbcolor 50 50 moveto (Page " + std::to_string(page) +
                ") show showpage\n";
    WriteFile(document, text);
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
    };
    // A 300 KiB buffer holds no page (2.8 MB at 100 dpi), though it holds the
    // tiny paper (so no bands): each is encoded straight from the raster.
    const std::vector<Case> cases = {
        {"j0", {"--jobs=0"}}, {"j1", {"-j", "1"}}, {"j8", {"-j8"}}, {"j8-small-buffer", {"-j8", "--buffer=300K", "--paper=a10"}},
    };
    // Each format is run in full with all the settings. At 100 dpi the page is 850 by 1100 pixels,
    // which as RGB makes the 2805000 bytes named above; A10 is about 74 by 105 points, roughly 103
    // by 146 pixels, or 45 KB.
    for (const char *format : {"png", "jpeg", "pgm", "png-mono"}) {
        std::vector<std::string> runs;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.name);
            std::string out = folder.Path() + "/" + format + "-" + c.name;
            // A folder for each format and setting, so that twelve files in it means that this run
            // wrote all twelve. mkdir failing would mean that two cases share a name.
            ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
            std::vector<std::string> arguments = c.arguments;
            // The names have no extension, so the format comes from -F alone and the files of
            // different runs have equal names.
            arguments.insert(arguments.end(), {"-F", format, "-r", "100", "-o", out + "/p-%d", document});
            // Mono by our own encoder; halftoned, the interpreter's device writes it.
            if (std::string(format) == "png-mono") arguments.insert(arguments.begin(), "--mono-threshold");
            RenderRun run = Render(folder.Path(), arguments);
            ASSERT_EQ(run.result.exitCode, 0) << run.err;
            ASSERT_EQ(FolderEntries(out).size(), 12u);
            runs.push_back(out);
        }
        for (int page = 1; page <= 12; ++page) {
            // The run without encoder threads is the measure and each other run is compared with
            // it, which makes them all equal to one another. The files are compared byte for byte,
            // a stricter test than comparing pixels: compression may not depend on the threads
            // either.
            std::string first = ReadFile(runs[0] + "/p-" + std::to_string(page));
            for (size_t other = 1; other < runs.size(); ++other)
                EXPECT_TRUE(ReadFile(runs[other] + "/p-" + std::to_string(page)) == first)
                    << format << " page " << page << " differs in " << runs[other];
        }
    }
}

// Every deflater --png-level offers writes the pages' own pixels, whatever
// the format it serves or leaves to zlib.
TEST_F(RenderTest, EveryPngDeflaterWritesThePagesPixels) {
    TemporaryFolder folder;
    std::string document = folder / "three.ps";
    WriteFile(document, ThreePages);
    std::string reference = folder / "default";
    ASSERT_EQ(mkdir(reference.c_str(), 0700), 0);
    // The pictures to compare with are written at the default level, one set for each format, at
    // the same resolution as the runs below.
    for (const char *format : {"png", "png-gray"}) {
        RenderRun run = Render(folder.Path(), {"-F", format, "-r", "60", "-o", reference + "/" + format + "-%d.png", document});
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
    }
    // Both ends of the ranges that the command line accepts for libdeflate (1 to 12) and isal (0
    // to 3), and a bare number, which is a zlib level.
    for (const char *level : {"9", "libdeflate:1", "libdeflate:12", "isal:0", "isal:3"}) {
        for (const char *format : {"png", "png-gray"}) {
            SCOPED_TRACE(std::string(level) + " " + format);
            TemporaryFolder out;
            RenderRun run = Render(folder.Path(),
                                   {"--png-level", level, "-F", format, "-r", "60", "-o", out.Path() + "/p-%d.png", document});
            // A deflater can be left out when the tool is built. Such a combination is passed
            // over, but only if the message says so: any other exit code 2 still fails at the next
            // line.
            if (run.result.exitCode == 2 && run.err.find("this build has no") != std::string::npos) continue;
            ASSERT_EQ(run.result.exitCode, 0) << run.err;
            for (int page = 1; page <= 3; ++page)
                ExpectSamePixels(out / ("p-" + std::to_string(page) + ".png"),
                                 reference + "/" + format + "-" + std::to_string(page) + ".png");
        }
    }
}

TEST_F(RenderTest, FailuresAreReportedWithTheirExitCode) {
    TemporaryFolder folder;
    std::string page = folder.Path() + "/page.ps";
    WriteFile(page, "showpage\n");
    std::string blank = folder.Path() + "/blank.ps";
    // This document runs without an error and even prints something, yet it has no showpage. It
    // shows that a document without pages is told apart from one that went wrong.
    WriteFile(blank, "(no page here\\n) print flush\n");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        const char *inStderr;
    };
    // The exit code tells the kinds of failure apart: 4 when the server cannot be started, 3 when
    // a file cannot be read or created, 1 when the document itself gave nothing to write. Scripts
    // can branch on these, so the numbers matter as much as the messages.
    const std::vector<Case> cases = {
        {"no server", {"--server", folder.Path() + "/missing-nerix", page}, 4, "cannot start the server"},
        {"no input", {"-o", folder.Path() + "/p-%d.png", folder.Path() + "/missing.ps"}, 3, "cannot read"},
        {"unwritable output", {"-o", folder.Path() + "/no/such/folder/p-%d.png", page}, 3, "cannot create"},
        {"no page", {"-o", folder.Path() + "/p-%d.png", blank}, 1, "gave no page"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RenderRun run = Render(folder.Path(), c.arguments);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.inStderr), std::string::npos) << run.err;
    }
    EXPECT_EQ(FolderEntries(folder.Path()), (std::set<std::string>{"page.ps", "blank.ps"}));
}

// Input that loses pages fails, naming what was lost, and keeps what was
// drawn: PostScript whose input ends inside a string or procedure is a
// /syntaxerror as gs reports it, and a PDF whose pages the interpreter
// cannot draw names them, with one server or several alike.
TEST_F(RenderTest, InputThatLosesPagesFailsNamingThem) {
    TemporaryFolder folder;
    // The page comes before the broken part, so it has been drawn by the time the interpreter
    // reaches the end of its input inside the string. That is why p-1.png is expected even though
    // the run fails.
    WriteFile(folder / "string.ps", "%!PS\nshowpage\n(unterminated");
    WriteFile(folder / "procedure.ps", "%!PS\nshowpage\n{ 1 2\n");
    // Page 3 of four is an object the file does not hold; the interpreter's
    // PDF reader loses page 4 with it, its older reader draws page 4.
    std::string content = "0 0 1 rg 10 10 50 50 re f\n";
    // An object's number is its place in this list plus one. The pages are objects 3, 4 and 5 and
    // their shared content is 6, so nothing has the number 9 that stands third among the kids.
    // Object 5 is thereby the document's page 4.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R 4 0 R 9 0 R 5 0 R] /Count 4 >>"};
    for (int width : {100, 200, 300})
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                          " 100] /Contents 6 0 R >>");
    // The length counts the line break that ends the content, which is why "endstream" follows
    // directly without another.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    WriteFile(folder / "gap.pdf", PdfOfObjects(objects));
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        const char *inStderr;
        std::set<std::string> written;
    };
    // The count in the message is of pages written in the asked range, not of the document's: with
    // -f 2 -l 3 it is 1, as page 4 was not asked for. Page 4 keeps its number although page 3 is
    // missing before it.
    const std::vector<Case> cases = {
        {"unterminated string", {"string.ps"}, "PostScript error /syntaxerror", {"p-1.png"}},
        {"open procedure", {"procedure.ps"}, "PostScript error /syntaxerror", {"p-1.png"}},
        {"pages lost", {"gap.pdf"}, "page 3 was not drawn: Couldn't get page info (3 pages written)",
         {"p-1.png", "p-2.png", "p-4.png"}},
        {"pages lost, two servers", {"--servers", "2", "gap.pdf"},
         "page 3 was not drawn: Couldn't get page info (3 pages written)", {"p-1.png", "p-2.png", "p-4.png"}},
        {"the range asked for", {"-f", "2", "-l", "3", "gap.pdf"},
         "page 3 was not drawn: Couldn't get page info (1 page written)", {"p-2.png"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out("out");
        std::vector<std::string> arguments = {"-q", "-r", "10", "-o", out / "p-%d.png"};
        // An argument with a dot in it is taken for a file and gets the folder put before it; one
        // without, such as "--servers" or "2", is passed on as it stands. An option with a dot in
        // its value could not be used in this table.
        for (const std::string &argument : c.arguments)
            arguments.push_back(argument.find('.') != std::string::npos ? folder / argument : argument);
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_TRUE(run.result.exited);
        // Losing a page is a failure even when others were written, so a script notices it; the
        // files are kept all the same, as the last check of this loop shows.
        EXPECT_EQ(run.result.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(c.inStderr), std::string::npos) << run.err;
        EXPECT_EQ(FolderEntries(out.Path()), c.written);
    }
}

// A damaged PDF loses only the pages none of the interpreter's ways finds:
// a page object its table leaves out is found when the reader rebuilds
// the table; the pages after a page object lost or overwritten by junk are
// drawn by its older reader; each under its own number (its own size shows
// it). A PDF the first reader finds no page in (its page tree has no
// count) gives the page the older reader finds, as gs -dNEWPDF=false does.
TEST_F(RenderTest, DamagedPdfsLoseOnlyThePagesNoReaderFinds) {
    TemporaryFolder folder;
    std::string content = "0 0 1 rg 10 10 50 50 re f\n";
    // Builds a PDF of four pages, as objects 3 to 6, with widths of 100 to 400 points and a shared
    // content, object 7. The kids are given as text so that a caller can name an object that does
    // not exist, or leave out the /Count that follows them.
    auto fourPages = [&](const std::string &kids, bool junkForPage2) {
        std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids " + kids + " >>"};
        for (int width : {100, 200, 300, 400})
            objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                              " 100] /Contents 7 0 R >>");
        // Index 3 is object 4, the second page. The junk is as long as what it replaces, so this
        // file and an undamaged one have the same layout and differ only in that object's text.
        if (junkForPage2) objects[3] = std::string(objects[3].size(), 'j');
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        return PdfOfObjects(objects);
    };
    WriteFile(folder / "junk.pdf", fourPages("[3 0 R 4 0 R 5 0 R 6 0 R] /Count 4", true));
    WriteFile(folder / "lost.pdf", fourPages("[3 0 R 99 0 R 5 0 R 6 0 R] /Count 4", false));
    WriteFile(folder / "uncounted.pdf", fourPages("[3 0 R 4 0 R 5 0 R 6 0 R]", false));
    // Page 2's object is in the file, but its table entry says it is not.
    std::string unlisted = fourPages("[3 0 R 4 0 R 5 0 R 6 0 R] /Count 4", false);
    // Entries of the table are 20 bytes each, and the first belongs to object 0. Four entries on
    // is therefore object 4, the second page.
    size_t entry = unlisted.find("0000000000 65535 f \n") + 20 * 4;
    // The new entry marks the object as free and is again 20 bytes long. Nothing in the file
    // moves, so the position of the table written at its end stays right and the entry is the only
    // damage.
    unlisted.replace(entry, 20, "0000000000 00000 f \n");
    WriteFile(folder / "unlisted.pdf", unlisted);
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        const char *inStderr;
        std::map<std::string, unsigned> widths;  // the files written, and each one's width at 36 dpi
    };
    // At 36 dpi a pixel is two points, so pages 100, 200, 300 and 400 points wide are 50, 100, 150
    // and 200 pixels. Damage outside the range asked for does not count: pages 3 and 4 of the file
    // with a broken page 2 give exit code 0.
    const std::vector<Case> cases = {
        {"page object overwritten", {"junk.pdf"}, 1, "page 2 was not drawn: Couldn't get page info (3 pages written)",
         {{"p-1.png", 50}, {"p-3.png", 150}, {"p-4.png", 200}}},
        {"page object lost", {"lost.pdf"}, 1, "page 2 was not drawn: Couldn't get page info (3 pages written)",
         {{"p-1.png", 50}, {"p-3.png", 150}, {"p-4.png", 200}}},
        {"a range past the damage", {"-f", "3", "-l", "4", "junk.pdf"}, 0, "", {{"p-3.png", 150}, {"p-4.png", 200}}},
        {"two servers", {"--servers", "2", "junk.pdf"}, 1, "page 2 was not drawn",
         {{"p-1.png", 50}, {"p-3.png", 150}, {"p-4.png", 200}}},
        {"page object not in the table", {"unlisted.pdf"}, 0, "",
         {{"p-1.png", 50}, {"p-2.png", 100}, {"p-3.png", 150}, {"p-4.png", 200}}},
        {"no page count", {"uncounted.pdf"}, 0, "", {{"p-1.png", 50}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out("out");
        std::vector<std::string> arguments = {"-q", "-r", "36", "-o", out / "p-%d.png"};
        for (const std::string &argument : c.arguments)
            arguments.push_back(argument.find('.') != std::string::npos ? folder / argument : argument);
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.inStderr), std::string::npos) << run.err;
        std::map<std::string, unsigned> widths;
        // One map of names and widths checks which files there are and which page each one holds.
        // If page 3 were written as p-2.png, that name would turn up with a width of 150.
        for (const std::string &name : FolderEntries(out.Path())) widths[name] = LoadPng(out / name).width;
        EXPECT_EQ(widths, c.widths);
    }
}

// ---- big pages --------------------------------------------------------------------

// A paper whose raster exceeds --buffer is drawn in bands: into shared
// buffers for numbered PNG files, by the interpreter's own file device for
// the others; a 1 MiB buffer makes any page that big.
TEST_F(RenderTest, PagesBiggerThanTheBufferAreDrawnByTheInterpretersOwnDevice) {
    TemporaryFolder folder;
    std::string document = folder / "doc.ps";
    WriteFile(document, ThreePages);
    // The interpreter draws the whole document once, and the cases below are compared with these
    // files. It gets the same 100 dpi as the runs, or the pictures would differ in size.
    ASSERT_TRUE(Gs("-sDEVICE=png16m -r100 -sOutputFile=" + folder.Path() + "/theirs-%d.png " + document));
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string output;  // in a fresh folder
        int exitCode;
        std::set<std::string> files;
    };
    // Small buffers must not change the rules for names: many pages under one name are still
    // refused before anything is written, and a range still keeps the document's numbers, here
    // padded with a zero.
    const std::vector<Case> cases = {
        {"every page", {}, "p-%d.png", 0, {"p-1.png", "p-2.png", "p-3.png"}},
        {"a range", {"-f", "2", "-l", "2"}, "p-%02d.png", 0, {"p-02.png"}},
        {"one name for many pages", {}, "one.png", 2, {}},
        {"one TIFF", {"--single-file"}, "all.tif", 0, {"all.tif"}},
        {"gray", {"-F", "pgm"}, "p-%d", 0, {"p-1", "p-2", "p-3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--buffer=1M", "-r", "100", "-o", out / c.output, document});
        RenderRun run = Render(folder.Path(), arguments);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(FolderEntries(out.Path()), c.files);
        for (const std::string &name : c.files) {
            // Only numbered PNG files are compared with the interpreter's. The TIFF and the gray
            // files without an extension are checked just for being there, in the listing above.
            // rfind with position 0 asks whether the name begins with "p-".
            if (name.rfind("p-", 0) != 0 || name.find(".png") == std::string::npos) continue;
            // stoi stops at the first character that is no digit, so "02.png" gives 2 and the
            // padded name finds its page.
            int page = std::stoi(name.substr(2));
            ExpectSamePixels(out / name, folder.Path() + "/theirs-" + std::to_string(page) + ".png");
        }
    }
}

// ---- PDF ------------------------------------------------------------------------

// The three pages as a PDF, made by the interpreter's own PDF writer.
std::string MakePdf(const TemporaryFolder &folder) {
    std::string postScript = folder / "three.ps", pdf = folder / "three.pdf";
    WriteFile(postScript, ThreePages);
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded here
    // and the path is returned anyway. The file lies in the caller's folder and goes when that
    // does.
    EXPECT_TRUE(Gs("-sDEVICE=pdfwrite -sOutputFile=" + pdf + " " + postScript));
    return pdf;
}

// --servers splits a PDF's pages across several servers: the same files,
// byte for byte, as one server, whatever the split and the page range.
TEST_F(RenderTest, SeveralServersWriteTheSameFilesAsOne) {
    TemporaryFolder folder;
    std::string postScript = folder / "seven.ps", pdf = folder / "seven.pdf";
    std::string text = "%!PS\n/Helvetica findfont 20 scalefont setfont\n";
    for (int page = 1; page <= 7; ++page) {
        // Each page has a size of its own, from 240 by 280 points for page 1 to 480 by 160 for
        // page 7. A page drawn by one server with settings left from another page, or written
        // under a wrong number, would differ at once.
        int width = 200 + 40 * page, height = 300 - 20 * page;
        text += "<< /PageSize [" + std::to_string(width) + " " + std::to_string(height) + "] >> setpagedevice " +
                std::to_string(page / 7.0) + " 0.2 0.5 setrgbcolor 10 10 " + std::to_string(width - 20) +
                " 30 rectfill 0 setgray 20 60 moveto (Page " + std::to_string(page) + ") show showpage\n";
    }
    WriteFile(postScript, text);
    ASSERT_TRUE(Gs("-sDEVICE=pdfwrite -sOutputFile=" + pdf + " " + postScript));
    struct Case {
        const char *name;
        std::vector<std::string> range;
        std::vector<std::string> servers;
    };
    // Among the numbers of servers are more than there are pages: 12 for seven pages and 3 for a
    // single one. Splitting has to cope with servers that have nothing to draw.
    const std::vector<Case> cases = {
        {"every page", {}, {"2", "3", "7", "12"}},
        {"a range", {"-f", "2", "-l", "6"}, {"2", "4"}},
        {"one page", {"-f", "4", "-l", "4"}, {"3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder one;
        std::vector<std::string> arguments = c.range;
        arguments.insert(arguments.end(), {"-r", "50", "-o", one.Path() + "/p-%d.png", pdf});
        // The run without --servers is the measure for its range. What it prints is kept as well,
        // since splitting may not change that either.
        RenderRun reference = Render(folder.Path(), arguments);
        ASSERT_EQ(reference.result.exitCode, 0) << reference.err;
        std::set<std::string> files = FolderEntries(one.Path());
        ASSERT_FALSE(files.empty());
        for (const std::string &servers : c.servers) {
            SCOPED_TRACE(servers + " servers");
            TemporaryFolder many;
            std::vector<std::string> split = c.range;
            split.insert(split.end(), {"--servers", servers, "-r", "50", "-o", many.Path() + "/p-%d.png", pdf});
            RenderRun run = Render(folder.Path(), split);
            ASSERT_EQ(run.result.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, reference.out);
            // The names are compared first and a difference ends the test, so that the loop below
            // reads only files that both runs have written.
            ASSERT_EQ(FolderEntries(many.Path()), files);
            for (const std::string &name : files)
                EXPECT_TRUE(ReadFile(many / name) == ReadFile(one / name)) << name << " differs";
        }
    }
    // A name without %d takes one page, as with one server.
    RenderRun refused = Render(folder.Path(), {"--servers", "3", "-o", folder / "only.png", pdf});
    EXPECT_EQ(refused.result.exitCode, 2) << refused.err;
}

// Unasked, an anti-aliased PDF of enough pages is split across servers (up
// to 4, one a CPU, 8 pages a server at least), with the same files as one
// server; plain pages, few pages and --servers 1 keep one. The servers are
// told apart by the process ids in the names of their rasters.
TEST_F(RenderTest, AntiAliasedPdfPagesAreSplitAcrossServersUnasked) {
    TemporaryFolder folder;
    std::string postScript = folder / "many.ps", pdf = folder / "many.pdf";
    std::string text = "%!PS\n/Helvetica findfont 20 scalefont setfont\n";
    // 32 pages are just enough for four servers with eight pages each, the largest split that is
    // made unasked.
    for (int page = 1; page <= 32; ++page)
        text += std::to_string(page / 32.0) + " 0.2 0.5 setrgbcolor 10 10 300 30 rectfill 0 setgray 20 60 moveto (Page " +
                std::to_string(page) + ") show showpage\n";
    WriteFile(postScript, text);
    ASSERT_TRUE(Gs("-sDEVICE=pdfwrite -sOutputFile=" + pdf + " " + postScript));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The CPUs this process may run on are counted, not those the machine has. A child inherits
    // the same set, so the tool has as many to share out, in a container limited to two for
    // instance.
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    int cpuCount = CPU_COUNT(&cpus);
    // Counts the servers named in a mapping trace. The process id stands between the prefix and
    // the next hyphen, so "...ghost-display-4711-..." gives 4711. The ids go into a set, because
    // one server can make several rasters and would otherwise be counted for each.
    auto serversOf = [](const std::string &trace) {
        std::set<std::string> pids;
        const std::string line = "gsapi: CreateFileMapping ghost-display-";
        for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) {
            size_t start = at + line.size();
            pids.insert(trace.substr(start, trace.find('-', start) - start));
        }
        return pids.size();
    };
    TemporaryFolder reference;
    // The run that the split ones are measured against: anti-aliased like them, but held to one
    // server. It also checks the counting itself, which has to give 1 here.
    RenderRun one = Render(folder.Path(), {"--servers", "1", "-a", "-r", "40", "-o", reference.Path() + "/p-%d.png", pdf},
                           {"NERIX_DEBUG_FILE_MAPPING=1"});
    ASSERT_EQ(one.result.exitCode, 0) << one.err;
    EXPECT_EQ(serversOf(one.err), 1u);
    struct Case {
        const char *name;
        std::vector<std::string> options;
        size_t servers;
    };
    // Pages in the range divided by eight, rounded down, give the number of servers: 32 make 4,
    // pages 3 to 17 are 15 and make 1, pages 1 to 16 make 2. The number of CPUs can lower that, so
    // on a machine with one the split cases expect one server as well.
    const std::vector<Case> cases = {
        {"anti-aliased", {"-a"}, static_cast<size_t>(std::min(4, cpuCount))},
        {"anti-aliased, 15 pages", {"-a", "-f", "3", "-l", "17"}, 1},
        {"anti-aliased text", {"--text-alpha-bits", "4", "-l", "16"}, static_cast<size_t>(std::min(2, cpuCount))},
        {"plain", {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-r", "40", "-o", out.Path() + "/p-%d.png", pdf});
        RenderRun run = Render(folder.Path(), arguments, {"NERIX_DEBUG_FILE_MAPPING=1"});
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        EXPECT_EQ(serversOf(run.err), c.servers);
        // Only this case has the same options and pages as the reference run. The others differ
        // from it in range or smoothing, so their files could not be equal to it.
        if (c.options == std::vector<std::string>{"-a"}) {
            ASSERT_EQ(FolderEntries(out.Path()), FolderEntries(reference.Path()));
            for (const std::string &name : FolderEntries(out.Path()))
                EXPECT_TRUE(ReadFile(out / name) == ReadFile(reference / name)) << name << " differs";
        }
    }
}

TEST_F(RenderTest, PdfPagesEqualTheInterpretersOwnRendering) {
    TemporaryFolder folder;
    std::string pdf = MakePdf(folder);
    // Kept from before the first run, to show at the end that none of the runs wrote to the input
    // through the session's folder.
    std::string original = ReadFile(pdf);
    // Here the interpreter reads the PDF and not the PostScript it was made from, so both sides
    // draw the same input.
    ASSERT_TRUE(Gs("-sDEVICE=png16m -r100 -sOutputFile=" + folder.Path() + "/theirs-%d.png " + pdf));
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string input;  // the file name, or - for standard input
        std::set<int> pages;
    };
    const std::vector<Case> cases = {
        {"every page", {}, pdf, {1, 2, 3}},
        {"a range", {"-f", "2", "-l", "3"}, pdf, {2, 3}},
        {"the last page", {"--first=3"}, pdf, {3}},
        {"from standard input", {}, "-", {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-r", "100", "-o", out.Path() + "/p-%d.png", c.input});
        // Standard input is the PDF in the one case that asks for it by a hyphen, and empty in the
        // others, so that a run that read it by mistake would find no document there.
        RenderRun run = Render(folder.Path(), arguments, {}, c.input == "-" ? pdf : "/dev/null");
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        std::set<std::string> expected;
        for (int page : c.pages) {
            std::string name = "p-" + std::to_string(page) + ".png";
            expected.insert(name);
            ExpectSamePixels(out / name, folder.Path() + "/theirs-" + std::to_string(page) + ".png");
        }
        // The loop looks only at the files it expects, so the listing is compared too: it would
        // show a page outside the range that was drawn and written.
        EXPECT_EQ(FolderEntries(out.Path()), expected);
    }
    // The PDF was linked or copied into the session's folder, never changed.
    EXPECT_TRUE(ReadFile(pdf) == original);
}

// Width and height as one pair, so that a test compares both at once and a failure prints both.
std::pair<unsigned, unsigned> PixelSize(const std::string &png) {
    Picture picture = LoadPng(png);
    return {picture.width, picture.height};
}

// A PDF page opens at its own size: no raster is made for the paper first
// (the mapping trace shows each raster the server makes), and a page that
// names no media box is drawn on the paper, as the interpreter does.
TEST_F(RenderTest, PdfPagesOpenAtTheirOwnSizeAndThePaperServesPagesWithoutOne) {
    TemporaryFolder folder;
    std::string postScript = folder / "letter.ps", pdf = folder / "letter.pdf";
    // Both pages are letter size, unlike the two papers the test passes. A raster opened for the
    // paper would come on top of the one for the pages, while the second page can use the first
    // one's again. One raster in all is therefore the right count.
    WriteFile(postScript, "%!PS\n<< /PageSize [612 792] >> setpagedevice\n"
                          "0 0 1 setrgbcolor 100 100 200 200 rectfill showpage\n"
                          "1 0 0 setrgbcolor 300 300 100 100 rectfill showpage\n");
    ASSERT_TRUE(Gs("-sDEVICE=pdfwrite -sOutputFile=" + pdf + " " + postScript));
    for (const char *paper : {"a4", "a3"}) {
        SCOPED_TRACE(paper);
        TemporaryFolder out;
        // No encoder threads, so no raster ring: its spares would be counted too.
        RenderRun run = Render(folder.Path(),
                               {"-r", "100", "--jobs", "0", "--paper", paper, "-o", out.Path() + "/p-%d.png", pdf},
                               {"NERIX_DEBUG_FILE_MAPPING=1"});
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        size_t rasters = 0;
        for (size_t at = run.err.find("gsapi: CreateFileMapping ghost-display"); at != std::string::npos;
             at = run.err.find("gsapi: CreateFileMapping ghost-display", at + 1))
            ++rasters;
        EXPECT_EQ(rasters, 1u) << run.err;
        // 612 points at 100 dpi are 612 * 100 / 72 = 850 pixels and 792 points are 1100, whichever
        // paper was named.
        EXPECT_EQ(PixelSize(out / "p-1.png"), (std::pair<unsigned, unsigned>{850, 1100}));
    }
    // A page without a media box, then one with its own.
    const std::string content = "0 0 1 rg 50 50 200 100 re f";
    // As an object's number is its place plus one, the first page is object 3, without a media
    // box, and the second is object 5, with one of 400 by 300 points. Both use the content in
    // object 4.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R >>",
    };
    std::string file = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Noted before the object is added, since the table has to give the byte where its "N 0
        // obj" begins. For the first object that is 9, the length of the header line.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t table = file.size();
    // The table counts one entry more than there are objects, as it begins with the free entry of
    // object 0. With five objects it says "0 6".
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        // Each entry has to be exactly 20 bytes, as readers find an entry by multiplying: ten
        // digits, a space, five digits, a space, the letter n, a space and the line break.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        file += line;
    }
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(table) + "\n%%EOF\n";
    std::string boxless = folder / "boxless.pdf";
    WriteFile(boxless, file);
    // The page without a box takes the size of the paper: A5 is 420 by 595 points, which at 100
    // dpi is 583.3 by 826.4 and rounds to 583 by 826.
    for (const auto &[paper, size] : {std::pair{"a5", std::pair<unsigned, unsigned>{583, 826}},
                                      std::pair{"letter", std::pair<unsigned, unsigned>{850, 1100}}}) {
        SCOPED_TRACE(paper);
        TemporaryFolder out;
        RenderRun run = Render(folder.Path(), {"-r", "100", "--paper", paper, "-o", out.Path() + "/p-%d.png", boxless});
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        EXPECT_EQ(PixelSize(out / "p-1.png"), size);
        // The second page keeps its own size on either paper: 400 by 300 points are 555.6 by 416.7
        // pixels, rounded to 556 by 417.
        EXPECT_EQ(PixelSize(out / "p-2.png"), (std::pair<unsigned, unsigned>{556, 417}));
    }
}

TEST_F(RenderTest, PdfOutputIsWrittenByTheInterpreterAtTheProductsLevel) {
    TemporaryFolder folder;
    std::string document = folder / "doc.ps";
    WriteFile(document, ThreePages);
    std::string pdf = MakePdf(folder);
    struct Case {
        const char *name;
        bool acrobat4;  // the product's setting "PDF for Acrobat 4.0"
        std::vector<std::string> options;
        std::string input;
        const char *header;
        int pages;
    };
    // The header shows the level: 1.2 with the setting off and 1.3 with it on. A page range is
    // allowed here because the input is a PDF; the command-line test has the same request refused
    // for PostScript.
    const std::vector<Case> cases = {
        {"PostScript, the default level", false, {}, document, "%PDF-1.2", 3},
        {"PostScript, for Acrobat 4.0", true, {}, document, "%PDF-1.3", 3},
        {"pages of a PDF", false, {"-f", "2", "-l", "2"}, pdf, "%PDF-1.2", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(MakeKey(ProductPath));
        // Written before each run, also when it is 0, so that a case does not depend on the one
        // before it.
        ASSERT_TRUE(Put(ProductPath, "Acrobat-PDF-1.3", REG_DWORD, Dword(c.acrobat4 ? 1 : 0)));
        TemporaryFolder out;
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-o", out / "out.pdf", c.input});
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_EQ(run.result.exitCode, 0) << run.err;
        EXPECT_EQ(FolderEntries(out.Path()), std::set<std::string>{"out.pdf"});
        EXPECT_EQ(ReadFile(out / "out.pdf").substr(0, 8), c.header);
        // Its pages, drawn again.
        RenderRun back = Render(folder.Path(), {"-r", "10", "-o", out / "back-%d.png", out / "out.pdf"});
        ASSERT_EQ(back.result.exitCode, 0) << back.err;
        // The pages are drawn into the folder that holds the PDF, so the count is the pages plus
        // one. Drawing them shows that the output can be read again and has the right number of
        // pages, which the header alone does not.
        EXPECT_EQ(FolderEntries(out.Path()).size(), static_cast<size_t>(c.pages) + 1);
    }
    // The setting belongs to the environment that the tests share, so it is put back for those
    // that run after this one.
    ASSERT_TRUE(Put(ProductPath, "Acrobat-PDF-1.3", REG_DWORD, Dword(0)));
}

// ---- PostScript errors -------------------------------------------------------------

TEST_F(RenderTest, TheFirstPostScriptErrorStopsTheRunAndKeepsThePagesBefore) {
    TemporaryFolder folder;
    std::string garbage;
    // A fixed sequence, so that a failure can be repeated. The remainder lies between 0 and 250
    // and one is added, so the bytes run from 1 to 251 and a zero byte does not occur. The first
    // two are 14 and 152.
    for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 251 + 1));
    struct Case {
        const char *name;
        std::string document;
        std::vector<std::string> options;
        int exitCode;
        const char *inStderr;
        std::set<std::string> files;
    };
    // For the page too big, 5000 points at 600 dpi are about 41667 pixels; squared and times three
    // bytes that is some 5.2 thousand million, over the 4 GiB (4.29 thousand million) of the
    // message. The page before it fits and is kept. With --keep-going the undefined name is passed
    // over, the second page is drawn too, and the exit code is 0.
    const std::vector<Case> cases = {
        {"an undefined name after a page", "%!PS\nshowpage\nxyzzy\nshowpage\n", {}, 1,
         "/undefined in xyzzy: stopped after 1 page written",
         {"p-1.png"}},
        {"a type error before any page", "%!PS\n1 (a) add showpage\n", {}, 1, "/typecheck in add", {}},
        {"binary garbage", garbage, {}, 1, "PostScript error /", {}},
        {"a page too big for the server", "%!PS\nshowpage << /PageSize [5000 5000] >> setpagedevice showpage\n",
         {"-F", "jpeg", "-r", "600"}, 1,
         "1 page was too big to draw: the server shares at most 4 GiB of raster a page; a --buffer", {"p-1.png"}},
        {"reading on", "%!PS\nshowpage\nxyzzy\nshowpage\n", {"--keep-going"}, 0, "", {"p-1.png", "p-2.png"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::string document = folder.Path() + "/doc.ps";
        // Written anew for each case. The document lies outside the output folder, so it does not
        // turn up in the listing.
        WriteFile(document, c.document);
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-o", out.Path() + "/p-%d.png", document});
        RenderRun run = Render(folder.Path(), arguments);
        ASSERT_TRUE(run.result.exited);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.inStderr), std::string::npos) << run.err;
        EXPECT_EQ(FolderEntries(out.Path()), c.files);
    }
}

// ---- signals --------------------------------------------------------------------

TEST_F(RenderTest, ASignalEndsTheRunWithNothingHalfWritten) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/long.ps";
    // A page a line, so that the interpreter reads on between pages.
    std::string text = "%!PS\n/Times-Roman findfont 40 scalefont setfont\n";
    // Far more pages than can be drawn before the signal comes, so that the run is caught at work
    // and not after its end.
    for (int page = 1; page <= 5000; ++page)
        text += "0.5 setgray 0 0 612 792 rectfill 0 setgray 72 400 moveto (Page " + std::to_string(page) +
                ") show showpage\n";
    WriteFile(document, text);
    // One loop that never reads again: the server is busy and its ring full.
    std::string loop = folder / "loop.ps";
    // The spaces after the loop are input that the interpreter does not get to while the loop
    // runs, so the document is still not read to its end when the signal arrives.
    WriteFile(loop, "%!PS\n/Times-Roman findfont 40 scalefont setfont\n"
                    "1 1 100000 { 0.5 setgray 0 0 612 792 rectfill 0 setgray 72 400 moveto 20 string cvs show "
                    "showpage } for\n" + std::string(200000, ' ') + "\n");
    struct Case {
        int signal;
        int exitCode;
        std::string document;
    };
    // The exit code is 128 plus the signal's number, as shells report it: 2 for SIGINT gives 130,
    // 15 for SIGTERM gives 143, 1 for SIGHUP gives 129.
    for (const Case &c : {Case{SIGINT, 130, document}, Case{SIGTERM, 143, document}, Case{SIGHUP, 129, document},
                          Case{SIGTERM, 143, loop}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.document);
        TemporaryFolder out;
        // Started by fork and not by Render(), which returns only when the run is over: the test
        // needs the process id while the run is still going.
        pid_t render = fork();
        if (render == 0) {
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execl(NERIX_RENDER, NERIX_RENDER, "-r", "200", "-o", (out.Path() + "/p-%d.png").c_str(),
                  c.document.c_str(), static_cast<char *>(nullptr));
            // Reached only if the tool could not be started. _exit leaves without the clean-up of
            // the test program this child is a copy of, which would print its buffered output a
            // second time and run its exit handlers.
            _exit(127);
        }
        // Signalled once pages are being written.
        for (int attempt = 0; attempt < 1000 && !FileExists(out.Path() + "/p-2.png"); ++attempt) usleep(20000);
        EXPECT_TRUE(FileExists(out.Path() + "/p-2.png"));
        kill(render, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(render, &status, 0), render);
        // The tool has to end by itself with the code, not be killed by the signal: only then can
        // it have removed its unfinished file and ended its server.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        // Unfinished files carry ".part" in their names and must be gone. Those with their final
        // names have to load completely, so a page is either there whole or not at all.
        for (const std::string &name : FolderEntries(out.Path())) {
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
            EXPECT_TRUE(LoadPng(out.Path() + "/" + name).loaded) << name;
        }
        // The server has ended too: this test process adopts orphans, and has no server left.
        EXPECT_FALSE(ServerChildRunning());
    }
    // A signal the parent ignored (nohup, a background job's SIGINT) stays
    // ignored: the run draws on, and ends only at a signal it takes.
    for (int ignored : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(std::string("ignored ") + strsignal(ignored));
        TemporaryFolder out;
        pid_t render = fork();
        if (render == 0) {
            // Ignoring a signal is inherited across exec, whereas a handler would be reset. The
            // tool therefore starts with the signal ignored, as it would under nohup.
            signal(ignored, SIG_IGN);
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execl(NERIX_RENDER, NERIX_RENDER, "-r", "200", "-o", (out.Path() + "/p-%d.png").c_str(),
                  document.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int attempt = 0; attempt < 1000 && !FileExists(out.Path() + "/p-2.png"); ++attempt) usleep(20000);
        kill(render, ignored);
        // Counted after the signal was sent. Three more files have to appear from here on, which
        // pages already under way could hardly make up alone.
        size_t before = FolderEntries(out.Path()).size();
        for (int attempt = 0; attempt < 1000 && FolderEntries(out.Path()).size() < before + 3; ++attempt) usleep(20000);
        int status = 0;
        // With WNOHANG a result of 0 means that the child is still running. Its process id would
        // mean that it had ended, and its status would have been taken here.
        EXPECT_EQ(waitpid(render, &status, WNOHANG), 0) << "the ignored signal ended the run";
        EXPECT_GE(FolderEntries(out.Path()).size(), before + 3);
        // The same run then has to obey a signal that it was not told to ignore, which also ends
        // it before the next round.
        kill(render, SIGTERM);
        ASSERT_EQ(waitpid(render, &status, 0), render);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 143);
        EXPECT_FALSE(ServerChildRunning());
    }
}

// ---- standard output ---------------------------------------------------------------

// Each page goes out as soon as it is drawn, with nothing spooled: the first
// page arrives while the document is still being read, and the session's
// TMPDIR holds nothing but its own folder meanwhile.
TEST_F(RenderTest, StandardOutputTakesEachPageAsItIsDrawn) {
    TemporaryFolder temporary;
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    pid_t render = fork();
    if (render == 0) {
        // The pipe ends are first copied to standard input and output, then all four originals are
        // closed. If the child kept a writing end of its own input, it would not see the
        // document's end when the test closes its end.
        dup2(input[0], 0);
        dup2(output[1], 1);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 2);
        for (int descriptor : {input[0], input[1], output[0], output[1]}) close(descriptor);
        // Set after the fork, so only the tool and what it starts put their temporary files there;
        // the test's own folders stay where they are.
        setenv("TMPDIR", temporary.Path().c_str(), 1);
        execl(NERIX_RENDER, NERIX_RENDER, "-q", "-F", "ppm", "-r", "20", "-o", "-", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(input[0]);
    // The parent has to give up its copy of the writing end, or reading the output would not come
    // to an end when the tool exits.
    close(output[1]);
    std::string first = "%!PS\n0.5 setgray 0 0 100 100 rectfill showpage\n";
    // The text fits in the pipe, so the write does not wait for a reader. The pipe stays open
    // afterwards: to the tool the document has not ended.
    ASSERT_EQ(write(input[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The first page, before the document has ended (bounded, not timed: a
    // run that spools sends nothing until the end, which never comes).
    std::string received;
    pollfd ready = {output[0], POLLIN, 0};
    char buffer[1 << 16];
    // Three bytes are enough to know the page's header. poll waits at most 60 seconds for
    // something to arrive, so a run that sends nothing ends the loop and fails at the check below,
    // and does not hang the test.
    while (received.size() < 3 && poll(&ready, 1, 60000) == 1) {
        ssize_t count = read(output[0], buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_EQ(received.substr(0, 3), "P6\n") << "no page before the document's end";
    // Nothing of ours in TMPDIR beside the session's own folder.
    for (const std::string &name : FolderEntries(temporary.Path())) EXPECT_EQ(name.find("nerix-render"), std::string::npos) << name;
    std::string rest = "0 0 1 setrgbcolor 0 0 100 100 rectfill showpage\n";
    EXPECT_EQ(write(input[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    // Closing the pipe is what ends the document, so the tool can finish.
    close(input[1]);
    // Everything is read before the child is waited for. A pipe holds only so much, and a tool
    // blocked in writing to it would not exit while the test waited for it.
    for (ssize_t count; (count = read(output[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(count));
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(render, &status, 0), render);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Two pages of the paper's size, one after the other, each with its header.
    unsigned width = 0, height = 0;
    int header = 0;
    // %n stores how many characters have been read so far, which is the header's length, and does
    // not count as a field, so the result is 2. Any zero bytes in the raster do no harm, as
    // reading stops at the header.
    ASSERT_EQ(std::sscanf(received.c_str(), "P6\n%u %u\n255\n%n", &width, &height, &header), 2);
    // The width is widened to size_t first, so the product is not reckoned in 32 bits. Both pages
    // have the same size, so the whole output has to be exactly twice this, with nothing between
    // the pages or after them.
    size_t page = static_cast<size_t>(header) + size_t{width} * height * 3;
    EXPECT_EQ(received.size(), 2 * page);
    EXPECT_EQ(received.substr(page, header), received.substr(0, header));
    EXPECT_TRUE(HoldsNoSessionFolder(temporary.Path())) << OwnSessionFolders(temporary.Path());
    EXPECT_FALSE(ServerChildRunning());
}

// -o - with one TIFF file of every page writes it into a folder of its own
// before it copies it out (the file's directory comes at its end). A run
// killed outright (SIGKILL) leaves that folder; the next run sweeps it, as it
// sweeps a crashed session's folder.
TEST_F(RenderTest, TheFolderOfAKilledRunsStandardOutputGoesWithTheNextRun) {
    TemporaryFolder folder, temporary;
    std::string document = folder / "long.ps";
    std::string text = "%!PS\n";
    // Long enough that the run is still writing when it is killed; a finished one would have
    // removed its folder.
    for (int page = 1; page <= 3000; ++page) text += "0.5 setgray 0 0 612 792 rectfill showpage\n";
    WriteFile(document, text);
    // The folder that holds this user's sessions, under the TMPDIR the runs are given. The test
    // looks into it from outside, to see what a run leaves.
    const std::string own = temporary.Path() + "/nerix-" + std::to_string(geteuid());
    // Lists the folders made for standard output, which are told from the sessions' own by the
    // beginning of their name. It reads the disk on each call, so the result is of that moment.
    auto pageFolders = [&] {
        std::vector<std::string> found;
        for (const std::string &name : FolderEntries(own))
            if (name.rfind("nerix-render-", 0) == 0) found.push_back(own + "/" + name);
        return found;
    };
    // Runs the tool at low resolution with one TIFF going to standard output, which is thrown
    // away. Both runs of the test use the same TMPDIR; otherwise the second could not find what
    // the first one left.
    auto start = [&](const std::string &input) {
        pid_t render = fork();
        if (render == 0) {
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            setenv("TMPDIR", temporary.Path().c_str(), 1);
            execl(NERIX_RENDER, NERIX_RENDER, "-r", "20", "-F", "tiff", "--single-file", "-o", "-", input.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return render;
    };
    pid_t render = start(document);
    // Killed once it has written pages into its folder.
    bool written = false;
    for (int attempt = 0; attempt < 1500 && !written; ++attempt) {
        std::vector<std::string> found = pageFolders();
        // Exactly one folder, and something in it: the size is checked first, so found[0] is read
        // only when there is one. The loop gives up after 1500 looks of 20 ms, or 30 seconds.
        written = found.size() == 1 && !FolderEntries(found[0]).empty();
        if (!written) usleep(20000);
    }
    // Killed and waited for even if no file appeared, and only then is that checked, so a failing
    // test leaves no run behind. SIGKILL cannot be caught, so the tool has no chance to clean up.
    kill(render, SIGKILL);
    ASSERT_EQ(waitpid(render, nullptr, 0), render);
    ASSERT_TRUE(written) << "no file appeared in a folder of the run's own";
    std::vector<std::string> left = pageFolders();
    ASSERT_EQ(left.size(), 1u);
    // Its server ends on its own, having lost its client.
    for (int attempt = 0; attempt < 500 && ServerChildRunning(); ++attempt) usleep(20000);
    EXPECT_FALSE(ServerChildRunning());

    std::string page = folder / "page.ps";
    WriteFile(page, "%!PS\nshowpage\n");
    pid_t next = start(page);
    int status = 0;
    ASSERT_EQ(waitpid(next, &status, 0), next);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Two things are checked: that the old folder is gone, and below that the run that swept it
    // left none of its own.
    EXPECT_NE(access(left[0].c_str(), F_OK), 0) << left[0] << " is still there";
    EXPECT_TRUE(pageFolders().empty()) << "the next run left its own folder";
}

// A signal at any point of a run over several servers, up to its very end
// (after the last page, while the servers end), ends it as signalled or, once
// the run no longer listens, lets it finish: never a crash.
TEST_F(RenderTest, ASignalAtAnyPointOfASplitRunEndsItCleanly) {
    TemporaryFolder folder;
    std::string postScript = folder / "six.ps", pdf = folder / "six.pdf";
    std::string text = "%!PS\n/Helvetica findfont 30 scalefont setfont\n";
    for (int page = 1; page <= 6; ++page) text += "72 400 moveto (Page " + std::to_string(page) + ") show showpage\n";
    WriteFile(postScript, text);
    ASSERT_TRUE(Gs("-sDEVICE=pdfwrite -sOutputFile=" + pdf + " " + postScript));
    using Clock = std::chrono::steady_clock;
    // Three servers for six pages, so a signal can come while they start, draw or end. The folder
    // is the caller's and has to outlast the run.
    auto start = [&](const TemporaryFolder &out) {
        pid_t render = fork();
        if (render == 0) {
            int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execl(NERIX_RENDER, NERIX_RENDER, "--servers", "3", "-r", "40", "-o", (out.Path() + "/p-%d.png").c_str(),
                  pdf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return render;
    };
    auto lastPageWritten = [](const TemporaryFolder &out) { return FileExists(out.Path() + "/p-6.png"); };
    // How long a run takes, and how long it goes on after its last page.
    double runMs = 0, tailMs = 0;
    {
        TemporaryFolder out;
        Clock::time_point begun = Clock::now(), lastPage = begun;
        pid_t render = start(out);
        int status = 0;
        // Asks every half a millisecond whether the run has ended and, until then, notes when the
        // last page first appears. lastPage still equal to begun means that it has not been seen
        // yet.
        while (waitpid(render, &status, WNOHANG) == 0) {
            if (lastPage == begun && lastPageWritten(out)) lastPage = Clock::now();
            usleep(500);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        Clock::time_point ended = Clock::now();
        runMs = std::chrono::duration<double, std::milli>(ended - begun).count();
        // If the page was first there when the run had already ended, the tail counts as 0 and not
        // as the whole run.
        tailMs = std::chrono::duration<double, std::milli>(ended - (lastPage == begun ? ended : lastPage)).count();
    }
    // Half the runs are signalled across the whole run, half in its tail.
    constexpr int Runs = 48;
    std::map<int, int> signalled;
    for (int run = 0; run < Runs; ++run) {
        // The two remainders go through all four pairs of signal and phase: runs 0 and 1 send
        // SIGTERM, 2 and 3 SIGINT, the odd ones in the tail. Each pair gets 12 of the 48 runs.
        const int signal = run % 4 < 2 ? SIGTERM : SIGINT;
        const bool inTail = run % 2 == 1;
        // The delay grows from run to run. If a run takes 480 ms, run 24 is signalled after 240.
        // With a tail of 40 ms, run 25 waits 40 * 1.2 * 25 / 48 = 25 ms after the last page. The
        // factor 1.2 carries the latest ones past the measured end, since runs vary in length.
        const double delayMs = (inTail ? tailMs * 1.2 : runMs) * run / Runs;
        SCOPED_TRACE("run " + std::to_string(run) + ", " + strsignal(signal) + (inTail ? " after the last page" : "") +
                     " at " + std::to_string(static_cast<int>(delayMs)) + " ms");
        TemporaryFolder out;
        pid_t render = start(out);
        int status = 0;
        bool ended = false;
        // Waits for the last page, or for the end if the run is over first. In that case its
        // status has been collected, and the part below must be skipped: the process id no longer
        // belongs to it.
        if (inTail) {
            while (!lastPageWritten(out) && !(ended = waitpid(render, &status, WNOHANG) == render)) usleep(200);
        }
        if (!ended) {
            usleep(static_cast<useconds_t>(delayMs * 1000));
            // A run that ended during the sleep has not been waited for yet, so its process id is
            // still its own and the signal reaches no other process.
            kill(render, signal);
            ASSERT_EQ(waitpid(render, &status, 0), render);
        }
        // Before the tool blocks its signals the default action ends it.
        const bool endedBySignal = WIFSIGNALED(status) && WTERMSIG(status) == signal;
        // Any other signal, such as that of a crash or an abort, fails the test and is named.
        ASSERT_TRUE(WIFEXITED(status) || endedBySignal)
            << "ended by " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?");
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // An exit code has to be 0, when the signal came too late to matter, or 128 plus the
        // signal sent. Error codes such as 3 or 4 would mean that the interruption was reported as
        // a failure of its own.
        EXPECT_TRUE(!WIFEXITED(status) || code == 0 || code == 128 + signal) << "exit " << code;
        if (code == 128 + signal) ++signalled[signal];
        std::set<std::string> files = FolderEntries(out.Path());
        // A run that claims success must have written all six pages; one that was interrupted may
        // have any number of them.
        EXPECT_TRUE(code != 0 || files.size() == 6u) << files.size() << " files";
        for (const std::string &name : files) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        EXPECT_FALSE(ServerChildRunning());
    }
    // Most runs heard their signal.
    EXPECT_GT(signalled[SIGTERM], Runs / 8);
    EXPECT_GT(signalled[SIGINT], Runs / 8);
}

// ---- progress -------------------------------------------------------------------

// Runs nerix-render with standard error on a terminal of its own.
std::string RenderOnATerminal(const std::vector<std::string> &arguments, int *exitCode) {
    int terminal = -1;
    // The child gets a new terminal as its standard input, output and error, so the tool takes
    // itself to be used by hand; the parent reads what appears on it from the other end.
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        // Standard output is taken off the terminal again, so that the text read below is from
        // standard error alone.
        dup2(devNull, 1);
        // execv wants an array of pointers that ends with a null one. The strings belong to the
        // arguments, which are still there at that point, and exec does not change them, so
        // removing the const does no harm.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(NERIX_RENDER));
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(NERIX_RENDER, argv.data());
        _exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count <= 0) break;  // EIO once the child has closed its side
        seen.append(buffer, static_cast<size_t>(count));
    }
    close(terminal);
    int status = 0;
    // Waited for after the terminal has been read to its end. The other way round, a child with
    // much to say could block on a full terminal and not exit.
    waitpid(child, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

TEST_F(RenderTest, ProgressShowsOnATerminalOnly) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/doc.ps";
    WriteFile(document, ThreePages);
    std::string out = folder.Path() + "/p-%d.png";
    int exitCode = -1;
    std::string shown = RenderOnATerminal({"-o", out, document}, &exitCode);
    EXPECT_EQ(exitCode, 0);
    // The closing line gives the number of pages and the speed. The terminal may also have shown
    // earlier states of the line, so only parts of the text are looked for.
    EXPECT_NE(shown.find("3 pages"), std::string::npos) << shown;
    EXPECT_NE(shown.find("pages/s"), std::string::npos) << shown;
    std::string single = folder.Path() + "/single.ps";
    WriteFile(single, "%!PS\nshowpage\n");
    shown = RenderOnATerminal({"-o", out, single}, &exitCode);
    // A single page is counted in the singular; "1 pages" would not match.
    EXPECT_NE(shown.find("nerix-render: 1 page,"), std::string::npos) << shown;
    // With -q the terminal has to stay entirely empty, so an erased or blank line would fail here
    // too.
    EXPECT_EQ(RenderOnATerminal({"-q", "-o", out, document}, &exitCode), "");
    EXPECT_EQ(exitCode, 0);
    // Not a terminal: nothing.
    RenderRun run = Render(folder.Path(), {"-o", out, document});
    // Render() sends standard error to a file, so the same command that showed progress above has
    // to keep silent here, without being told to by -q.
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(run.err, "");
}

}  // namespace
