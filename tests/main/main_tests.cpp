// The server end to end: started by a real client, with Debian's interpreter
// library, real named objects and a registry root of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "nerix/client.h"
#include "pdf_document.h"
#include "session_support.h"

namespace Nerix::Test {
namespace {

// The failure tune lasts 1.8 s; a shutdown without it is far quicker.
constexpr uint64_t TuneMs = 1800;

using ServerTest = SessionTest;

void ExpectNothingLeft(const std::string &region) {
    // The names get up to 3 s to disappear, with a look every 50 ms. The list is then taken
    // afresh, so the message names an object that is there at the end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!SharedObjectsNamed(region).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> left = SharedObjectsNamed(region);
    EXPECT_TRUE(left.empty()) << "left among the named objects: " << (left.empty() ? "" : left[0]);
}

// Objects whose every holder was killed stay in the object directory until somebody
// looks for them by name; looking finds nothing and removes them.
void ForgetObjectsOf(const std::string &region) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, region.c_str());
    if (mapping != nullptr) CloseHandle(mapping);
    // Nine events in all: the alive event and four roles for each of two blocks. For a region "r"
    // they run from "r.alive" and "r.b0.space" to "r.b1.reply".
    std::vector<std::string> names = {region + ".alive"};
    for (const char *block : {".b0.", ".b1."})
        for (const char *role : {"space", "data", "command", "reply"}) names.push_back(region + block + role);
    for (const std::string &name : names) {
        HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
        if (event != nullptr) CloseHandle(event);
    }
}

struct Session {
    nerix::Client client;
    TextSink text;
    bool Start(nerix::ServerOptions options) {
        nerix::Callbacks callbacks;
        // The callback keeps a pointer to this Session, so the object has to stay where it is
        // while the client may still deliver text.
        callbacks.onText = [this](const char *bytes, size_t length) { text.Append(bytes, length); };
        return client.Start(options, callbacks);
    }
};

// ---- the argument string --------------------------------------------------

struct ArgumentCase {
    const char *argumentString;
    // Whether the string should select server mode; if not, the program is expected to run its
    // setup.
    bool serverMode;
};

TEST_F(ServerTest, OnlyTheExactPrefixSelectsServerMode) {
    const std::string missingRegion = "nerix-test-missing-" + std::to_string(getpid());
    // The accepted strings differ only behind "shmem=", where even an empty name or one with
    // blanks will do. The refused ones change a letter's case, double the blank or lack the last
    // part of the prefix.
    const std::vector<ArgumentCase> cases = {
        {"protocol=SHMEM.0 shmem=", true},  // empty region name
        {"protocol=SHMEM.0 shmem=nerix-test-missing-region", true},
        {"protocol=SHMEM.0 shmem=name with blanks ", true},
        {"Protocol=SHMEM.0 shmem=x", false},
        {"protocol=shmem.0 shmem=x", false},
        {"protocol=SHMEM.0  shmem=x", false},
        {"protocol=SHMEM.0", false},
        {"", false},
    };
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(std::string("argument string \"") + c.argumentString + "\"");
        // A root that does not exist yet: reading the settings must not make it.
        TemporaryFolder registry;
        // Both modes exit with 0 and print nothing, so the registry root is what tells them apart:
        // server mode leaves it absent, setup mode creates it and writes to it.
        const std::string root = registry.Path() + "/root";
        // The started program inherits this variable. It is process-wide, so the shared root is
        // set again after the loop for the tests that follow.
        setenv("NERIX_REGISTRY_ROOT", root.c_str(), 1);
        TemporaryFolder output;
        ProcessResult result = RunProgram({ServerPath(), c.argumentString}, output.Path() + "/out", output.Path() + "/err");
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(ReadFile(output.Path() + "/out"), "");
        if (c.serverMode) {
            // No region: the server ends at once and writes nothing to the registry.
            EXPECT_NE(access(root.c_str(), F_OK), 0) << "reading the settings made the registry root";
            EXPECT_LT(result.seconds, 5.0);
        } else {
            EXPECT_TRUE(RegistryHolds(root, "Velmora")) << "setup mode records where the server lives";
        }
    }
    setenv("NERIX_REGISTRY_ROOT", TestEnvironment().registry.Path().c_str(), 1);
}

