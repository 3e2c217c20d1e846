// The client owns the block and may write anything into it at any moment.
// These rounds attach to blocks of random contents and run every operation
// while another thread keeps scribbling over the fields; built with
// AddressSanitizer. No operation may touch memory outside the ring, hand out a
// segment outside it, or fail to return.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "at_scope_exit.h"
#include "region_builder.h"
#include "channel_peer.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

// The four event names lie next to each other in the block; the rounds treat
// them as one area, which indexing one name's array past its end must not.
char *EventNames(ChannelBlock *block) { return reinterpret_cast<char *>(block) + offsetof(ChannelBlock, spaceEventName); }

// A region with both blocks and all events, made in this process.
class LocalRegion {
public:
    explicit LocalRegion(const std::string &name) { region_.Create(name.c_str()); }

    bool Ready() const { return region_.Block(0) != nullptr; }
    ChannelBlock *Block(int b) { return region_.Block(b); }
    // As a client prepares the block: names, an empty ring of full size.
    void Prepare(int b) { region_.PrepareBlock(b, ChannelRingCapacity); }

private:
    Nerix::RegionBuilder region_;
};

// Mostly values near the edges that matter, sometimes anything at all.
int32_t AnyPosition(std::mt19937 &random) {
    switch (random() % 6) {
    case 0:
        return static_cast<int32_t>(random());
    case 1:
        return -static_cast<int32_t>(random() % 4);
    case 2:
        return 16380 + static_cast<int32_t>(random() % 8);
    default:
        return static_cast<int32_t>(random() % 16390);
    }
}

void ScribbleOnce(ChannelBlock *block, std::mt19937 &random) {
    switch (random() % 8) {
    case 0:
        __atomic_store_n(&block->ringSize, random() % 4 ? 2 + static_cast<int32_t>(random() % 16383) : AnyPosition(random),
                         __ATOMIC_RELAXED);
        break;
    case 1:
        __atomic_store_n(&block->readPos, AnyPosition(random), __ATOMIC_RELAXED);
        break;
    case 2:
        __atomic_store_n(&block->writePos, AnyPosition(random), __ATOMIC_RELAXED);
        break;
    case 3:
        __atomic_store_n(&block->readerWaiting, static_cast<uint8_t>(random()), __ATOMIC_RELAXED);
        break;
    case 4:
        __atomic_store_n(&block->writerWaiting, static_cast<uint8_t>(random()), __ATOMIC_RELAXED);
        break;
    case 5:
        __atomic_store_n(&block->command, static_cast<int32_t>(random() % 6) - 1, __ATOMIC_RELAXED);
        break;
    case 6:
        __atomic_store_n(&block->reply, static_cast<int32_t>(random() % 4), __ATOMIC_RELAXED);
        break;
    default: {
        int32_t type = static_cast<int32_t>(random() % 5) - 1;
        __atomic_store_n(reinterpret_cast<int32_t *>(block->messageArea), type, __ATOMIC_RELAXED);
        break;
    }
    }
}

void CountMessage(void *area, void *context) {
    // The handler gets the block's own message area.
    static_cast<std::atomic<long> *>(context)->fetch_add(area != nullptr ? 1 : 0);
}

