// Process identity: an ended, reused or unreaped process id is no live
// maker, and a maker's stamp reads back as it was written and refuses what
// only looks like one. The sweep itself is tried through its users (the
// session folders' and the render tool's leftovers).
#include "process_identity.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "ended_process.h"

namespace Nerix::Test {
namespace {

using Process::Liveness;

TEST(ProcessIdentity, TellsARunningProcessFromAnEndedOneAndAReusedId) {
    const uint32_t self = Process::CurrentProcessId();
    const uint64_t start = Process::StartTime(self);
    ASSERT_NE(start, 0u);
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    // Unreaped until the end of the test: a zombie has ended.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    const uint64_t zombieStart = Process::StartTime(static_cast<uint32_t>(zombie));
    const struct {
        const char *what;
        uint32_t processId;
        uint64_t startTime;
        Liveness expected;
    } cases[] = {
        {"this process", self, start, Liveness::Runs},
        {"its id with another start time", self, start + 1, Liveness::Ended},
        {"an ended and reaped child", static_cast<uint32_t>(EndedProcess()), 1, Liveness::Ended},
        {"an unreaped child", static_cast<uint32_t>(zombie), zombieStart, Liveness::Ended},
    };
    for (const auto &c : cases) EXPECT_EQ(Process::LivenessOf(c.processId, c.startTime), c.expected) << c.what;
    waitpid(zombie, nullptr, 0);
    EXPECT_EQ(Process::ParentProcessId(), static_cast<uint32_t>(getppid()));
}

TEST(ProcessIdentity, AChildOfForkStampsItsOwnName) {
    const std::string parentStamp = Process::OwnMakerStamp();
    pid_t child = fork();
    if (child == 0) {
        const std::string stamp = Process::OwnMakerStamp();
        _exit(stamp != parentStamp && stamp.rfind(std::to_string(getpid()) + "-", 0) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(parentStamp, std::to_string(getpid()) + "-" + StartTimeOf(getpid()) + "-");
}

TEST(ProcessIdentity, AMakersStampReadsBackAndRefusesLookalikes) {
    size_t cursor = 2;
    uint64_t processId = 0, startTime = 0;
    const std::string name = "x-" + Process::MakerStamp(4321, 18446744073709551615u) + "rest";
    ASSERT_TRUE(Process::ReadMakerStamp(name, cursor, processId, startTime));
    EXPECT_EQ(processId, 4321u);
    EXPECT_EQ(startTime, 18446744073709551615u);
    EXPECT_EQ(name.substr(cursor), "rest");
    const std::string lookalikes[] = {"12-34", "12--", "-34-", "12-x4-", "12-" + std::string(21, '9') + "-", ""};
    for (const std::string &lookalike : lookalikes) {
        cursor = 0;
        EXPECT_FALSE(Process::ReadMakerStamp(lookalike, cursor, processId, startTime)) << lookalike;
    }
}

}  // namespace
}  // namespace Nerix::Test
