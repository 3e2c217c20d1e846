// Waits are cut into slices of 1000 ms, after each of which the endpoint asks
// whether the client still lives; a client that has gone (its ".alive" event
// closed, or the process killed) ends every wait, the reader's and the
// writer's, at the end of the slice. These tests bound times because the
// behaviour is a time; the bounds are generous above and tight below.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

using namespace std::chrono_literals;

enum class Operation { ReaderWait2500, ReaderWaitInfinite, WriterDrainInfinite, WriterSyncInfinite };
enum class ClientGoes { Never, ClosesAlive, IsKilled, ClosedAliveBefore };

struct Case {
    const char *what;
    Operation operation;
    ClientGoes goes;
    int goesAfterMs;
    bool result;
    DWORD atLeastMs;
    DWORD atMostMs;
};

TEST(ChannelLiveness, WaitsEndAtTheSliceAfterTheClientHasGone) {
    const Case cases[] = {
        {"2500 ms with a live client: slices of 1000, 1000 and 500", Operation::ReaderWait2500, ClientGoes::Never, 0,
         false, 2450, 3300},
        {"2500 ms, alive event closed in the first slice", Operation::ReaderWait2500, ClientGoes::ClosesAlive, 300,
         false, 950, 1700},
        {"2500 ms, alive event closed in the second slice", Operation::ReaderWait2500, ClientGoes::ClosesAlive, 1250,
         false, 1950, 2450},
        {"INFINITE, client killed", Operation::ReaderWaitInfinite, ClientGoes::IsKilled, 300, false, 950, 1900},
        {"INFINITE, alive event closed late", Operation::ReaderWaitInfinite, ClientGoes::ClosesAlive, 2200, false,
         2950, 3900},
        {"writer draining a full ring, client killed", Operation::WriterDrainInfinite, ClientGoes::IsKilled, 300,
         false, 950, 1900},
        {"writer waiting for a CmdSync reply, client killed", Operation::WriterSyncInfinite, ClientGoes::IsKilled,
         300, false, 950, 1900},
        {"writer waiting for a CmdSync reply, alive event closed", Operation::WriterSyncInfinite,
         ClientGoes::ClosesAlive, 1300, false, 1950, 2900},
        {"writer draining, alive event closed before", Operation::WriterDrainInfinite, ClientGoes::ClosedAliveBefore,
         0, false, 0, 600},
        {"writer sending CmdSync, alive event closed before", Operation::WriterSyncInfinite,
         ClientGoes::ClosedAliveBefore, 0, false, 0, 600},
    };
    // The cases run side by side: each is mostly waiting.
    std::vector<std::future<void>> running;
    for (const Case &c : cases) {
        running.push_back(std::async(std::launch::async, [c] {
            SCOPED_TRACE(c.what);
            std::string name = UniqueRegionName("alive");
            ChannelPeer peer;
            ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
            ChannelReader reader(name.c_str(), 1);
            ChannelWriter writer(name.c_str(), 0);
            ASSERT_NE(reader.Block(), nullptr);
            ASSERT_NE(writer.Block(), nullptr);
            if (c.operation == Operation::WriterDrainInfinite) {
                std::vector<unsigned char> bytes(20000, 'x');
                DWORD length = static_cast<DWORD>(bytes.size());
                ASSERT_TRUE(writer.Write(bytes.data(), &length));
                ASSERT_EQ(length, 16383u);
            }
            if (c.goes == ClientGoes::ClosedAliveBefore) {
                EXPECT_EQ(peer.Ask("closealive"), "ok");
            }
            DWORD started = GetTickCount();
            auto run = [&] {
                switch (c.operation) {
                case Operation::ReaderWait2500:
                    return reader.WaitForData(2500, nullptr);
                case Operation::ReaderWaitInfinite:
                    return reader.WaitForData(INFINITE, nullptr);
                case Operation::WriterDrainInfinite:
                    return writer.Drain(INFINITE);
                case Operation::WriterSyncInfinite:
                    return writer.SendCommand(CmdSync, INFINITE);
                }
                return true;
            };
            auto operation = std::async(std::launch::async, run);
            if (c.goes == ClientGoes::ClosesAlive || c.goes == ClientGoes::IsKilled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.goesAfterMs));
                if (c.goes == ClientGoes::IsKilled)
                    peer.Kill();
                else
                    EXPECT_EQ(peer.Ask("closealive"), "ok");
            }
            ASSERT_EQ(operation.wait_for(10s), std::future_status::ready) << "the wait did not end";
            DWORD elapsed = GetTickCount() - started;
            EXPECT_EQ(operation.get(), c.result);
            EXPECT_GE(elapsed, c.atLeastMs);
            EXPECT_LE(elapsed, c.atMostMs);
            EXPECT_EQ(reader.Block()->readerWaiting, 0);
            EXPECT_EQ(writer.Block()->writerWaiting, 0);
            // A writer that has found its client gone does not sleep for it again.
            if (c.goes != ClientGoes::Never &&
                (c.operation == Operation::WriterDrainInfinite || c.operation == Operation::WriterSyncInfinite)) {
                DWORD again = GetTickCount();
                EXPECT_FALSE(run());
                EXPECT_LT(GetTickCount() - again, 500u);
            }
        }));
    }
    for (auto &one : running) one.get();
}

}  // namespace

namespace {

// A client may create its CommandEvent manual-reset and die with it set: the
// reader is then woken at once, every time, and must still notice the death.
TEST(ChannelLiveness, ACommandEventLeftSetByADeadClientDoesNotHoldTheReader) {
    std::string name = UniqueRegionName("stuck");
    ChannelPeer peer;
    ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
    std::string stuckName = name + ".stuck-command";
    HANDLE stuck = CreateEventA(nullptr, TRUE, TRUE, stuckName.c_str());
    ASSERT_NE(stuck, nullptr);
    {
        // Point block 1's CommandEvent at it before the reader attaches.
        ChannelWriter other(name.c_str(), 1);
        ASSERT_NE(other.Block(), nullptr);
        snprintf(other.Block()->commandEventName, ChannelEventNameSize, "%s", stuckName.c_str());
    }
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    ASSERT_NE(reader.CommandEvent(), nullptr);
    peer.Kill();
    auto waiting = std::async(std::launch::async, [&] { return reader.WaitForData(INFINITE, nullptr); });
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the reader kept answering a dead client";
    EXPECT_FALSE(waiting.get());
    CloseHandle(stuck);
}

}  // namespace

}  // namespace Nerix::Test
