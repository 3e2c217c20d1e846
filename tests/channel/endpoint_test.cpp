// Attaching to a client's region: where the blocks lie, which regions are
// refused, and the trace of mapping opens and closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "channel_peer.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

// Checks how an endpoint attaches to a region that a second process, the peer, has prepared. Each
// test gives the region a fresh name; most start a peer on it and alter raw bytes through it, then
// construct a ChannelReader or ChannelWriter and look at its handles and block pointer.
// Alterations must come before the constructor, since that is where the block is accepted or
// refused. The last tests compare the trace text on standard error instead. The constant is the
// size of one block: 1080 bytes before the ring plus 16384 ring bytes, so block 1 starts at 17464.
constexpr int Block1 = 17464;

// Gives the region offset as decimal text for a peer command, so block 1's field at 470 becomes
// "17934".
std::string Offset(int blockOffset, int field) { return std::to_string(blockOffset + field); }

// Uses raw offsets on the peer's side and struct fields on this side, so a shifted field shows up
// even if both ends were built from the same header.
TEST(ChannelEndpoint, Block1LiesAfterBlock0AndItsFieldsWhereTheClientWritesThem) {
    std::string name = UniqueRegionName("layout");
    ChannelPeer peer;
    ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
    // Written at raw region offsets: writePos, readPos and ring bytes of block 1.
    ASSERT_EQ(peer.Ask("poke32 " + Offset(Block1, 0) + " 9"), "ok 9");
    ASSERT_EQ(peer.Ask("poke32 " + Offset(Block1, 4) + " 3"), "ok 3");
    // Byte value 90 is 'Z'. Six of them from ring index 3 occupy indices 3 to 8, which matches
    // readPos 3 and writePos 9.
    ASSERT_EQ(peer.Ask("fill " + Offset(Block1 + 1080, 3) + " 90 6"), "ok");

    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    unsigned char *view = static_cast<unsigned char *>(reader.View());
    EXPECT_EQ(reinterpret_cast<unsigned char *>(reader.Block()), view + 17464);
    // 17464 + 1080 = 18544. A field added before the ring, or changed padding, would move this and
    // break clients that use the fixed layout.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(reader.Block()->ring), view + 18544);
    EXPECT_EQ(reader.Block()->writePos, 9);
    EXPECT_EQ(reader.Block()->readPos, 3);

    const unsigned char *segment = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(reader.Peek(&segment, &length));
    // The segment points straight into the mapped view, so Peek hands out ring memory and not a
    // copy.
    EXPECT_EQ(segment, view + 18544 + 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(segment), length), "ZZZZZZ");
    EXPECT_NE(reader.SpaceEvent(), nullptr);
    EXPECT_NE(reader.DataEvent(), nullptr);
    EXPECT_NE(reader.CommandEvent(), nullptr);
    EXPECT_NE(reader.ReplyEvent(), nullptr);
    EXPECT_TRUE(reader.PeerAlive());
}

// One region to attach to. The options shape the region when the peer starts; the steps damage it
// once the peer is ready and before the endpoint is constructed.
struct AttachCase {
    const char *what;
    std::vector<std::string> peerOptions;
    std::vector<std::string> steps;
    int32_t index;
    // Whether a block pointer is expected. A refusal must also leave all four event handles null.
    bool attached;
};

