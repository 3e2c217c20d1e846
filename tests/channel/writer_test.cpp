// The writing end, as the server uses it on block 0, against a client in
// another process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "peer_pattern.h"
#include "channel_peer.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

// Byte offsets into the shared region, as the peer's fill and hex steps take them. The writer is
// never given these numbers, so they must follow the layout of block 0, or the checks would look
// at the wrong bytes.
constexpr int Block0Ring = 1080;
constexpr int Block0MessageArea = 12;

// Each test gets a region name and a peer process of its own. Cases looped over inside one test
// share both, so whatever one case leaves in the block must be set back before the next.
class ChannelWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        name = UniqueRegionName("writer");
        ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
    }

    // Only the first two characters of an answer count, so a step that also returns a value, such
    // as "ok 10", passes. A failed ASSERT leaves this helper only; the calling test goes on.
    void Steps(const std::vector<std::string> &steps) {
        for (const std::string &step : steps) ASSERT_EQ(peer.Ask(step).substr(0, 2), "ok") << step;
    }

    // Compares the whole answer, value included, and goes on after a mismatch, so one failure
    // shows the full state of the block.
    void Expect(const std::vector<std::pair<std::string, std::string>> &checks) {
        for (const auto &[step, answer] : checks) EXPECT_EQ(peer.Ask(step), answer) << step;
    }

    std::string name;
    ChannelPeer peer;
};

// Byte i depends on nothing but the seed and i. The peer can therefore check a long stream with no
// copy of it, as long as both sides are given the same seed, 11 in the 40000-byte test.
std::vector<unsigned char> PatternBytes(uint32_t seed, size_t count) {
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = PeerPatternByte(seed, static_cast<uint32_t>(i));
    return bytes;
}

