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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "session_support.h"

using namespace testing_support;

namespace {

Environment &TestEnvironment() {
    static Environment environment;
    return environment;
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override { TestEnvironment(); }
};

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
    WriteFile(folder + "/document.ps", document);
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
    TempDir folder;
    ASSERT_EQ(chown(folder.path.c_str(), user, user), 0);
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
        return RenderIn(folder.path, "1 0 0 setrgbcolor clippath fill showpage\n");
    });
    for (const std::string &name : planted) unlink(("/dev/shm/" + name).c_str());
    std::system(("rm -rf '" + objects + "'").c_str());
    EXPECT_EQ(rendered, 0) << ReadFile(folder.path + "/errors");
    EXPECT_TRUE(access((folder.path + "/page-1.png").c_str(), F_OK) == 0) << ReadFile(folder.path + "/errors");
}

}  // namespace