TEST(ChannelFuzz, OperationsOnABlockThatChangesUnderThemStayInsideTheRing) {
    std::string name = UniqueRegionName("fuzz");
    LocalRegion region(name);
    ASSERT_TRUE(region.Ready());

    ChannelReader reader(name.c_str(), 1);
    ChannelWriter writer(name.c_str(), 0);
    ASSERT_NE(reader.Block(), nullptr);
    ASSERT_NE(writer.Block(), nullptr);
    std::atomic<long> messages{0};
    for (int slot = 0; slot < 3; ++slot) reader.SetHandler(slot, CountMessage, &messages);

    // Block 1's event names lie past block 0's ring: the writer of block 0 must
    // never reach them, and nobody else writes them.
    std::vector<unsigned char> namesBefore(EventNames(region.Block(1)),
                                           EventNames(region.Block(1)) + 4 * ChannelEventNameSize);

    std::atomic<bool> stop{false};
    std::thread scribbler([&] {
        std::mt19937 random(12345);
        while (!stop.load(std::memory_order_relaxed)) {
            ScribbleOnce(region.Block(random() % 2), random);
            if (random() % 64 == 0) std::this_thread::yield();
        }
    });
    // A failed assertion in the rounds returns early: the scribbler must be
    // stopped and joined then too, or its std::thread ends the whole run.
    AtScopeExit stopScribbler([&] {
        stop = true;
        if (scribbler.joinable()) scribbler.join();
    });

    std::mt19937 random(777);
    std::vector<unsigned char> source(40000);
    for (auto &byte : source) byte = static_cast<unsigned char>(random());
    const unsigned char *ringBegin = reader.Block()->ring;
    const unsigned char *ringEnd = ringBegin + ChannelRingCapacity;
    long aborts = 0, segments = 0, taken = 0;
    for (int round = 0; round < 10000; ++round) {
        DWORD shortWait = random() % 4 == 0 ? 1 : 0;
        switch (random() % 9) {
        case 0:
            reader.WaitForData(shortWait, nullptr);
            if (reader.AbortReceived()) ++aborts;
            break;
        case 1: {
            const unsigned char *segment = nullptr;
            int32_t length = 0;
            if (reader.Peek(&segment, &length)) {
                ASSERT_GE(segment, ringBegin);
                ASSERT_GT(length, 0);
                ASSERT_LE(segment + length, ringEnd);
                ASSERT_GE(reader.NextRead(), 0);
                ASSERT_LT(reader.NextRead(), ChannelRingCapacity);
                volatile unsigned char sum = 0;
                for (int32_t k = 0; k < length; ++k) sum = sum + segment[k];
                ++segments;
            }
            reader.Consume();
            break;
        }
        case 2:
            if (reader.HandleCommand()) ++aborts;
            break;
        case 3: {
            DWORD length = random() % 20000;
            writer.Write(source.data(), &length);
            ASSERT_LT(length, static_cast<DWORD>(ChannelRingCapacity));
            taken += length;
            break;
        }
        case 4:
            writer.WriteAll(source.data(), random() % 40000, shortWait);
            break;
        case 5:
            writer.Drain(shortWait);
            break;
        case 6:
            writer.SendCommand(static_cast<int32_t>(random() % 5), shortWait);
            break;
        case 7:
            writer.Notify(source.data(), random() % 300, shortWait);
            break;
        default:
            reader.WaitForData(shortWait, reader.CommandEvent());
            if (reader.AbortReceived()) ++aborts;
            break;
        }
    }
    stop = true;
    scribbler.join();

    EXPECT_EQ(0, memcmp(namesBefore.data(), EventNames(region.Block(1)), namesBefore.size()));
    // The rounds did reach the interesting paths.
    EXPECT_GT(segments, 0);
    EXPECT_GT(taken, 0);
    EXPECT_GT(aborts, 0);
}

TEST(ChannelFuzz, AttachesExactlyToBlocksThatKeepTheRules) {
    std::string name = UniqueRegionName("fuzz-open");
    LocalRegion region(name);
    ASSERT_TRUE(region.Ready());
    std::mt19937 random(4242);
    int attached = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        int b = static_cast<int>(random() % 2);
        region.Prepare(b);
        ChannelBlock *block = region.Block(b);
        // Break the block in one or more ways, or not at all.
        bool sound = true;
        int changes = static_cast<int>(random() % 3);
        for (int change = 0; change < changes; ++change) {
            switch (random() % 4) {
            case 0:
                block->ringSize = AnyPosition(random);
                break;
            case 1:
                block->readPos = AnyPosition(random);
                break;
            case 2:
                block->writePos = AnyPosition(random);
                break;
            default: {
                // Random bytes over a name field, with or without a terminator.
                char *field = EventNames(block) + (random() % 4) * ChannelEventNameSize;
                for (int k = 0; k < ChannelEventNameSize; ++k) field[k] = static_cast<char>(1 + random() % 255);
                if (random() % 2) field[random() % ChannelEventNameSize] = '\0';
                break;
            }
            }
        }
        sound = block->ringSize >= 2 && block->ringSize <= 16384 && block->readPos >= 0 &&
                block->readPos < block->ringSize && block->writePos >= 0 && block->writePos < block->ringSize;
        for (int field = 0; field < 4; ++field)
            if (memchr(EventNames(block) + field * ChannelEventNameSize, '\0', ChannelEventNameSize) == nullptr)
                sound = false;
        ChannelReader reader(name.c_str(), b);
        ASSERT_EQ(reader.Block() != nullptr, sound) << "round " << round;
        if (sound) {
            ++attached;
            const unsigned char *segment;
            int32_t length;
            if (reader.Peek(&segment, &length)) {
                ASSERT_GE(segment, reader.Block()->ring);
                ASSERT_LE(segment + length, reader.Block()->ring + ChannelRingCapacity);
            }
        } else {
            ++refused;
        }
    }
    EXPECT_GT(attached, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace

}  // namespace Nerix::Test
