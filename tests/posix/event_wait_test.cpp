// Events and waits: how the layer sleeps (in the kernel, no polling), signals
// and threads. What Windows answers is in the Win32 case tables (tests/win32).
#include "object_peer_driver.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace Nerix::Test {
namespace {

// The system call a process is blocked in, from /proc/<pid>/syscall.
long BlockedInSyscall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    file >> number;
    return number;
}

// CPU time (user + system, clock ticks) a process has used so far.
long long CpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14) utime = std::stoll(field);
        if (number == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

// Waits until `pid` sleeps in `syscallNumber`, or gives up after ten seconds.
bool SleepsIn(pid_t pid, long syscallNumber) {
    for (int tries = 0; tries < 1000; ++tries) {
        if (BlockedInSyscall(pid) == syscallNumber) return true;
        usleep(10000);
    }
    return false;
}

constexpr long Futex = SYS_futex;
constexpr long FutexWaitv = 449;  // the same number on every architecture

// An INFINITE wait that a set ends is in the Win32 case tables (tests/win32,
// group events); a signal is Linux's own.
TEST(Events, ASignalDoesNotCutAWaitShort) {
    // A signal to a thread in a 300 ms wait: the wait resumes with what is left.
    signal(SIGUSR1, [](int) {});
    double start = MonotonicMs();
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread poker([self = pthread_self()] {
        usleep(100000);
        pthread_kill(self, SIGUSR1);
    });
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    EXPECT_GE(MonotonicMs() - start, 299.0);
    poker.join();
    CloseHandle(event);
}

// That the set wakes the peer and the peer takes the event is in the Win32
// case tables (group events); here, how the peer sleeps and how soon it wakes.
TEST(Events, ASetEventInAnotherProcessWakesASleepingWaiter) {
    struct Case {
        int events;
        long sleepsIn;
    } cases[] = {{1, Futex}, {2, FutexWaitv}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.events);
        std::string name = UniqueName("wake");
        HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, (name + ".0").c_str()),
                            CreateEventA(nullptr, FALSE, FALSE, (name + ".1").c_str())};
        ObjectPeer peer;
        ASSERT_EQ(peer.Value("open-event " + name + ".0"), 0);
        ASSERT_EQ(peer.Value("open-event " + name + ".1"), 1);
        peer.Send(c.events == 1 ? "wait INFINITE 0" : "wait INFINITE 0 1");

        // Asleep in the kernel, and using no CPU while it waits: no polling loop.
        ASSERT_TRUE(SleepsIn(peer.Pid(), c.sleepsIn));
        long long ticks = CpuTicks(peer.Pid());
        usleep(300000);
        EXPECT_EQ(CpuTicks(peer.Pid()), ticks);
        EXPECT_EQ(BlockedInSyscall(peer.Pid()), c.sleepsIn);

        HANDLE target = events[c.events - 1];
        double setAt = MonotonicMs();
        ASSERT_TRUE(SetEvent(target));
        std::vector<double> answer = peer.Numbers(peer.ReadLine());
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_LT(answer[2] - setAt, 1000.0) << "woken late";
        for (HANDLE event : events) CloseHandle(event);
    }
}

TEST(Events, ManyThreadsSharingTheTableAndOneAutoEvent) {
    // Thread safety of the handle table, and no lost or doubled wake-ups: every
    // SetEvent of a ping is answered by exactly one pong.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    constexpr int Rounds = 2000;
    std::atomic<int> served{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                if (WaitForSingleObject(ping, 50) == WAIT_OBJECT_0) {
                    ++served;
                    SetEvent(pong);
                }
                HANDLE scratch = CreateEventA(nullptr, TRUE, TRUE, nullptr);
                EXPECT_EQ(WaitForSingleObject(scratch, 0), WAIT_OBJECT_0);
                EXPECT_TRUE(CloseHandle(scratch));
                EXPECT_FALSE(CloseHandle(scratch));
            }
        });
    }
    for (int round = 0; round < Rounds; ++round) {
        SetEvent(ping);
        ASSERT_EQ(WaitForSingleObject(pong, 10000), WAIT_OBJECT_0) << round;
    }
    stop = true;
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(served.load(), Rounds);
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST(Handles, ThreadsRacingToCloseOneHandleCloseItOnce) {
    // A double close would give back the process's hold twice and remove the
    // name while `keeper` still holds it. The waits yield: spinning threads
    // that never give up their processor starve the others on a loaded machine
    // with two cores, above all under the thread sanitizer.
    std::string name = UniqueName("race");
    HANDLE keeper = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(keeper, nullptr);
    constexpr int Threads = 4, Rounds = 300;
    std::atomic<HANDLE> shared{nullptr};
    std::atomic<int> closedNow{0}, arrived{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds; ++round) {
                while (arrived.load() < round * Threads) std::this_thread::yield();  // wait for the round
                HANDLE handle;
                while ((handle = shared.load()) == nullptr) std::this_thread::yield();
                if (CloseHandle(handle)) ++closedNow;
                ++arrived;
                while (shared.load() == handle) std::this_thread::yield();
            }
        });
    }
    int failures = 0;
    for (int round = 0; round < Rounds; ++round) {
        shared = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
        if (shared.load() == nullptr) ++failures;
        while (arrived.load() < (round + 1) * Threads) std::this_thread::yield();
        if (closedNow.exchange(0) != 1) ++failures;
        shared = nullptr;
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(SetEvent(keeper));
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(again, nullptr) << "the name went while still held";
    CloseHandle(again);
    CloseHandle(keeper);
}

}  // namespace
}  // namespace Nerix::Test
