// The reading end, as the server uses it on block 1, against a client in
// another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer_pattern.h"
#include "channel_peer.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

using namespace std::chrono_literals;

// Drives a ChannelReader on block 1 while the peer process plays the writing client. The fixture
// starts one peer per test; the tests set ring fields and events through it, then call Peek,
// Consume or WaitForData and ask the peer what the shared block holds afterwards. Waits that must
// be disturbed while they sleep run on a second thread through std::async, and the test thread
// then acts as the client. Such a wait has to be ended, by data, an abort, a broken ring or a stop
// event, before the test returns, because the future joins its thread.
constexpr int Block1 = 17464;

// Gives each test its own region and peer, so fields changed by one test are not seen by another.
// Within a test the region persists, and loops over cases must reset it themselves.
class ChannelReaderTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests can rely on a peer
    // that is ready.
    void SetUp() override {
        name = UniqueRegionName("reader");
        ASSERT_TRUE(peer.Start(name, peerOptions)) << peer.FirstLine();
    }

    // Sends the steps in order and stops at the first one refused. The assertion leaves only this
    // helper: the test is marked failed but its body goes on.
    void Steps(const std::vector<std::string> &steps) {
        for (const std::string &step : steps) ASSERT_EQ(peer.Ask(step).substr(0, 2), "ok") << step;
    }

    std::string name;
    std::vector<std::string> peerOptions;
    ChannelPeer peer;
};

// With readPos 16380 and writePos 10 in a ring of 16384, 14 bytes are unread: 4 up to the end of
// the ring and 10 from its start. Peek gives one contiguous run at a time, so they take two rounds
// of Peek and Consume.
TEST_F(ChannelReaderTest, WrappedBytesComeOutAsTwoSegmentsAndOnlyTheEmptyingConsumeWakesTheWriter) {
    Steps({"set 1 readPos 16380", "set 1 writePos 10", "set 1 writerWaiting 1",
           "fill " + std::to_string(Block1 + 1080 + 16380) + " 65 4", "fill " + std::to_string(Block1 + 1080) + " 66 10"});
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);

    const unsigned char *segment = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(reader.Peek(&segment, &length));
    EXPECT_EQ(segment, reader.Block()->ring + 16380);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(segment), length), "AAAA");
    // NextRead is the position that Consume will store: 16380 + 4 reaches 16384 and wraps to 0.
    EXPECT_EQ(reader.NextRead(), 0);
    // Peek again without Consume: the same start.
    ASSERT_TRUE(reader.Peek(&segment, &length));
    EXPECT_EQ(segment, reader.Block()->ring + 16380);

    // Publishes readPos 0. As writePos is 10, bytes remain, so the waiting writer's flag stays up
    // and SpaceEvent stays unset.
    reader.Consume();
    EXPECT_EQ(peer.Ask("get 1 readPos"), "ok 0");
    EXPECT_EQ(peer.Ask("get 1 writerWaiting"), "ok 1");
    EXPECT_EQ(peer.Ask("poll 1 space"), "ok 0");

    ASSERT_TRUE(reader.Peek(&segment, &length));
    EXPECT_EQ(segment, reader.Block()->ring);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(segment), length), "BBBBBBBBBB");
    EXPECT_EQ(reader.NextRead(), 10);
    // Now readPos equals writePos at 10 and the ring is empty, which is when the flag is lowered
    // and SpaceEvent set.
    reader.Consume();
    EXPECT_EQ(peer.Ask("get 1 readPos"), "ok 10");
    EXPECT_EQ(peer.Ask("get 1 writerWaiting"), "ok 0");
    EXPECT_EQ(peer.Ask("poll 1 space"), "ok 1");

    // Odd marker values show that a failing Peek leaves both outputs as they were; callers must
    // not read them after false.
    const unsigned char *untouched = reinterpret_cast<const unsigned char *>(1);
    int32_t untouchedLength = -7;
    EXPECT_FALSE(reader.Peek(&untouched, &untouchedLength));
    EXPECT_EQ(untouched, reinterpret_cast<const unsigned char *>(1));
    EXPECT_EQ(untouchedLength, -7);
}