// ---- how a session ends ---------------------------------------------------

TEST_F(ServerTest, AbortWhileIdleIsAnsweredAndEndsTheServerWithoutTheTune) {
    Session session;
    ASSERT_TRUE(session.Start(DefaultOptions())) << session.client.LastError();
    std::string region = session.client.RegionName();
    // The answer to Sync shows that the server has started up and worked through its input, so the
    // abort meets it idle.
    ASSERT_TRUE(session.client.Sync());
    uint64_t asked = nerix::MonotonicMilliseconds();
    EXPECT_TRUE(session.client.Abort());
    ASSERT_TRUE(session.client.WaitForExit(20000));
    nerix::ServerExit end = session.client.ExitStatus();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
    // The clock starts before the request, so the answer and the whole shutdown count. The tune
    // alone would use up the 1800 ms.
    EXPECT_LT(end.endedAtMs - asked, TuneMs);
    session.client.Close();
    ExpectNothingLeft(region);
}

TEST_F(ServerTest, ServerEndsOnceTheClientsAliveEventIsGone) {
    struct DropCase {
        const char *title;
        const char *document;
        const char *text;  // what the client has read by the end
    } cases[] = {
        // Input written before the client went is still run.
        {"the server idle", "(still run) print flush\n", "still run"},
        {"a document that never ends", "(running) print flush {} loop\n", "running"},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.title);
        Session session;
        ASSERT_TRUE(session.Start(DefaultOptions())) << session.client.LastError();
        // The first document finishes and leaves the server waiting for input; the second prints
        // once and then loops without output, so its server has to notice the missing client while
        // the interpreter is busy.
        ASSERT_TRUE(session.client.Write(c.document));
        // The text has arrived: the document runs.
        for (int tries = 0; tries < 500 && session.text.Text().empty(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Up to 500 waits of 10 ms, about 5 s. If nothing arrives the test goes on, and the
        // comparison of the text at the end fails.
        session.client.DropAlive();
        uint64_t dropped = nerix::MonotonicMilliseconds();
        ASSERT_TRUE(session.client.WaitForExit(20000));
        nerix::ServerExit end = session.client.ExitStatus();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_LT(end.endedAtMs - dropped, 2500u) << "a look at the event once a second, and a short grace";
        session.client.Close();
        // The whole text is compared, so an error message printed while the endless loop is broken
        // off would fail the test too.
        EXPECT_EQ(session.text.Text(), c.text);
    }
}

// Whatever the server is doing when its client dies, it is gone within two
// seconds and leaves none of the session's objects, nor its folder, behind.
TEST_F(ServerTest, ServerEndsSoonAfterItsClientIsKilled) {
    // These are the mode names that the client peer takes as its second argument; it reports
    // "ready" once the server is in that state.
    const char *const states[] = {"idle", "blocked", "image", "captured", "silent-loop", "printing-loop"};
    for (const char *state : states) {
        SCOPED_TRACE(std::string("server ") + state);
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t peer = fork();
        if (peer == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            execl(NERIX_CLIENT_PEER, NERIX_CLIENT_PEER, NERIX_SERVER, state, static_cast<char *>(nullptr));
            // Reached only if the peer can't be run. The pipe then closes without a report, fscanf
            // finds no field, and the round is recorded as a server that did not start.
            _exit(127);
        }
        ASSERT_GT(peer, 0);
        // Without this the parent would hold a write end itself, and the fscanf below would wait
        // forever for a peer that died early.
        close(pipeFds[1]);
        FILE *fromPeer = fdopen(pipeFds[0], "r");
        long server = -1;
        char region[128] = "";
        char folder[512] = "";
        char ready[16] = "";
        // Blocks until the peer has reported everything or ended, and the count tells how far it
        // got: a peer that starts its server but exits before "ready" gives 3 instead of 4. Each
        // width is one less than its array, which leaves room for the terminator.
        int fields = std::fscanf(fromPeer, "server %ld\nregion %127s\nfolder %511s\n%15s", &server, region, folder, ready);
        fclose(fromPeer);
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
        // Taken once the killed peer has been reaped, so the time measured is the server's alone.
        auto killed = std::chrono::steady_clock::now();
        if (fields < 1 || server <= 0) {
            ADD_FAILURE() << "the client did not start a server";
            continue;
        }
        // This process adopts the orphaned server (child subreaper).
        int status = 0;
        pid_t reaped = 0;
        // With WNOHANG, waitpid returns 0 while the server still runs. The limit of 20 s is far
        // above the 2.5 s allowed below, so a slow server is still measured and only a stuck one
        // is given up.
        while ((reaped = waitpid(static_cast<pid_t>(server), &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() - killed < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        if (reaped == 0) {
            // A server that is stuck is ended by force and reaped, and its named objects are
            // cleared, so that it can't disturb the next state.
            kill(static_cast<pid_t>(server), SIGKILL);
            waitpid(static_cast<pid_t>(server), &status, 0);
            ForgetObjectsOf(region);
            ADD_FAILURE() << "the server outlived its client";
            continue;
        }
        EXPECT_EQ(fields, 4) << "the client did not reach the state";
        EXPECT_STREQ(ready, "ready");
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LT(seconds, 2.5);
        // Nothing is left for a later sweep to find.
        EXPECT_TRUE(SharedObjectsNamed(region).empty()) << SharedObjectsNamed(region)[0];
        // The display's objects carry the server's process number instead of the region's name, so
        // they need a search of their own: for server 4711 it is "ghost-display-4711-".
        const std::string pages = "ghost-display-" + std::to_string(server) + "-";
        EXPECT_TRUE(SharedObjectsNamed(pages).empty()) << SharedObjectsNamed(pages)[0];
        struct stat facts;
        // lstat doesn't follow links, so even a dangling link at that path would count as
        // something left.
        EXPECT_NE(lstat(folder, &facts), 0) << "the session's folder is left: " << folder;
        ForgetObjectsOf(region);
    }
}

TEST_F(ServerTest, WithoutAnInterpreterLibraryTheServerEndsQuietly) {
    Session session;
    nerix::ServerOptions options = DefaultOptions();
    options.serverPath = NERIX_SERVER_NOLIB;
    int devices = 0;
    // The callbacks are set here and not through Session::Start, because this test also counts
    // device messages.
    nerix::Callbacks callbacks;
    callbacks.onText = [&session](const char *bytes, size_t length) { session.text.Append(bytes, length); };
    callbacks.onDevice = [&devices](uint32_t, bool) { ++devices; };
    ASSERT_TRUE(session.client.Start(options, callbacks)) << session.client.LastError();
    // The result is not checked: the server may already have ended by the time the client writes.
    session.client.Write("(hello) print flush\n");
    ASSERT_TRUE(session.client.WaitForExit(20000));
    nerix::ServerExit end = session.client.ExitStatus();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
    // Measured from the server's start to its end, so a tune played at any point would break the
    // limit.
    EXPECT_LT(end.endedAtMs - end.startedAtMs, TuneMs);
    session.client.Close();
    EXPECT_EQ(session.text.Text(), "");
    EXPECT_EQ(devices, 0);
}

TEST_F(ServerTest, FaultInsideTheInterpreterPlaysTheTuneThenEndsWithoutCallingItAgain) {
    std::string fake = NERIX_FAKE_LIBRARY;
    TemporaryFolder folder;
    std::string server = folder.Path() + "/nerix";
    // The server and the fake are copied into one folder, the fake under the real library's name,
    // so that the server finds it beside its own executable.
    ASSERT_EQ(std::system(("cp '" + ServerPath() + "' '" + server + "' && cp '" + fake + "' '" + folder.Path() + "/" +
                           NERIX_LIBRARY_NAME + "'")
                              .c_str()),
              0);
    std::string log = folder.Path() + "/calls.log";
    Session session;
    nerix::ServerOptions options = DefaultOptions();
    options.serverPath = server;
    // The fake reads lines such as "@stdout" and "@fault", so the client must send them raw,
    // without its error handling around them.
    options.recoverFromErrors = false;
    options.environment = {"NERIX_FAKEGS_LOG=" + log};
    ASSERT_TRUE(session.Start(options)) << session.client.LastError();
    ASSERT_TRUE(session.client.Write("@stdout before\n"));
    // Once this is answered "before" has been run, so text missing later can't be blamed on a
    // server that never worked.
    ASSERT_TRUE(session.client.Sync());
    uint64_t faulted = nerix::MonotonicMilliseconds();
    // Both lines go out in one write. The second is therefore already on its way when the first
    // one faults, and must still never be run.
    ASSERT_TRUE(session.client.Write("@fault\n@stdout never\n"));
    ASSERT_TRUE(session.client.WaitForExit(30000));
    nerix::ServerExit end = session.client.ExitStatus();
    session.client.Close();

    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitCode, 0);
    // The lower bound is 1800 - 100 = 1700 ms, which leaves a little slack in the timing while
    // still ruling out a shutdown without the tune.
    EXPECT_GE(end.endedAtMs - faulted, TuneMs - 100) << "the four tones take 1.8 s";
    EXPECT_EQ(session.text.Text(), "before\n");
    // The faulted interpreter (whose exit would fault again here, as a real
    // one's does) is never called after the fault, nor unloaded.
    std::string calls = ReadFile(log);
    size_t fault = calls.find("fault\n");
    ASSERT_NE(fault, std::string::npos) << calls;
    // The log from the fault to its end must be that one entry. Any later call that the fake logs,
    // its exit included, would make the rest longer than "fault\n".
    EXPECT_EQ(calls.substr(fault), "fault\n") << calls;
}

// A PDF whose content stream nests arrays 300,000 deep: the interpreter
// accepts it, but unwinding it takes more stack than the 8 MiB a main thread
// gets, so it faulted the server. On the interpreter's own stack it is
// drawn, and the session ends as any other.
std::string DeeplyNestedPdf(size_t depth) {
    // The whole content stream is brackets: a depth of 3 gives "[[[]]]" and a newline, and 300,000
    // gives 600,001 bytes.
    return OnePagePdf(100, 100, {}, std::string(depth, '[') + std::string(depth, ']') + "\n");
}

TEST_F(ServerTest, APdfNestedAsDeepAsTheInterpreterAllowsEndsTheSessionInOrder) {
    Session session;
    ASSERT_TRUE(session.Start(DefaultOptions())) << session.client.LastError();
    const std::string pdf = session.client.SessionFolderPath() + "/deep.pdf";
    WriteFile(pdf, DeeplyNestedPdf(300000));
    // The path is sent as a PostScript string. The text behind "run" is printed only if the
    // interpreter comes back from the PDF, which the last expectation checks.
    ASSERT_TRUE(session.client.Write("(" + pdf + ") run (after) print flush\n"));
    ASSERT_TRUE(session.client.Sync());
    session.client.Close();
    nerix::ServerExit end = session.client.ExitStatus();
    EXPECT_TRUE(end.exited) << "the server died of signal " << end.signal;
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_NE(session.text.Text().find("after"), std::string::npos) << session.text.Text();
}

// ---- what the interpreter sees --------------------------------------------

TEST_F(ServerTest, AnErrorInOneSegmentDoesNotStopTheNext) {
    for (bool clientRecovers : {false, true}) {
        SCOPED_TRACE(clientRecovers ? "with the client's error handler" : "raw PostScript");
        Session session;
        nerix::ServerOptions options = DefaultOptions();
        options.recoverFromErrors = clientRecovers;
        ASSERT_TRUE(session.Start(options)) << session.client.LastError();
        for (const char *segment : {"(first) print flush\n", "nosuchoperator\n", "(second) print flush\n",
                                    "1 0 div\n", "(third) print flush\n"}) {
            ASSERT_TRUE(session.client.Write(segment));
            // A Sync after each segment makes the server finish it before the next is sent, so an
            // error in one can't swallow input that belongs to another.
            ASSERT_TRUE(session.client.Sync());
        }
        session.client.Close();
        std::string text = session.text.Text();
        size_t first = text.find("first");
        // Each search starts at the previous hit, so order is checked as well as presence, and one
        // miss makes all later ones miss too. This matters as "undefined" also begins
        // "undefinedresult": had the first error printed nothing, the hit would lie behind
        // "second", and the search for that word would then fail.
        size_t undefined = text.find("undefined", first);
        size_t second = text.find("second", undefined);
        size_t undefinedResult = text.find("undefinedresult", second);
        size_t third = text.find("third", undefinedResult);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_NE(undefined, std::string::npos) << text;
        EXPECT_NE(second, std::string::npos) << text;
        EXPECT_NE(undefinedResult, std::string::npos) << text;
        EXPECT_NE(third, std::string::npos) << text;
        EXPECT_EQ(session.client.ExitStatus().exitCode, 0);
    }
}

// ---- the mapping trace ----------------------------------------------------

TEST_F(ServerTest, TraceShowsReaderThenWriterOpeningAndTheReverseClosing) {
    TemporaryFolder folder;
    std::string errPath = folder.Path() + "/stderr";
    // Text still buffered belongs to the old standard error, so it is written out before
    // descriptor 2 is pointed elsewhere.
    fflush(stderr);
    int saved = dup(2);
    int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The trace is collected through descriptor 2, which the server inherits; replacing only a
    // stream of this process would not reach it.
    dup2(file, 2);
    close(file);
    std::string region;
    {
        Session session;
        nerix::ServerOptions options = DefaultOptions();
        // Capturing together with the showpage below makes the display device create a named
        // mapping, whose line in the trace is looked for afterwards.
        options.capturePages = true;
        options.environment = {"NERIX_DEBUG_FILE_MAPPING=1"};
        bool started = session.Start(options);
        region = session.client.RegionName();
        // No ASSERT is used while standard error is redirected, since its early return would skip
        // putting it back. A failed start shows later, as a trace without the expected four lines.
        if (started) {
            session.client.Write("newpath 10 10 moveto 100 100 lineto stroke showpage\n");
            session.client.Sync();
        }
        // The server has to end before the file is read, because its closing lines are part of
        // what is checked.
        session.client.Close();
    }
    dup2(saved, 2);
    close(saved);

    std::vector<std::string> lines;
    std::stringstream trace(ReadFile(errPath));
    for (std::string line; std::getline(trace, line);) lines.push_back(line);
    std::vector<std::string> channelTrace;
    size_t firstImage = std::string::npos, lastServiceOpen = 0, firstServiceClose = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("service: ", 0) == 0) {
            channelTrace.push_back(lines[i]);
            if (lines[i].find("OpenFileMapping") != std::string::npos) lastServiceOpen = i;
            else if (firstServiceClose == std::string::npos) firstServiceClose = i;
        }
        if (lines[i].rfind("gsapi: CreateFileMapping ghost-display-", 0) == 0 && firstImage == std::string::npos)
            firstImage = i;
    }
    // Two openings and two closings. The test stops here on any other number, since the lines
    // below are reached by index.
    ASSERT_EQ(channelTrace.size(), 4u) << ReadFile(errPath);
    unsigned readerHandle = 0, writerHandle = 0, firstClosed = 0, lastClosed = 0;
    std::string openPrefix = "service: OpenFileMapping " + region + " -> ";
    ASSERT_EQ(channelTrace[0].rfind(openPrefix, 0), 0u) << channelTrace[0];
    ASSERT_EQ(channelTrace[1].rfind(openPrefix, 0), 0u) << channelTrace[1];
    // The handle follows the prefix in hexadecimal. If none can be read the variable stays 0,
    // which the checks below reject for the reader.
    std::sscanf(channelTrace[0].c_str() + openPrefix.size(), "%x", &readerHandle);
    std::sscanf(channelTrace[1].c_str() + openPrefix.size(), "%x", &writerHandle);
    ASSERT_EQ(std::sscanf(channelTrace[2].c_str(), "service: CloseHandle %x", &firstClosed), 1) << channelTrace[2];
    ASSERT_EQ(std::sscanf(channelTrace[3].c_str(), "service: CloseHandle %x", &lastClosed), 1) << channelTrace[3];
    EXPECT_NE(readerHandle, 0u);
    EXPECT_NE(readerHandle, writerHandle);
    // The handles show who closes: if the reader opened as 10 and the writer as 14, the closing
    // lines must name 14 and then 10.
    EXPECT_EQ(firstClosed, writerHandle) << "the writer closes first";
    EXPECT_EQ(lastClosed, readerHandle) << "the reader closes last";
    // The display device's raster came and went in between.
    EXPECT_NE(firstImage, std::string::npos);
    // Without an image firstImage is the largest possible value and would pass this comparison, so
    // the check for npos above it is needed too.
    EXPECT_GT(firstImage, lastServiceOpen);
    EXPECT_LT(firstImage, firstServiceClose);
}

}  // namespace

}  // namespace Nerix::Test