TEST(ChannelEndpoint, AttachesOnlyToAWellFormedBlock) {
    // The event names are 200 bytes each and lie side by side from offset 270 of a block: the data
    // event's at 470, the reply event's at 870, the last one ending at 1070.
    const std::string dataName = Offset(Block1, 470);
    // Accepted blocks have ringSize from 2 to 16384, both positions from 0 to ringSize - 1, and a
    // NUL within each name. With ringSize 100, position 99 passes and 100 fails. Only the chosen
    // block is judged, so wrecking block 0 leaves block 1 usable. The region must hold both
    // blocks, 34928 bytes: eight pages give 32768, which is too little even for block 0.
    const AttachCase cases[] = {
        {"block 1 as prepared", {}, {}, 1, true},
        {"block 0 as prepared", {}, {}, 0, true},
        {"index 2", {}, {}, 2, false},
        {"index -1", {}, {}, -1, false},
        {"ringSize 2", {}, {"set 1 ringSize 2"}, 1, true},
        {"ringSize 1", {}, {"set 1 ringSize 1"}, 1, false},
        {"ringSize 0", {}, {"set 1 ringSize 0"}, 1, false},
        {"ringSize -16384", {}, {"set 1 ringSize -16384"}, 1, false},
        {"ringSize 16385", {}, {"set 1 ringSize 16385"}, 1, false},
        {"positions just below ringSize", {}, {"set 1 ringSize 100", "set 1 readPos 99", "set 1 writePos 99"}, 1, true},
        {"readPos at ringSize", {}, {"set 1 ringSize 100", "set 1 readPos 100", "set 1 writePos 100"}, 1, false},
        {"writePos at ringSize", {}, {"set 1 ringSize 100", "set 1 writePos 100"}, 1, false},
        {"writePos negative", {}, {"set 1 writePos -1"}, 1, false},
        {"readPos huge", {}, {"set 1 readPos 2147483647"}, 1, false},
        {"data event name without a NUL", {}, {"fill " + dataName + " 65 200"}, 1, false},
        {"reply event name without a NUL", {}, {"fill " + Offset(Block1, 870) + " 65 200"}, 1, false},
        {"the other block broken", {}, {"set 0 ringSize 0", "fill 270 65 800"}, 1, true},
        // The size is seen as the pages the view covers, as on Windows.
        {"region of one block, block 0", {"--size", "17464"}, {}, 0, false},
        {"region of eight pages, block 0", {"--size", "32768"}, {}, 0, false},
    };
    for (const AttachCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new region and peer for each case keep one case's damage out of the next.
        std::string name = UniqueRegionName("attach");
        ChannelPeer peer;
        ASSERT_TRUE(peer.Start(name, c.peerOptions)) << peer.FirstLine();
        // Only the "ok" prefix is compared, because some answers carry a value after it.
        for (const std::string &step : c.steps) ASSERT_EQ(peer.Ask(step).substr(0, 2), "ok") << step;
        // The writer end serves for both indices here: attaching depends on the index and the
        // block's contents, not on the direction of the bytes.
        ChannelWriter endpoint(name.c_str(), c.index);
        EXPECT_EQ(endpoint.Block() != nullptr, c.attached);
        // A refused block still holds what it opened until it is closed.
        EXPECT_NE(endpoint.Mapping(), nullptr);
        EXPECT_NE(endpoint.View(), nullptr);
        if (!c.attached) {
            EXPECT_EQ(endpoint.SpaceEvent(), nullptr);
            EXPECT_EQ(endpoint.DataEvent(), nullptr);
            EXPECT_EQ(endpoint.CommandEvent(), nullptr);
            EXPECT_EQ(endpoint.ReplyEvent(), nullptr);
        }
    }
}

TEST(ChannelEndpoint, NoMappingOfThatNameLeavesEverythingNull) {
    // The name is made on the spot and no peer is started on it, so there is no mapping to open.
    ChannelReader reader(UniqueRegionName("missing").c_str(), 1);
    EXPECT_EQ(reader.Mapping(), nullptr);
    EXPECT_EQ(reader.View(), nullptr);
    EXPECT_EQ(reader.Block(), nullptr);
    EXPECT_EQ(reader.DataEvent(), nullptr);
    EXPECT_EQ(reader.CommandEvent(), nullptr);
}

