// What another user on the machine, or a document, must not be able to do to
// a session: each case is the attack as it was first seen, run against the
// real server and nerix-render.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "session_support.h"

namespace Nerix::Test {
namespace {

using HostileTest = SessionTest;

constexpr uid_t Nobody = 65534;

// A user of this test's own, so that what it plants disturbs no other test.
uid_t TestUser() { return 41000 + static_cast<uid_t>(getpid() % 20000); }

// Runs body in a forked child as `user`; the child's exit code is body's
// result. -1 when the child did not end within the time given (it is then
// killed).
int RunAs(uid_t user, const std::function<int()> &body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(100);
        _exit(body());
    }
    if (child < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs nerix-render on `document` in `folder` (the current user's), pages
// to folder/page-%d.png; its exit code, or -1.
int RenderIn(const std::string &folder, const std::string &document) {
    // nerix-render exits 1 for a document that gives no page: every one gives one.
    WriteFile(folder + "/document.ps", document + "\nshowpage\n");
    ProcessResult result = RunProgram({NERIX_RENDER, "--output", folder + "/page-%d.png", folder + "/document.ps"},
                                      folder + "/text", folder + "/errors");
    return result.exited ? result.exitCode : -1;
}

// The pid the next process will get, as far as can be told.
int NextPid() {
    pid_t probe = fork();
    if (probe == 0) _exit(0);
    waitpid(probe, nullptr, 0);
    return static_cast<int>(probe) + 1;
}

// Display mappings are named "ghost-display-PID-N", so a neighbour can know
// the names of the next servers' pages in advance. Whatever it plants under
// them, where the objects of our user used to live (/dev/shm, flat) or in our
// object directory, no page of ours goes missing.
TEST_F(HostileTest, NamesPlantedForTheNextServersTakeNoPage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    const uid_t user = TestUser();
    TemporaryFolder folder;
    ASSERT_EQ(chown(folder.Path().c_str(), user, user), 0);
    const std::string objects = "/dev/shm/nerix-" + std::to_string(user);
    // The user has used named objects before: its object directory exists.
    ASSERT_EQ(RunAs(user,
                    [] {
                        unsetenv("XDG_RUNTIME_DIR");
                        return CreateEventA(nullptr, TRUE, FALSE, "warm-up") != nullptr ? 0 : 1;
                    }),
              0);

    const int first = NextPid();
    const int count = 3000;
    std::vector<std::string> planted;
    for (int pid = first; pid < first + count; ++pid)
        for (int number = 0; number < 3; ++number)
            planted.push_back("nerix-" + std::to_string(user) + "-mapping-ghost-display-" + std::to_string(pid) + "-" +
                              std::to_string(number));
    int plantedInside = RunAs(Nobody, [&] {
        int inside = 0;
        for (const std::string &name : planted) {
            int fd = open(("/dev/shm/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            if (fd >= 0) close(fd);
            std::string own = objects + "/" + name.substr(name.find("mapping-"));
            fd = open(own.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            if (fd >= 0) {
                close(fd);
                ++inside;
            }
        }
        return inside > 0 ? 1 : 0;
    });
    EXPECT_EQ(plantedInside, 0) << "another user could add a name to our object directory";

    int rendered = RunAs(user, [&] {
        unsetenv("XDG_RUNTIME_DIR");
        return RenderIn(folder.Path(), "1 0 0 setrgbcolor clippath fill showpage\n");
    });
    for (const std::string &name : planted) unlink(("/dev/shm/" + name).c_str());
    std::system(("rm -rf '" + objects + "'").c_str());
    EXPECT_EQ(rendered, 0) << ReadFile(folder.Path() + "/errors");
    EXPECT_TRUE(access((folder.Path() + "/page-1.png").c_str(), F_OK) == 0) << ReadFile(folder.Path() + "/errors");
}

// With no path recorded (a machine where setup never ran), the interpreter
// must not take its initialisation from the folder the tool was started in:
// whoever may write there would run code as the user who renders.
TEST_F(HostileTest, APlantedInitialisationInTheWorkingFolderDoesNotRun) {
    TemporaryFolder working;
    ASSERT_EQ(mkdir((working.Path() + "/gs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((working.Path() + "/gs/fonts").c_str(), 0755), 0);
    // It begins with the interpreter's version, as the real one does.
    WriteFile(working.Path() + "/gs/gs_init.ps", "10000\n(PLANTED INITIALISATION RAN) print flush\n");
    TemporaryFolder folder;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(working.Path().c_str()), 0);
    int status = RenderIn(folder.Path(), "(rendered) print flush showpage\n");
    ASSERT_EQ(chdir(previous), 0);
    const std::string text = ReadFile(folder.Path() + "/text");
    EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
    EXPECT_NE(text.find("rendered"), std::string::npos) << text << ReadFile(folder.Path() + "/errors");
    EXPECT_EQ(status, 0);
}

// What a document may still do under file protection happens in the
// session's own folder, never in the shared temporary folder, and nothing in
// the environment turns the protection off.
struct DocumentCase {
    const char *title;
    const char *variable;  // set for nerix-render and its server, or null
    const char *value;
    std::string document;  // prints "done" when the interpreter ran it to its end
    std::function<void()> check;
};

TEST_F(HostileTest, ADocumentReachesNothingOutsideItsSessionsFolder) {
    TemporaryFolder outside;
    const std::string shared = "/tmp/nerix-hostile-" + std::to_string(getpid());
    const std::string planted = shared + "-victim";
    const std::string written = outside.Path() + "/written";
    WriteFile(planted, "another user's file\n");
    const DocumentCase cases[] = {
        {"deleting in the shared temporary folder", nullptr, nullptr,
         "{ (" + planted + ") deletefile } stopped pop (done) print flush\n",
         [&] { EXPECT_EQ(access(planted.c_str(), F_OK), 0) << "the document deleted " << planted; }},
        {"renaming in the shared temporary folder", nullptr, nullptr,
         "{ (" + planted + ") (" + planted + "-moved) renamefile } stopped pop (done) print flush\n",
         [&] { EXPECT_EQ(access(planted.c_str(), F_OK), 0) << "the document renamed " << planted; }},
        {"writing with GS_OPTIONS=-dNOSAFER", "GS_OPTIONS", "-dNOSAFER",
         "{ (" + written + ") (w) file dup (x) writestring closefile } stopped pop (done) print flush\n",
         [&] { EXPECT_NE(access(written.c_str(), F_OK), 0) << "the document wrote " << written; }},
        {"writing into a TMPDIR of the caller's choosing", "TMPDIR", outside.Path().c_str(),
         "{ (" + written + ") (w) file dup (x) writestring closefile } stopped pop (done) print flush\n",
         [&] { EXPECT_NE(access(written.c_str(), F_OK), 0) << "the document wrote " << written; }},
    };
    for (const DocumentCase &c : cases) {
        SCOPED_TRACE(c.title);
        TemporaryFolder folder;
        if (c.variable != nullptr) setenv(c.variable, c.value, 1);
        int status = RenderIn(folder.Path(), c.document);
        if (c.variable != nullptr) unsetenv(c.variable);
        EXPECT_EQ(status, 0) << ReadFile(folder.Path() + "/errors");
        EXPECT_NE(ReadFile(folder.Path() + "/text").find("done"), std::string::npos) << ReadFile(folder.Path() + "/text");
        c.check();
    }
    unlink(planted.c_str());
    unlink((planted + "-moved").c_str());
}

// The session's folder is where a document may work: it makes a temporary
// file there, reads it back and deletes it; the folder is one of the
// session's own, not the shared temporary folder.
TEST_F(HostileTest, ADocumentWorksInItsSessionsFolder) {
    TemporaryFolder folder;
    const char *document =
        "(scratch) (w) .tempfile /scratch exch def /name exch def\n"
        "scratch (kept) writestring scratch closefile\n"
        "name (r) file dup 4 string readstring pop print closefile\n"
        "name deletefile ( ) print name print flush\n";
    EXPECT_EQ(RenderIn(folder.Path(), document), 0) << ReadFile(folder.Path() + "/errors");
    const std::string text = ReadFile(folder.Path() + "/text");
    ASSERT_EQ(text.rfind("kept ", 0), 0u) << text;
    const std::string name = text.substr(5);
    const std::string where = name.substr(0, name.rfind('/'));
    EXPECT_EQ(where.rfind("/tmp/nerix-" + std::to_string(geteuid()) + "/nerix-session-", 0), 0u) << name;
    EXPECT_NE(access(name.c_str(), F_OK), 0) << "the document deleted its file";
    EXPECT_NE(access(where.c_str(), F_OK), 0) << "the session's folder went with the session";
}

// A document that takes all the memory it can: with a cap the interpreter
// runs out first, reports VMerror and reads on; the server stays to close
// cleanly. The cap also keeps this test from taking the machine's memory.
TEST_F(HostileTest, AMemoryCapEndsAGreedyDocumentWithVMerror) {
#ifdef NERIX_SANITIZED
    GTEST_SKIP() << "a server under an address-space cap cannot start beside the sanitizers' shadow memory";
#endif
    TextSink text;
    nerix::Callbacks callbacks;
    callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
    nerix::ServerOptions options = DefaultOptions();
    options.memoryLimitBytes = 400ull << 20;
    nerix::Client client;
    ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
    const long server = client.ServerProcessId();
    ASSERT_TRUE(client.Write("/hoard 1000 dict def 0 1 1000000 { hoard exch 100000 string put } for\n"
                             "(still here) print flush\n"));
    ASSERT_TRUE(client.Sync());
    const std::string seen = text.Text();
    EXPECT_NE(seen.find("VMerror"), std::string::npos) << seen.substr(0, 400);
    EXPECT_NE(seen.find("still here"), std::string::npos) << seen.substr(0, 400);
    EXPECT_TRUE(client.Running());
    std::ifstream status("/proc/" + std::to_string(server) + "/status");
    std::string line;
    long peakKb = 0;
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) peakKb = std::strtol(line.c_str() + 7, nullptr, 10);
    EXPECT_LE(peakKb, 400l << 10) << "the cap held";
    client.Close();
    nerix::ServerExit end = client.ExitStatus();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
}  // namespace Nerix::Test