TEST_F(ChannelReaderTest, WhatWaitForDataDoesOnEntry) {
    struct Case {
        const char *what;
        std::vector<std::string> before;
        DWORD timeout;
        bool result;
        // Asked of the peer after the wait, so these are the values the client itself would see.
        std::vector<std::pair<std::string, std::string>> after;  // step, its answer
    };
    // Bytes present win over everything else: the wait returns before it touches any flag. On an
    // empty ring a waiting writer is answered first, even when the timeout is 0. DataEvent is
    // reset only if the call is really going to sleep, so a poll leaves it set.
    const Case cases[] = {
        {"bytes present, a writer waits: true at once, its flag untouched",
         {"set 1 writePos 5", "set 1 writerWaiting 1"},
         INFINITE,
         true,
         {{"get 1 writerWaiting", "ok 1"}, {"poll 1 space", "ok 0"}, {"get 1 readerWaiting", "ok 0"}}},
        {"empty, a writer waits, poll: the writer is answered, DataEvent left alone",
         {"set 1 writerWaiting 1", "signal 1 data"},
         0,
         false,
         {{"get 1 writerWaiting", "ok 0"}, {"poll 1 space", "ok 1"}, {"poll 1 data", "ok 1"}}},
        {"empty, any non-zero writerWaiting counts as raised",
         {"set 1 writerWaiting 200"},
         0,
         false,
         {{"get 1 writerWaiting", "ok 0"}, {"poll 1 space", "ok 1"}}},
        {"empty, nobody waits, poll: nothing signalled",
         {},
         0,
         false,
         {{"poll 1 space", "ok 0"}, {"get 1 readerWaiting", "ok 0"}}},
        {"empty, short wait: a stale DataEvent is reset first",
         {"signal 1 data"},
         50,
         false,
         {{"poll 1 data", "ok 0"}, {"get 1 readerWaiting", "ok 0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one region, so the positions, the flag and both events left by the
        // previous case are cleared first.
        Steps({"set 1 readPos 0", "set 1 writePos 0", "set 1 writerWaiting 0", "reset 1 data", "reset 1 space"});
        Steps(c.before);
        ChannelReader reader(name.c_str(), 1);
        ASSERT_NE(reader.Block(), nullptr);
        EXPECT_EQ(reader.WaitForData(c.timeout, nullptr), c.result);
        for (const auto &[step, answer] : c.after) EXPECT_EQ(peer.Ask(step), answer) << step;
    }
}

// The server's loop: wait, then take every segment, against a client writer
// that fills the ring as fast as it can and waits for room when it is full.
TEST_F(ChannelReaderTest, StreamsEveryByteInOrderThroughRingsOfAnySize) {
    // A ring of 2 carries one byte at a time, so its 3000 bytes force the two sides to take turns
    // throughout; the larger rings exercise long runs and wrapping.
    struct Case {
        int32_t ringSize;
        long long bytes;
    };
    for (Case c : {Case{16384, 1000000}, Case{2, 3000}, Case{7, 20000}, Case{4096, 300000}}) {
        SCOPED_TRACE(c.ringSize);
        // The positions go back to 0 along with the size, since those left by a larger ring could
        // lie outside a smaller one and the reader would refuse the block.
        Steps({"set 1 ringSize " + std::to_string(c.ringSize), "set 1 readPos 0", "set 1 writePos 0"});
        ChannelReader reader(name.c_str(), 1);
        ASSERT_NE(reader.Block(), nullptr);
        uint32_t seed = static_cast<uint32_t>(c.ringSize);
        // Sent without waiting for an answer: the peer replies only when all bytes are written,
        // and it can't finish until this thread empties the ring.
        peer.Send("send 1 " + std::to_string(c.bytes) + " " + std::to_string(seed));
        long long received = 0, mismatches = 0;
        // Looked at only between waits; it bounds a stream that keeps moving too slowly, not a
        // single wait that never returns.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (received < c.bytes && std::chrono::steady_clock::now() < deadline) {
            if (!reader.WaitForData(INFINITE, nullptr)) break;
            const unsigned char *segment;
            int32_t length;
            // Repeats until Peek fails, because after a wrap the rest of the data is a second
            // segment.
            while (reader.Peek(&segment, &length)) {
                ASSERT_GT(length, 0);
                // One byte of the ring stays free, since equal positions mean empty: a ring of 7
                // holds at most 6.
                ASSERT_LE(length, c.ringSize - 1);
                // The expected byte depends on its place in the whole stream, so a lost, repeated
                // or swapped byte shows as a mismatch and not just a wrong value.
                for (int32_t k = 0; k < length; ++k)
                    if (segment[k] != PeerPatternByte(seed, static_cast<uint32_t>(received + k))) ++mismatches;
                received += length;
                reader.Consume();
            }
        }
        EXPECT_EQ(received, c.bytes);
        EXPECT_EQ(mismatches, 0);
        // Takes the late answer to the send command; left unread, it would be mistaken for the
        // answer to the next case's first step.
        EXPECT_EQ(peer.ReadLine(), "ok");
    }
}

struct HandlerCall {
    int slot;
    void *area;
    int32_t type;
};

// Handlers run on the thread inside WaitForData while the test thread clears and reads the list,
// so both hold this mutex.
std::mutex handlerMutex;
std::vector<HandlerCall> handlerCalls;

// A handler receives just the area and its context, so the slot is fixed at compile time to tell
// which registration was called. The context is an int that counts the calls.
template <int Slot>
void RecordMessage(void *area, void *context) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    int32_t type;
    // The message type is the first four bytes of the area.
    memcpy(&type, area, sizeof type);
    handlerCalls.push_back({Slot, area, type});
    *static_cast<int *>(context) += 1;
}

// A single INFINITE wait stays open through all the cases: answering a command must neither end it
// nor keep it from answering the next.
TEST_F(ChannelReaderTest, AnswersCommandsWhileItWaitsAndTheExtraHandleEndsTheWait) {
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    int contexts[3] = {0, 0, 0};
    EXPECT_TRUE(reader.SetHandler(0, RecordMessage<0>, &contexts[0]));
    EXPECT_TRUE(reader.SetHandler(1, RecordMessage<1>, &contexts[1]));
    EXPECT_TRUE(reader.SetHandler(2, RecordMessage<2>, &contexts[2]));
    // Slots run from 0 to 2; a number on either side is refused.
    EXPECT_FALSE(reader.SetHandler(3, RecordMessage<0>, nullptr));
    EXPECT_FALSE(reader.SetHandler(-1, RecordMessage<0>, nullptr));
    std::unique_lock<std::mutex> calls(handlerMutex);
    handlerCalls.clear();
    calls.unlock();

    std::string stopName = name + ".stop";
    // Manual-reset and initially unset, so once set it stays set and the wait can't miss it.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
    ASSERT_NE(stop, nullptr);
    auto waiting = std::async(std::launch::async, [&] { return reader.WaitForData(INFINITE, stop); });

    // The message area starts 12 bytes into the block, so this pokes the type of the next message.
    const std::string messageType = "poke32 " + std::to_string(Block1 + 12) + " ";
    struct Case {
        const char *what;
        std::string typeStep;  // empty: not a message
        int32_t code;
        std::string answer;
        // The slot equals the message type, which is why it is also compared with the recorded
        // type.
        int slot;  // handler expected to run, -1 for none
    };
    // Reply 1 means handled and 2 means an unknown command code, as for 7 and 0. A message whose
    // type has no slot, 5 or -1, still gets reply 1, but no handler runs. Types 0, 2 and 1 each
    // reach the slot of the same number.
    const Case cases[] = {
        {"CmdSync", "", CmdSync, "ok 1 signalled", -1},
        {"command code 7", "", 7, "ok 2 signalled", -1},
        {"command code 0", "", 0, "ok 2 signalled", -1},
        {"message type 5", messageType + "5", CmdMessage, "ok 1 signalled", -1},
        {"message type -1", messageType + "-1", CmdMessage, "ok 1 signalled", -1},
        {"message type 0", messageType + "0", CmdMessage, "ok 1 signalled", 0},
        {"message type 2", messageType + "2", CmdMessage, "ok 1 signalled", 2},
        {"message type 1", messageType + "1", CmdMessage, "ok 1 signalled", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.typeStep.empty()) Steps({c.typeStep});
        // The handler runs on the waiting thread; the peer's answer that
        // orders it before the checks passes through another process.
        calls.lock();
        handlerCalls.clear();
        calls.unlock();
        // Returns once the reply has come, so by then the handler for this command has run.
        EXPECT_EQ(peer.Ask("command 1 " + std::to_string(c.code) + " 5000"), c.answer);
        std::lock_guard<std::mutex> lock(handlerMutex);
        if (c.slot < 0) {
            EXPECT_TRUE(handlerCalls.empty());
        } else {
            ASSERT_EQ(handlerCalls.size(), 1u);
            EXPECT_EQ(handlerCalls[0].slot, c.slot);
            // The handler works on the shared area itself, not on a copy.
            EXPECT_EQ(handlerCalls[0].area, reader.Block()->messageArea);
            EXPECT_EQ(handlerCalls[0].type, c.slot);
        }
        EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the wait must go on";
    }
    calls.lock();
    // One call each over the whole run: every handler got its own context, and no command was
    // delivered twice.
    EXPECT_EQ(contexts[0], 1);
    EXPECT_EQ(contexts[1], 1);
    EXPECT_EQ(contexts[2], 1);
    calls.unlock();

    // The extra handle ends the wait with false, the same result as for no data; the caller tells
    // the two apart by looking at its own event.
    SetEvent(stop);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(peer.Ask("get 1 readerWaiting"), "ok 0");
    // Closed only after the wait has returned, because the other thread was sleeping on this
    // handle.
    CloseHandle(stop);
}

TEST_F(ChannelReaderTest, AbortIsAnsweredAndEndsTheWaitWithoutData) {
    Steps({"set 1 readPos 40", "set 1 writePos 40"});
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    // Each field starts at a value the test would reject, so one that was never filled in can't
    // pass.
    struct Seen {
        bool data = true;
        bool aborted = false;
        int32_t reply = -1;
        bool replyEventSet = false;
        int readerWaiting = -1;
    };
    auto waiting = std::async(std::launch::async, [&] {
        Seen seen;
        seen.data = reader.WaitForData(INFINITE, nullptr);
        seen.aborted = reader.AbortReceived();
        seen.reply = reader.Block()->reply;
        // A timeout of 0 polls the event. It is still set because the peer's fire step does not
        // wait for the reply.
        seen.replyEventSet = WaitForSingleObject(reader.ReplyEvent(), 0) == WAIT_OBJECT_0;
        seen.readerWaiting = reader.Block()->readerWaiting;
        return seen;
    });
    // Command code 2 is the abort. The wait returns false and AbortReceived tells this false from
    // the others.
    EXPECT_EQ(peer.Ask("fire 1 2"), "ok");
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    Seen seen = waiting.get();
    EXPECT_FALSE(seen.data);
    EXPECT_TRUE(seen.aborted);
    EXPECT_EQ(seen.reply, ReplyDone);
    EXPECT_TRUE(seen.replyEventSet);
    EXPECT_EQ(seen.readerWaiting, 0);
    // The abort moves neither position; the ring is still empty at 40.
    EXPECT_EQ(peer.Ask("get 1 readPos"), "ok 40");
    EXPECT_EQ(peer.Ask("get 1 writePos"), "ok 40");
}

TEST_F(ChannelReaderTest, AWriterThatStartsWaitingDuringTheWaitIsAnsweredAfterTheSlice) {
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    std::string stopName = name + ".stop";
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
    auto waiting = std::async(std::launch::async, [&] { return reader.WaitForData(INFINITE, stop); });
    // Lets the reader raise its flag and fall asleep, so that the change below arrives in the
    // middle of a slice.
    std::this_thread::sleep_for(100ms);
    // Only the flag changes and no event is set, so nothing wakes the reader. It finds the flag
    // when its 1000 ms slice runs out, well within the 3000 ms allowed below.
    Steps({"set 1 writerWaiting 1"});
    EXPECT_EQ(peer.Ask("waitevent 1 space 3000"), "ok 1");
    EXPECT_EQ(peer.Ask("get 1 writerWaiting"), "ok 0");
    SetEvent(stop);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    CloseHandle(stop);
}

// A writer that saw readerWaiting raised may set DataEvent only after the
// reader has found the bytes without it and come back to wait again.
TEST_F(ChannelReaderTest, ADataEventWithNoBytesDoesNotEndTheWait) {
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    // Both kinds of wait are tried, since a limited one must also go back to sleep for the time it
    // has left.
    for (DWORD timeout : {INFINITE, 5000u}) {
        SCOPED_TRACE(timeout);
        // The previous round ended with writePos 31 and nothing consumed, so the ring is emptied
        // again.
        Steps({"set 1 readPos 30", "set 1 writePos 30"});
        auto waiting = std::async(std::launch::async, [&] { return reader.WaitForData(timeout, nullptr); });
        std::this_thread::sleep_for(100ms);
        // The event is set while both positions are 30; the reader must look at the positions and
        // not trust the event.
        Steps({"signal 1 data"});
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the wait must go on";
        // The position moves before the signal, as a writer must do it; 31 - 30 leaves one byte
        // and the wait ends with true.
        Steps({"set 1 writePos 31", "signal 1 data"});
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
    }
}

// A writer stores its bytes, finds readerWaiting still down (the reader is
// about to raise it) and so sets no DataEvent, then sends CmdSync. The wait
// wakes on the command alone: answering it now would tell the client that
// bytes had been run which the server has not even seen.
TEST_F(ChannelReaderTest, ACommandThatComesAfterUnreadBytesIsAnsweredOnlyOnceTheyAreTaken) {
    Steps({"set 1 readPos 0", "set 1 writePos 0"});
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    std::string stopName = name + ".stop";
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
    ASSERT_NE(stop, nullptr);
    auto waiting = std::async(std::launch::async, [&] { return reader.WaitForData(INFINITE, stop); });
    // Long enough for the wait to have stopped looking and gone to sleep.
    std::this_thread::sleep_for(300ms);
    // Five bytes are stored and published, then CmdSync is sent, and DataEvent is deliberately
    // never set. The order matters: the reader must find the bytes when the command wakes it.
    Steps({"fill " + std::to_string(Block1 + 1080) + " 65 5", "set 1 writePos 5", "fire 1 1"});
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // The command woke the wait, but the result is true because bytes were found.
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(peer.Ask("get 1 reply"), "ok 0") << "answered before the bytes were taken";

    const unsigned char *segment = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(reader.Peek(&segment, &length));
    EXPECT_EQ(length, 5);
    reader.Consume();
    // With the five bytes consumed the ring is empty, so this second wait answers the command that
    // was left pending and then goes on until the stop event.
    auto next = std::async(std::launch::async, [&] { return reader.WaitForData(INFINITE, stop); });
    EXPECT_EQ(peer.Ask("waitevent 1 reply 5000"), "ok 1");
    EXPECT_EQ(peer.Ask("get 1 reply"), "ok 1");
    SetEvent(stop);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(next.get());
    CloseHandle(stop);
}

// The ring is sound when the reader attaches and breaks while it sleeps, so the checks made on
// attaching are not enough: the wait must repeat them each time it wakes.
TEST_F(ChannelReaderTest, ARingThatTurnsInvalidDuringTheWaitEndsItWithNoData) {
    struct Case {
        const char *what;
        std::vector<std::string> steps;
    };
    // The signalled cases wake the reader at once; the other two are found when the slice of 1000
    // ms ends. With ringSize 1 the positions, unchanged at 500, are suddenly out of range too.
    const Case cases[] = {
        {"writePos beyond the ring, with a wake-up", {"set 1 writePos 20000", "signal 1 data"}},
        {"readPos negative, noticed after the slice", {"set 1 readPos -4"}},
        {"ringSize 0, noticed after the slice", {"set 1 ringSize 0"}},
        {"ringSize 1 below both positions", {"set 1 ringSize 1", "signal 1 data"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Repairs what the previous case broke; otherwise the new reader would not attach.
        Steps({"set 1 ringSize 16384", "set 1 readPos 500", "set 1 writePos 500"});
        ChannelReader reader(name.c_str(), 1);
        ASSERT_NE(reader.Block(), nullptr);
        auto waiting = std::async(std::launch::async, [&] { return reader.WaitForData(INFINITE, nullptr); });
        std::this_thread::sleep_for(100ms);
        Steps(c.steps);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
        const unsigned char *segment;
        int32_t length;
        // Peek checks the fields by itself, so a caller that ignores the failed wait still gets no
        // segment from the broken ring.
        EXPECT_FALSE(reader.Peek(&segment, &length));
    }
}

}  // namespace

}  // namespace Nerix::Test
