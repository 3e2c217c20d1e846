// A server that breaks the channel (tests/fixtures/peer/hostile_server.cpp):
// it shrinks the client's region or a raster it announced, or leaves a ring
// position out of range. The client must neither die of it (SIGBUS) nor wait
// for ever on a ring that can never empty: the session ends as the server's
// failure, with an error that says what the server did, and the server's
// process goes with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "at_scope_exit.h"
#include "session_support.h"

namespace Nerix::Test {
namespace {

using HostileServerTest = SessionTest;

struct BreachCase {
    const char *mode;      // NERIX_HOSTILE_SERVER
    const char *says;      // what the session's error must name
};

const BreachCase Breaches[] = {
    {"shrink-region", "shrank the shared region"},
    {"shrink-raster", "shrank the raster"},
    {"bad-position-exit", "output ring out of range"},
    {"bad-position-stay", "output ring out of range"},
};

bool ProcessGone(long pid) { return pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0; }

TEST_F(HostileServerTest, ABrokenChannelEndsTheSessionAsTheServersFailure) {
    for (const BreachCase &breach : Breaches) {
        SCOPED_TRACE(breach.mode);
        std::mutex lock;
        std::vector<nerix::Failure> failures;
        int pagesRead = 0;
        nerix::Callbacks callbacks;
        callbacks.onFailure = [&](const nerix::Failure &failure) {
            std::lock_guard<std::mutex> guard(lock);
            failures.push_back(failure);
        };
        // A reader of the page, as an encoder would be: every byte of it.
        callbacks.onPage = [&](const nerix::Page &page) {
            volatile unsigned sum = 0;
            for (int row = 0; row < page.height; ++row)
                for (int byte = 0; byte < page.width * 3; ++byte) sum = sum + page.rgb[row * page.stride + byte];
            std::lock_guard<std::mutex> guard(lock);
            ++pagesRead;
        };
        nerix::ServerOptions options;
        options.serverPath = NERIX_HOSTILE_SERVER;
        options.capturePages = true;
        options.environment.push_back(std::string("NERIX_HOSTILE_SERVER=") + breach.mode);
        nerix::Client client;
        ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
        const long server = client.ServerProcessId();
        AtScopeExit endServer([server] {
            if (!ProcessGone(server)) kill(static_cast<pid_t>(server), SIGKILL);
        });

        // The write may already fail: the session ends as soon as the client sees the breach.
        client.Write("HOSTILE-ACT\n");
        EXPECT_FALSE(client.Sync());
        EXPECT_TRUE(client.WaitForExit(20000)) << "the client left the server running";
        EXPECT_NE(client.LastError().find(breach.says), std::string::npos) << client.LastError();
        client.Close();
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].kind, nerix::FailureKind::ServerEnded);
        EXPECT_NE(failures[0].detail.find(breach.says), std::string::npos) << failures[0].detail;
        if (std::string(breach.mode) == "shrink-raster") {
            EXPECT_EQ(pagesRead, 1) << "the page was read, as zeros";
        }
        EXPECT_TRUE(ProcessGone(server));
    }
}

// The pids the stand-ins wrote into `file`, one a line.
std::vector<long> PidsIn(const std::string &file) {
    std::vector<long> pids;
    std::string text = ReadFile(file);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        pids.push_back(std::strtol(text.substr(start, end - start).c_str(), nullptr, 10));
        start = end + 1;
    }
    return pids;
}

// nerix-render on the same servers: an exit of its own with the server's
// failure, never SIGBUS nor a spin.
TEST_F(HostileServerTest, NerixRenderEndsWithTheServersFailure) {
    TemporaryFolder folder;
    const std::string pidFile = folder.Path() + "/servers";
    AtScopeExit endServers([&pidFile] {
        for (long pid : PidsIn(pidFile))
            if (!ProcessGone(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    });
    WriteFile(folder.Path() + "/document.ps", "%!PS\n(HOSTILE-ACT) pop showpage\n");
    for (const BreachCase &breach : Breaches) {
        SCOPED_TRACE(breach.mode);
        ProgramOptions options;
        options.environment["NERIX_HOSTILE_SERVER"] = breach.mode;
        options.environment["NERIX_HOSTILE_SERVER_PIDS"] = pidFile;
        options.newSession = true;
        options.limit = std::chrono::seconds(60);
        ProcessResult result = RunProgram({NERIX_RENDER, "--server", NERIX_HOSTILE_SERVER, "--output",
                                           folder.Path() + "/page-%d.png", folder.Path() + "/document.ps"},
                                          options);
        EXPECT_FALSE(result.timedOut) << result.output;
        EXPECT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << result.output;
        EXPECT_NE(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("nerix-render: "), std::string::npos) << result.output;
    }
    for (long pid : PidsIn(pidFile)) EXPECT_TRUE(ProcessGone(pid)) << "server " << pid << " left running";
}

}  // namespace
}  // namespace Nerix::Test