// What the header promises for an endpoint that attached to no block: every
// call fails or does nothing, at once, and none touches the missing block.
TEST(ChannelEndpoint, EveryCallOfAnEndpointWithoutABlockFailsAtOnce) {
    // Most timeouts below are INFINITE on purpose: a call that waited before checking for the
    // block would hang the test instead of failing it.
    ChannelWriter writer(UniqueRegionName("missing").c_str(), 0);
    ASSERT_EQ(writer.Block(), nullptr);
    unsigned char bytes[16] = {};
    // Write takes the offered byte count in this variable and returns the accepted count in it, so
    // 16 must become 0.
    DWORD length = sizeof bytes;
    EXPECT_FALSE(writer.Write(bytes, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(writer.WriteAll(bytes, sizeof bytes, INFINITE));
    EXPECT_FALSE(writer.Drain(0));
    EXPECT_FALSE(writer.Drain(INFINITE));
    EXPECT_FALSE(writer.WaitUntilEmpty(INFINITE));
    EXPECT_FALSE(writer.SendCommand(CmdSync, INFINITE));
    EXPECT_FALSE(writer.Notify(bytes, sizeof bytes, INFINITE));
    // With no block the answer is false, not "empty". A caller can't take false to mean that bytes
    // are present.
    EXPECT_FALSE(writer.RingEmpty());

    ChannelReader reader(UniqueRegionName("missing").c_str(), 1);
    ASSERT_EQ(reader.Block(), nullptr);
    EXPECT_FALSE(reader.WaitForData(INFINITE, nullptr));
    EXPECT_FALSE(reader.AbortReceived());
    const unsigned char *segment = nullptr;
    int32_t got = 0;
    EXPECT_FALSE(reader.Peek(&segment, &got));
    EXPECT_EQ(segment, nullptr);
    // Consume returns nothing, so all that is checked is that it can be called after a failed Peek
    // and without a block.
    reader.Consume();
    EXPECT_FALSE(reader.HandleCommand());
    EXPECT_FALSE(reader.RingEmpty());
}

// The suffix ".alive" adds 6 characters, so a name of 93 gives 99, or 100 bytes with the
// terminator. One character more is refused as a whole, not shortened, since a shortened name
// would refer to a different event.
TEST(ChannelEndpoint, RegionNamesUpTo93CharactersAreServed) {
    for (size_t length : {93u, 94u, 150u}) {
        SCOPED_TRACE(length);
        std::string name = UniqueRegionName("long");
        // Pads the unique name to the exact length. The unique part must be shorter than 93
        // characters, or the unsigned subtraction would wrap.
        name.append(length - name.size(), 'n');
        ChannelPeer peer;
        // The peer must start for the long names too; this shows that the refusal comes from the
        // reader and not from a region that could not be made.
        ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
        ChannelReader reader(name.c_str(), 1);
        if (length <= 93) {
            ASSERT_NE(reader.Block(), nullptr);
            EXPECT_EQ(std::string(reader.AliveName()), name + ".alive");
            EXPECT_EQ(strlen(reader.AliveName()), 99u);
            EXPECT_TRUE(reader.PeerAlive());
        } else {
            EXPECT_EQ(reader.Block(), nullptr);
            EXPECT_FALSE(reader.PeerAlive());
        }
    }
}

// A name that is well formed but opens nothing does not make the block unfit: the block stays
// attached and only that one handle is null.
TEST(ChannelEndpoint, AnEventThatDoesNotOpenLeavesItsHandleNullAndEndsTheReadersWaitAtOnce) {
    std::string name = UniqueRegionName("noevent");
    ChannelPeer peer;
    ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
    // Still terminated, but now names an event nobody created.
    ASSERT_EQ(peer.Ask("fill " + Offset(Block1, 470) + " 81 5"), "ok");
    ChannelReader reader(name.c_str(), 1);
    ASSERT_NE(reader.Block(), nullptr);
    EXPECT_EQ(reader.DataEvent(), nullptr);
    EXPECT_NE(reader.SpaceEvent(), nullptr);
    EXPECT_NE(reader.CommandEvent(), nullptr);
    EXPECT_NE(reader.ReplyEvent(), nullptr);
    DWORD started = GetTickCount();
    // Without a DataEvent there is nothing to sleep on, so even an INFINITE wait must return
    // false.
    EXPECT_FALSE(reader.WaitForData(INFINITE, nullptr));
    // The bound is below the 1000 ms slice, so a wait that slept through even one slice fails
    // here.
    EXPECT_LT(GetTickCount() - started, 900u);
}

// What the process writes to its standard error (where the debugger output
// goes on Linux) while `body` runs.
std::string CaptureStandardError(const std::function<void()> &body) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/nerix-channel-trace-XXXXXX";
    int file = mkstemp(path);
    // The open descriptor keeps the file usable after its name is gone, and closing it frees the
    // storage.
    unlink(path);
    // Text buffered earlier must go to the old target before descriptor 2 is switched, or it would
    // appear in the capture.
    fflush(stderr);
    int saved = dup(2);
    dup2(file, 2);
    body();
    // Flushed before descriptor 2 is put back, so that what the body printed still lands in the
    // file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char chunk[1024];
    // The duplicate shares its file offset with this descriptor, so after the writes the offset
    // stands at the end and must be rewound.
    lseek(file, 0, SEEK_SET);
    for (ssize_t got; (got = read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, got);
    close(file);
    return text;
}

// Formats a handle as the trace does: the low 32 bits as eight hex digits, so null gives
// "00000000" and 0x7f0012345678 gives "12345678".
std::string Hex8(HANDLE handle) {
    char text[16];
    snprintf(text, sizeof text, "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return text;
}

// Null removes the variable, while an empty string leaves it present with no value; the trace test
// relies on that difference.
void SetTraceVariable(const char *value) {
    if (value == nullptr)
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
    else
        setenv("NERIX_DEBUG_FILE_MAPPING", value, 1);
}

TEST(ChannelEndpoint, TracesOpenAndCloseOnlyWhileTheVariableIsPresent) {
    std::string name = UniqueRegionName("trace");
    ChannelPeer peer;
    ASSERT_TRUE(peer.Start(name)) << peer.FirstLine();
    std::string missing = UniqueRegionName("trace-missing");

    struct Case {
        const char *atOpen;   // the variable's value while the endpoint opens; null: absent
        const char *atClose;  // and while it closes
        bool exists;
    };
    // Presence counts, not the value: "" and "0" both switch the trace on. It is looked up anew at
    // open and at close, so "1" then absent gives just the open line, and absent then "yes" just
    // the close line.
    const Case cases[] = {
        {nullptr, nullptr, true}, {"", "", true},     {"1", "1", true},        {"0", "0", false},
        {"1", nullptr, true},     {nullptr, "yes", true}, {nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.atOpen ? c.atOpen : "(absent)") + " / " + (c.atClose ? c.atClose : "(absent)") +
                     (c.exists ? " existing" : " missing"));
        std::string region = c.exists ? name : missing;
        HANDLE mapping = nullptr;
        std::string text = CaptureStandardError([&] {
            SetTraceVariable(c.atOpen);
            // Created with new so that the variable can be changed between the constructor and the
            // destructor.
            ChannelReader *reader = new ChannelReader(region.c_str(), 1);
            mapping = reader->Mapping();
            SetTraceVariable(c.atClose);
            delete reader;
            // The environment belongs to the whole process, so the variable is removed again
            // before later tests run.
            SetTraceVariable(nullptr);
        });
        EXPECT_EQ(mapping != nullptr, c.exists);
        std::string expected;
        // A failed open is traced as well, with the handle shown as 00000000.
        if (c.atOpen) expected += "service: OpenFileMapping " + region + " -> " + Hex8(mapping) + "\n";
        // The close line appears even when no mapping was opened, again with zeros.
        if (c.atClose) expected += "service: CloseHandle " + Hex8(mapping) + "\n";
        EXPECT_EQ(text, expected);
    }
}

TEST(ChannelEndpoint, ATraceLineIsCutAfter250Characters) {
    std::string name(300, 'q');
    std::string text = CaptureStandardError([&] {
        SetTraceVariable("1");
        { ChannelWriter writer(name.c_str(), 0); }
        SetTraceVariable(nullptr);
    });
    std::string line = "service: OpenFileMapping " + name + " -> 00000000\n";
    // "service: OpenFileMapping " takes 25 characters, so 225 of the 300 name characters remain.
    // The cut also removes the arrow, the handle and the newline, which is why the close line
    // follows on the same line.
    EXPECT_EQ(text, line.substr(0, 250) + "service: CloseHandle 00000000\n");
}

}  // namespace

}  // namespace Nerix::Test