TEST_F(ChannelWriterTest, WriteTakesWhatFitsLeavingOneByteFree) {
    // The room is (readPos - writePos - 1 + ringSize) % ringSize, and Write takes the smaller of
    // that and the offer. With readPos 100 and writePos 98 in a ring of 16384 it is 1; with
    // positions 10 and 200 in a ring of 300 it is 109, so 50 bytes go in whole. Equal positions
    // mean empty, which is why a full ring must keep one byte free.
    struct Case {
        const char *what;
        int32_t ringSize, readPos, writePos;
        DWORD offered;
        DWORD taken;
        int32_t writePosAfter;
    };
    const Case cases[] = {
        {"empty ring of 16384, 20000 offered", 16384, 0, 0, 20000, 16383, 16383},
        {"full ring", 16384, 0, 16383, 5, 0, 16383},
        {"full ring, wrapped", 16384, 100, 99, 5, 0, 99},
        {"nothing offered", 16384, 0, 0, 0, 0, 0},
        {"crossing the end", 16384, 16380, 16380, 10, 10, 6},
        {"ending exactly at the end", 16384, 16380, 16380, 4, 4, 0},
        {"empty ring, exactly ringSize offered", 16384, 0, 0, 16384, 16383, 16383},
        {"two bytes of room, five offered", 16384, 100, 98, 5, 1, 99},
        {"two bytes of room, two offered", 16384, 100, 98, 2, 1, 99},
        {"ring of 2", 2, 1, 1, 5, 1, 0},
        {"ring of 2, full", 2, 1, 0, 5, 0, 0},
        {"less than fits", 300, 10, 200, 50, 50, 250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fill zeroes 16384 bytes whatever the case's ringSize is, so bytes from the previous
        // case cannot pass for bytes written now.
        Steps({"set 0 ringSize " + std::to_string(c.ringSize), "set 0 readPos " + std::to_string(c.readPos),
               "set 0 writePos " + std::to_string(c.writePos), "fill " + std::to_string(Block0Ring) + " 0 16384",
               "reset 0 data"});
        ChannelWriter writer(name.c_str(), 0);
        ASSERT_NE(writer.Block(), nullptr);
        std::vector<unsigned char> bytes = PatternBytes(c.offered, c.offered);
        // length goes in as the number offered and comes back as the number taken. Write returns
        // false when nothing was taken, which covers an empty offer as well as a full ring.
        DWORD length = c.offered;
        EXPECT_EQ(writer.Write(bytes.data(), &length), c.taken != 0);
        EXPECT_EQ(length, c.taken);
        // No case here raises readerWaiting, so the data event has to stay unset even when bytes
        // went in.
        Expect({{"get 0 writePos", "ok " + std::to_string(c.writePosAfter)}, {"poll 0 data", "ok 0"}});
        // The bytes, seen from the client, from the old writePos on and wrapping.
        std::string ring = peer.Ask("hex " + std::to_string(Block0Ring) + " " + std::to_string(c.ringSize)).substr(3);
        for (DWORD k = 0; k < c.taken; ++k) {
            // From writePos 16380, byte 4 lands at index 0. The dump holds two hex digits for each
            // byte, hence the doubled index below.
            size_t index = (c.writePos + k) % c.ringSize;
            ASSERT_EQ(ring.substr(index * 2, 2), PeerHex(&bytes[k], 1)) << "ring index " << index;
        }
    }
}

TEST_F(ChannelWriterTest, WriteWakesOnlyAWaitingReader) {
    for (int waiting : {0, 1}) {
        SCOPED_TRACE(waiting);
        // The data event is reset because a signal left from an earlier round would look like one
        // set by this Write.
        Steps({"set 0 readPos 0", "set 0 writePos 0", "set 0 readerWaiting " + std::to_string(waiting), "reset 0 data"});
        ChannelWriter writer(name.c_str(), 0);
        DWORD length = 3;
        EXPECT_TRUE(writer.Write("abc", &length));
        // The flag is down afterwards in both rounds, but the event is set only when the flag was
        // up before. The writer takes the flag down itself, so one wait of the reader gets one
        // wake-up.
        Expect({{"get 0 readerWaiting", "ok 0"}, {"poll 0 data", waiting ? "ok 1" : "ok 0"}});
    }
}

TEST_F(ChannelWriterTest, WriteAllGoesOutInRingSizedPiecesEachFollowedByADrainAndASync) {
    ChannelWriter writer(name.c_str(), 0);
    ASSERT_NE(writer.Block(), nullptr);
    std::vector<unsigned char> bytes = PatternBytes(11, 40000);
    // Sent without waiting for the answer: the pump answers only when it has read everything, and
    // WriteAll cannot finish until the pump reads. Ask would block here forever.
    peer.Send("pump 0 40000 1 11");
    EXPECT_TRUE(writer.WriteAll(bytes.data(), 40000, INFINITE));
    // A ring of 16384 holds 16383 bytes, so 40000 goes out as 16383 + 16383 + 7234. Command 1 is
    // the sync after a piece that filled the ring; none follows the last piece.
    EXPECT_EQ(peer.ReadLine(), "ok data:16383 cmd:1 data:16383 cmd:1 data:7234 mismatches:0");
}

TEST_F(ChannelWriterTest, WriteAllOfNothingSignalsNothing) {
    // Command 99 and the raised flag are markers: a sync would overwrite the one and a wake-up
    // would clear the other.
    Steps({"set 0 readerWaiting 1", "set 0 command 99"});
    ChannelWriter writer(name.c_str(), 0);
    EXPECT_TRUE(writer.WriteAll(nullptr, 0, INFINITE));
    Expect({{"poll 0 data", "ok 0"}, {"poll 0 command", "ok 0"}, {"get 0 command", "ok 99"}, {"get 0 readerWaiting", "ok 1"}});
}

TEST_F(ChannelWriterTest, WriteAllWithNoTimeGivesUpOnceTheRingIsFull) {
    ChannelWriter writer(name.c_str(), 0);
    std::vector<unsigned char> bytes = PatternBytes(3, 20000);
    // The first piece fills the ring with 16383 bytes, and the drain that has to follow gets no
    // time. The other 3617 bytes are not sent, and the bytes already in the ring stay there.
    EXPECT_FALSE(writer.WriteAll(bytes.data(), 20000, 0));
    Expect({{"get 0 writePos", "ok 16383"}, {"poll 0 command", "ok 0"}});
}

TEST_F(ChannelWriterTest, Drain) {
    struct Case {
        const char *what;
        std::vector<std::string> before;
        std::string peerStep;  // sent before Drain, answered after it; empty for none
        DWORD timeout;
        bool result;
        std::vector<std::pair<std::string, std::string>> after;
    };
    // With no time, Drain only looks at the ring: an empty one is success without a CmdSync, a
    // full one is failure after waking a waiting reader. With time, an empty ring is not enough,
    // and the result is the client's reply to CmdSync. The last case keeps command 99 because
    // CmdSync must not go out while bytes are unread, and writerWaiting has to be down again after
    // the timeout.
    const Case cases[] = {
        {"no time, full ring, reader waiting: woken, false, no command",
         {"set 0 writePos 16383", "set 0 readerWaiting 1"},
         "",
         0,
         false,
         {{"get 0 readerWaiting", "ok 0"}, {"poll 0 data", "ok 1"}, {"poll 0 command", "ok 0"}, {"get 0 command", "ok 99"}}},
        {"no time, empty ring: true, no command",
         {"set 0 readerWaiting 1"},
         "",
         0,
         true,
         {{"get 0 readerWaiting", "ok 1"}, {"poll 0 data", "ok 0"}, {"poll 0 command", "ok 0"}, {"get 0 command", "ok 99"}}},
        {"INFINITE, empty ring: only the CmdSync exchange", {}, "answer 0 1 10000 0", INFINITE, true, {}},
        {"INFINITE, empty ring, CmdSync answered ReplyBadCommand", {}, "answer 0 2 10000 0", INFINITE, false, {}},
        {"1000 ms, empty ring, nobody answers", {}, "", 1000, false, {{"get 0 command", "ok 1"}, {"get 0 reply", "ok 0"}}},
        {"1000 ms, ring not emptied", {"set 0 writePos 5"}, "", 1000, false,
         {{"get 0 writerWaiting", "ok 0"}, {"get 0 command", "ok 99"}, {"poll 0 command", "ok 0"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The common state comes first, so that a case's own steps can override it.
        Steps({"set 0 readPos 0", "set 0 writePos 0", "set 0 readerWaiting 0", "set 0 command 99", "reset 0 data",
               "reset 0 command"});
        Steps(c.before);
        ChannelWriter writer(name.c_str(), 0);
        // Drain returns only after the client has replied, so the peer must be listening already
        // and its answer is read afterwards.
        if (!c.peerStep.empty()) peer.Send(c.peerStep);
        EXPECT_EQ(writer.Drain(c.timeout), c.result);
        if (!c.peerStep.empty()) {
            EXPECT_EQ(peer.ReadLine(), "ok 1") << "the command the client saw";
        }
        Expect(c.after);
    }
}

// A reader that saw writerWaiting raised may set SpaceEvent only after the
// writer has found the ring empty without it and started its next wait.
TEST_F(ChannelWriterTest, ASpaceEventWithBytesStillUnreadDoesNotEndTheDrain) {
    for (DWORD timeout : {INFINITE, 4000u}) {
        SCOPED_TRACE(timeout);
        // The previous round left both positions at 10, so they are set back for the ten bytes to
        // start at index 0.
        Steps({"set 0 readPos 0", "set 0 writePos 0"});
        ChannelWriter writer(name.c_str(), 0);
        DWORD length = 10;
        ASSERT_TRUE(writer.Write("0123456789", &length));
        // At about 100 ms the space event comes with ten bytes still unread. At about 500 ms
        // readPos reaches writePos and the event comes again; only then may the CmdSync follow,
        // which the last step answers.
        for (const char *step : {"sleep 100", "signal 0 space", "sleep 400", "set 0 readPos 10", "signal 0 space",
                                 "answer 0 1 5000 0"})
            peer.Send(step);
        DWORD started = GetTickCount();
        EXPECT_TRUE(writer.Drain(timeout));
        // Ending on the first signal would take about 100 ms. The limit lies a little under 500
        // because the peer may begin its sleep before the clock is read.
        EXPECT_GE(GetTickCount() - started, 450u);
        // One answer for each step, in the order sent. "ok 10" is the new readPos, and the final
        // "ok 1" is the command the client saw.
        for (const char *answer : {"ok", "ok", "ok", "ok 10", "ok", "ok 1"}) EXPECT_EQ(peer.ReadLine(), answer);
    }
}

TEST_F(ChannelWriterTest, SendCommand) {
    struct Case {
        const char *what;
        std::string peerStep;
        DWORD timeout;
        bool result;
        DWORD atLeastMs;
    };
    const Case cases[] = {
        {"1000 ms, silent reader: one wait, signal withdrawn", "", 1000, false, 950},
        {"INFINITE, ReplyBadCommand", "answer 0 2 10000 0", INFINITE, false, 0},
        {"INFINITE, ReplyDone after more than one slice", "answer 0 1 10000 1600", INFINITE, true, 1550},
        {"3000 ms, ReplyDone", "answer 0 1 10000 0", 3000, true, 0},
        {"no time, silent reader", "", 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An event left set by the case before would end a wait at once or be taken for a new
        // command.
        Steps({"reset 0 command", "reset 0 reply"});
        ChannelWriter writer(name.c_str(), 0);
        if (!c.peerStep.empty()) peer.Send(c.peerStep);
        DWORD started = GetTickCount();
        EXPECT_EQ(writer.SendCommand(5, c.timeout), c.result);
        // The lower limits are 50 ms short of the real waits, to allow for the coarse tick count.
        EXPECT_GE(GetTickCount() - started, c.atLeastMs);
        if (!c.peerStep.empty()) {
            EXPECT_EQ(peer.ReadLine(), "ok 5");
        }
        // The command stays in the mailbox and its signal has been withdrawn.
        Expect({{"get 0 command", "ok 5"}, {"poll 0 command", "ok 0"}});
        // The last silent case comes after one answered with 1, so a zero shows that an old reply
        // cannot be taken for the answer to a new command.
        if (c.peerStep.empty()) Expect({{"get 0 reply", "ok 0"}});
    }
}

// A ReplyEvent with no reply in the block (set late for an earlier command
// whose writer had stopped waiting) ends the writer's wait while the reader
// is handling the new command. Signalling the command again then would make
// the reader answer it twice, the second answer landing on the next command;
// giving up would report a failure for a command that is about to succeed.
TEST_F(ChannelWriterTest, AReplyEventWithNoReplyNeitherSignalsTheCommandAgainNorEndsTheWait) {
    for (DWORD timeout : {INFINITE, 5000u}) {
        SCOPED_TRACE(timeout);
        Steps({"reset 0 command", "reset 0 reply", "set 0 reply 0"});
        ChannelWriter writer(name.c_str(), 0);
        // The reader takes the command, the late signal comes, and the reader
        // watches for a second signal before it answers.
        for (const char *step : {"waitevent 0 command 10000", "signal 0 reply", "waitevent 0 command 400",
                                 "set 0 reply 1", "signal 0 reply"})
            peer.Send(step);
        EXPECT_TRUE(writer.SendCommand(CmdSync, timeout));
        // The five answers come in the order of the steps. waitevent answers 1 if the event came
        // and 0 if its time ran out, so the third answer must be 0.
        EXPECT_EQ(peer.ReadLine(), "ok 1") << "the command was signalled";
        EXPECT_EQ(peer.ReadLine(), "ok");
        EXPECT_EQ(peer.ReadLine(), "ok 0") << "the command was signalled a second time";
        EXPECT_EQ(peer.ReadLine(), "ok 1");
        EXPECT_EQ(peer.ReadLine(), "ok");
    }
}

TEST_F(ChannelWriterTest, NotifyCopiesUpTo256BytesIntoTheMessageArea) {
    const std::string area = std::to_string(Block0MessageArea);
    const std::string before(512, 'a');  // 256 bytes of 0xaa, as hex
    for (DWORD length : {0u, 1u, 256u, 257u}) {
        SCOPED_TRACE(length);
        Steps({"fill " + area + " 170 256", "set 0 command 99", "reset 0 command"});
        ChannelWriter writer(name.c_str(), 0);
        std::vector<unsigned char> payload = PatternBytes(length, length);
        bool sent = length <= 256;
        // A refused Notify signals no command, so a peer told to answer would wait for nothing and
        // its late line would upset the next case.
        if (sent) peer.Send("answer 0 1 10000 0");
        EXPECT_EQ(writer.Notify(payload.data(), length, INFINITE), sent);
        if (sent) {
            EXPECT_EQ(peer.ReadLine(), "ok 3");
        }
        // Bytes after the payload must be untouched. With length 1, two digits of payload are
        // followed by 510 digits of the old filling; with 257 the whole area keeps it.
        std::string expected = sent ? PeerHex(payload.data(), length) + before.substr(length * 2) : before;
        Expect({{"hex " + area + " 256", "ok " + expected}, {"get 0 command", sent ? "ok 3" : "ok 99"},
                {"poll 0 command", "ok 0"}});
    }
}

TEST_F(ChannelWriterTest, ARingThatTurnsInvalidEndsWritingAndDraining) {
    struct Case {
        const char *what;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"readPos beyond the ring", {"set 0 readPos 16384"}},
        {"readPos negative", {"set 0 readPos -1"}},
        {"ringSize shrunk below writePos", {"set 0 ringSize 50"}},
        {"ringSize beyond the ring", {"set 0 ringSize 16385"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left an invalid ring, and this case needs a valid one to fill first.
        Steps({"set 0 ringSize 16384", "set 0 readPos 0", "set 0 writePos 0"});
        ChannelWriter writer(name.c_str(), 0);
        ASSERT_NE(writer.Block(), nullptr);
        std::vector<unsigned char> bytes(20000, 'w');
        DWORD length = 20000;
        ASSERT_TRUE(writer.Write(bytes.data(), &length));
        // A Drain blocked on the full ring ends at the next slice.
        peer.Send("sleep 200");
        // The steps are queued, not awaited, so that the ring turns invalid about 200 ms later,
        // while Drain is already blocked.
        for (const std::string &step : c.steps) peer.Send(step);
        DWORD started = GetTickCount();
        EXPECT_FALSE(writer.Drain(INFINITE));
        // The wait is INFINITE and no event is signalled, so Drain ends in time only if it checks
        // the positions again at intervals.
        EXPECT_LT(GetTickCount() - started, 3000u);
        // One answer more than there are steps, for the sleep sent first.
        for (size_t i = 0; i <= c.steps.size(); ++i) EXPECT_EQ(peer.ReadLine().substr(0, 2), "ok");
        length = 10;
        EXPECT_FALSE(writer.Write(bytes.data(), &length));
        // A failed Write reports zero bytes taken, so a caller that adds up lengths is not misled.
        EXPECT_EQ(length, 0u);
        EXPECT_FALSE(writer.WriteAll(bytes.data(), 10, INFINITE));
        EXPECT_FALSE(writer.Drain(0));
        // The failed calls have not moved writePos from where the one good Write left it.
        Expect({{"get 0 writePos", "ok 16383"}});
    }
}

}  // namespace

}  // namespace Nerix::Test
