// Fuzz target: the channel block as a client writes it, under the server's
// endpoints.
//
// Each input prepares both blocks of one region (ring sizes from the input),
// may break them before a reader and a writer attach (to either block, the
// same one or not, or to regions that are too short, missing or misnamed),
// and then runs reader and writer operations while it changes the blocks'
// fields between them: ring size, positions, waiting flags, command and reply
// codes, message payloads, event names, and signals on the events.
//
// What must hold: an endpoint attaches exactly to a block that keeps the
// rules; no operation touches memory outside its block's fields (the ring
// past its size and the region's tail are poisoned while an operation runs,
// and every byte of the region it changes must be one it may change); a
// segment lies where the positions say; the bytes come out as they went in
// until the input moves the positions itself; a command is answered with the
// code it deserves; and every wait ends, since the peer lives only for as
// many looks as the input grants.
#include <windows.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "region_builder.h"
#include "channel.h"

namespace Nerix::Test {
namespace {

constexpr size_t MaxOperations = 48;
constexpr int EventCount = 2 * EventRoleCount;



size_t PageRounded(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

bool RingSound(const ChannelBlock &block) {
    return block.ringSize >= 2 && block.ringSize <= ChannelRingCapacity && block.readPos >= 0 &&
           block.readPos < block.ringSize && block.writePos >= 0 && block.writePos < block.ringSize;
}

bool BlockKeepsTheRules(const ChannelBlock &block) {
    const char *names[] = {block.spaceEventName, block.dataEventName, block.commandEventName,
                           block.replyEventName};
    for (const char *name : names)
        if (std::memchr(name, '\0', ChannelEventNameSize) == nullptr) return false;
    return RingSound(block);
}

// What the process keeps between inputs: the region, its events, and a few
// mappings that are too short to hold both blocks.
class Fixture {
public:
    Fixture() {
        name = "nerix-fuzz-channel-" + std::to_string(GetCurrentProcessId());
        if (!region.Create(name.c_str())) FuzzFailure("the region", region.Problem());
        const DWORD shortSizes[] = {1, static_cast<DWORD>(sizeof(ChannelBlock)),
                                    static_cast<DWORD>(ChannelRegionSize - 1)};
        for (int i = 0; i < 3; ++i) {
            shortNames[i] = name + "-short" + std::to_string(i);
            shortMappings[i] =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, shortSizes[i], shortNames[i].c_str());
            if (shortMappings[i] == nullptr) FuzzFailure("a short mapping");
        }
        extra = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        for (int b = 0; b < 2; ++b)
            for (int role = 0; role < EventRoleCount; ++role) {
                char eventName[ChannelEventNameSize];
                MakeEventName(name.c_str(), b, static_cast<EventRole>(role), eventName);
                eventNames.push_back(eventName);
            }
        viewEnd = PageRounded(ChannelRegionSize);
    }

    std::string name;
    RegionBuilder region;
    std::string shortNames[3];
    HANDLE shortMappings[3] = {};
    HANDLE extra = nullptr;  // a manual-reset event the input sets and clears
    std::vector<std::string> eventNames;
    size_t viewEnd = 0;  // the view is mapped up to here
};

Fixture &TheFixture() {
    static Fixture *fixture = new Fixture;  // lives as long as the process
    return *fixture;
}

// Bytes written into one block and not yet taken, while the input leaves the
// positions alone.
struct BlockModel {
    std::deque<unsigned char> unread;
    bool known = true;
    int32_t peeked = -1;  // what the last Peek handed out, until Consume
};

class ChannelRound {
public:
    ChannelRound(FuzzedDataProvider &input, Fixture &fixture) : input_(input), fixture_(fixture) {}

    ~ChannelRound() {
        Unpoison();
        delete reader_;
        delete writer_;
    }

    void Run() {
        Prepare();
        Attach();
        if (reader_ == nullptr && writer_ == nullptr) return;
        for (size_t done = 0; done < MaxOperations && input_.remaining_bytes() > 0; ++done) Operate();
    }

private:
    ChannelBlock &Block(int b) { return *fixture_.region.Block(b); }
    unsigned char *View() { return fixture_.region.View(); }

    // ---- choices -------------------------------------------------------

    int32_t RingSize() {
        static const int32_t sizes[] = {2, 3, 7, 8, 9, 64, 255, 4096, 16383, ChannelRingCapacity};
        if (input_.ConsumeBool()) return sizes[input_.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)];
        return input_.ConsumeIntegralInRange<int32_t>(2, ChannelRingCapacity);
    }

    int32_t AnyRingSize() {
        static const int32_t odd[] = {0, 1, -1, ChannelRingCapacity + 1, INT_MIN, INT_MAX, 20000};
        if (input_.ConsumeIntegralInRange<int>(0, 3) == 0)
            return odd[input_.ConsumeIntegralInRange<size_t>(0, std::size(odd) - 1)];
        return RingSize();
    }

    int32_t Position(const ChannelBlock &block) {
        // The size may be anything the input put there; the positions near it stay in range.
        int32_t size = std::min(std::max(block.ringSize, 1), ChannelRingCapacity);
        const int32_t near[] = {0, 1, size - 1, size, size + 1, -1, INT_MIN, INT_MAX, ChannelRingCapacity};
        if (input_.ConsumeBool()) return near[input_.ConsumeIntegralInRange<size_t>(0, std::size(near) - 1)];
        return input_.ConsumeIntegralInRange<int32_t>(0, size > 0 ? size - 1 : 0);
    }

    // Mostly no wait or one that only the peer's end bounds; now and then a
    // real millisecond, which costs the run more than anything else.
    DWORD Timeout() {
        int choice = input_.ConsumeIntegralInRange<int>(0, 31);
        if (choice == 0) return 1;
        return choice < 8 ? INFINITE : 0;
    }

    // The name of one of our own objects, or one that cannot be opened; never
    // a name that some other program might have made.
    std::string EventNameChoice() {
        switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return fixture_.name;  // a mapping, not an event
        case 1: return fixture_.shortNames[input_.ConsumeIntegralInRange<int>(0, 2)];
        case 2: return fixture_.name + "-missing";
        case 3: return "";
        default: return fixture_.eventNames[input_.ConsumeIntegralInRange<size_t>(0, EventCount - 1)];
        }
    }

    // ---- changes the client makes ---------------------------------------

    void ScribbleName(ChannelBlock &block) {
        char *fields[] = {block.spaceEventName, block.dataEventName, block.commandEventName, block.replyEventName};
        char *field = fields[input_.ConsumeIntegralInRange<int>(0, 3)];
        if (input_.ConsumeIntegralInRange<int>(0, 3) == 0) {
            std::memset(field, 'n', ChannelEventNameSize);  // no terminator at all
            return;
        }
        std::string name = EventNameChoice();
        std::memset(field, 0, ChannelEventNameSize);
        std::memcpy(field, name.data(), name.size());
    }

    void Scribble(int b) {
        ChannelBlock &block = Block(b);
        switch (input_.ConsumeIntegralInRange<int>(0, 8)) {
        case 0:
            block.ringSize = AnyRingSize();
            models_[b].known = false;
            break;
        case 1:
            block.readPos = Position(block);
            models_[b].known = false;
            break;
        case 2:
            block.writePos = Position(block);
            models_[b].known = false;
            break;
        case 3: block.readerWaiting = input_.ConsumeIntegral<uint8_t>(); break;
        case 4: block.writerWaiting = input_.ConsumeIntegral<uint8_t>(); break;
        case 5: block.command = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<int32_t>(-1, 5) : input_.ConsumeIntegral<int32_t>(); break;
        case 6: block.reply = input_.ConsumeIntegralInRange<int32_t>(-1, 3); break;
        case 7: {
            int32_t type = input_.ConsumeIntegralInRange<int32_t>(-1, 3);
            std::memcpy(block.messageArea, &type, sizeof type);
            std::vector<unsigned char> payload = input_.ConsumeBytes<unsigned char>(
                input_.ConsumeIntegralInRange<size_t>(0, ChannelMessageAreaSize - sizeof type));
            if (!payload.empty()) std::memcpy(block.messageArea + sizeof type, payload.data(), payload.size());
            break;
        }
        default: ScribbleName(block); break;
        }
    }

    void Signal() {
        int which = input_.ConsumeIntegralInRange<int>(0, EventCount + 1);
        if (which == EventCount) {
            SetEvent(fixture_.extra);
        } else if (which == EventCount + 1) {
            ResetEvent(fixture_.extra);
        } else {
            SetEvent(fixture_.region.Event(which / EventRoleCount, static_cast<EventRole>(which % EventRoleCount)));
        }
    }

    // ---- attaching --------------------------------------------------------

    void Prepare() {
        fixture_.region.PrepareBlock(0, RingSize());
        fixture_.region.PrepareBlock(1, RingSize());
        for (int b = 0; b < 2; ++b)
            for (int role = 0; role < EventRoleCount; ++role)
                ResetEvent(fixture_.region.Event(b, static_cast<EventRole>(role)));
        ResetEvent(fixture_.extra);
        for (int changes = input_.ConsumeIntegralInRange<int>(0, 3); changes > 0; --changes)
            Scribble(input_.ConsumeIntegralInRange<int>(0, 1));
    }

    // Which region an endpoint is asked to attach to; only the first is whole.
    std::string RegionNameChoice(bool &whole) {
        whole = false;
        switch (input_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return fixture_.shortNames[input_.ConsumeIntegralInRange<int>(0, 2)];
        case 1: return fixture_.name + "-missing";
        case 2: return fixture_.name + std::string(ChannelMaxRegionName, 'x');  // too long for its alive name
        default: whole = true; return fixture_.name;
        }
    }

    void Attach() {
        bool readerWhole = false, writerWhole = false;
        std::string readerRegion = RegionNameChoice(readerWhole);
        int32_t flag = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<int32_t>(0, 1) : input_.ConsumeIntegral<int32_t>();
        readerBlock_ = flag == 1 ? 1 : 0;
        std::string writerRegion = RegionNameChoice(writerWhole);
        int32_t index = input_.ConsumeIntegralInRange<int>(0, 7) == 0 ? input_.ConsumeIntegral<int32_t>()
                                                                      : input_.ConsumeIntegralInRange<int32_t>(0, 1);
        writerBlock_ = index;

        reader_ = new ChannelReader(readerRegion.c_str(), flag);
        writer_ = new ChannelWriter(writerRegion.c_str(), index);
        bool readerSound = readerWhole && BlockKeepsTheRules(Block(readerBlock_));
        bool writerSound = writerWhole && (index == 0 || index == 1) && BlockKeepsTheRules(Block(index));
        FuzzCheck((reader_->Block() != nullptr) == readerSound, "the reader attaches exactly to a sound block");
        FuzzCheck((writer_->Block() != nullptr) == writerSound, "the writer attaches exactly to a sound block");
        if (reader_->Block() != nullptr) FuzzCheck(reader_->Block() == EndpointBlock(reader_, readerBlock_), "the reader's block");
        if (writer_->Block() != nullptr) FuzzCheck(writer_->Block() == EndpointBlock(writer_, writerBlock_), "the writer's block");
        if (reader_->Block() == nullptr) {
            delete reader_;
            reader_ = nullptr;
        }
        if (writer_->Block() == nullptr) {
            delete writer_;
            writer_ = nullptr;
        }
        for (int b = 0; b < 2; ++b) {
            const ChannelBlock &block = Block(b);
            models_[b].known = block.readPos == 0 && block.writePos == 0 && RingSound(block);
        }
        if (reader_ != nullptr) {
            reader_->WatchPeer(AskPeer, this, 0);
            for (int32_t slot = 0; slot < 3; ++slot) reader_->SetHandler(slot, OnMessage, this);
        }
        if (writer_ != nullptr) writer_->WatchPeer(AskPeer, this, 0);
    }

    // The peer lives for as many looks as the input granted this operation;
    // with slices of 0 ms, that is what bounds every wait.
    static bool AskPeer(void *context) {
        ChannelRound *round = static_cast<ChannelRound *>(context);
        if (round->aliveLooks_ == 0) return false;
        --round->aliveLooks_;
        return true;
    }

    static void OnMessage(void *area, void *context) {
        ChannelRound *round = static_cast<ChannelRound *>(context);
        FuzzCheck(area == round->reader_->Block()->messageArea, "a handler gets the block's message area");
        volatile unsigned char sum = 0;
        for (int32_t i = 0; i < ChannelMessageAreaSize; ++i) sum = sum + static_cast<unsigned char *>(area)[i];
        ++round->messagesHandled_;
    }

    // ---- poisoning --------------------------------------------------------

    // While an endpoint works, the region past its end and each ring past its
    // size may not be touched, in the endpoints' own views.
    class Poisoned {
    public:
        explicit Poisoned(ChannelRound &round) : round_(round) {
            for (unsigned char *view : round_.EndpointViews()) {
                ASAN_POISON_MEMORY_REGION(view + ChannelRegionSize, round_.fixture_.viewEnd - ChannelRegionSize);
                for (int b = 0; b < 2; ++b) {
                    const ChannelBlock &block = round_.Block(b);
                    int32_t size = block.ringSize >= 2 && block.ringSize <= ChannelRingCapacity ? block.ringSize : 0;
                    unsigned char *ring = view + b * sizeof(ChannelBlock) + offsetof(ChannelBlock, ring);
                    ASAN_POISON_MEMORY_REGION(ring + size, ChannelRingCapacity - size);
                }
            }
        }
        ~Poisoned() { round_.Unpoison(); }
        Poisoned(const Poisoned &) = delete;
        Poisoned &operator=(const Poisoned &) = delete;

    private:
        ChannelRound &round_;
    };

    std::vector<unsigned char *> EndpointViews() {
        std::vector<unsigned char *> views;
        if (reader_ != nullptr) views.push_back(static_cast<unsigned char *>(reader_->View()));
        if (writer_ != nullptr) views.push_back(static_cast<unsigned char *>(writer_->View()));
        return views;
    }

    // Before a view goes, so that later memory at its address is not poisoned.
    void Unpoison() {
        for (unsigned char *view : EndpointViews()) ASAN_UNPOISON_MEMORY_REGION(view, fixture_.viewEnd);
    }

    ChannelBlock *EndpointBlock(ChannelEndpoint *endpoint, int b) {
        return reinterpret_cast<ChannelBlock *>(static_cast<unsigned char *>(endpoint->View()) + b * sizeof(ChannelBlock));
    }

    // ---- the operations ---------------------------------------------------

    void Operate() {
        int choice = input_.ConsumeIntegralInRange<int>(0, 13);
        if (choice >= 12) {
            Scribble(input_.ConsumeIntegralInRange<int>(0, 1));
            return;
        }
        if (choice == 11) {
            Signal();
            return;
        }
        bool writerSide = choice <= 5;
        if (writerSide ? writer_ == nullptr : reader_ == nullptr) return;
        aliveLooks_ = input_.ConsumeIntegralInRange<int>(0, 3);

        std::memcpy(before_.data(), View(), ChannelRegionSize);
        Changes allowed;
        if (writerSide)
            WriterOperation(choice, allowed);
        else
            ReaderOperation(choice, allowed);
        abortExpected_ = false;
        CheckChanges(allowed);
    }

    // Which parts of the region an operation may change.
    struct Changes {
        int writerBlock = -1;  // writePos, waiting flags, command, reply, ring span
        int readerBlock = -1;  // readPos, waiting flags, reply
        size_t messageBytes = 0;
        int32_t ringFrom = 0, ringTo = 0;  // the writer's span, old writePos to new
    };

    void WriterOperation(int choice, Changes &allowed) {
        ChannelBlock &block = Block(writerBlock_);
        allowed.writerBlock = writerBlock_;
        ChannelBlock start = block;
        BlockModel &model = models_[writerBlock_];
        static const std::vector<unsigned char> none;
        const std::vector<unsigned char> *given = &none;
        switch (choice) {
        case 0: {
            given = &Bytes(20000);
            const std::vector<unsigned char> &bytes = *given;
            DWORD length = static_cast<DWORD>(bytes.size());
            bool wrote = false;
            {
                Poisoned guard(*this);
                wrote = writer_->Write(bytes.data(), &length);
            }
            int32_t expected = 0;
            if (RingSound(start)) {
                int32_t free = start.readPos - start.writePos;
                if (free <= 0) free += start.ringSize;
                expected = std::min<int32_t>(static_cast<int32_t>(bytes.size()), free - 1);
            }
            FuzzCheck(static_cast<int32_t>(length) == expected && wrote == (expected > 0), "Write takes what fits",
                      std::to_string(length) + " of " + std::to_string(bytes.size()));
            break;
        }
        case 1: {
            given = &Bytes(40000);
            DWORD timeout = Timeout();
            Poisoned guard(*this);
            writer_->WriteAll(given->data(), static_cast<DWORD>(given->size()), timeout);
            break;
        }
        case 2: {
            DWORD timeout = Timeout();
            Poisoned guard(*this);
            writer_->Drain(timeout);
            break;
        }
        case 3: {
            int32_t command = input_.ConsumeIntegralInRange<int32_t>(-1, 5);
            DWORD timeout = Timeout();
            {
                Poisoned guard(*this);
                writer_->SendCommand(command, timeout);
            }
            FuzzCheck(block.command == command, "the command is in the mailbox");
            break;
        }
        case 4: {
            given = &Bytes(300);
            const std::vector<unsigned char> &bytes = *given;
            DWORD timeout = Timeout();
            bool sent = false;
            {
                Poisoned guard(*this);
                sent = writer_->Notify(bytes.data(), static_cast<DWORD>(bytes.size()), timeout);
            }
            if (bytes.size() > static_cast<size_t>(ChannelMessageAreaSize)) {
                FuzzCheck(!sent && std::memcmp(&block, &start, sizeof block) == 0, "a message too long is not sent");
            } else {
                allowed.messageBytes = bytes.size();
                FuzzCheck(bytes.empty() || std::memcmp(block.messageArea, bytes.data(), bytes.size()) == 0,
                          "the message is in the area");
            }
            break;
        }
        default: {
            DWORD timeout = Timeout();
            Poisoned guard(*this);
            writer_->WaitUntilEmpty(timeout);
            break;
        }
        }
        const std::vector<unsigned char> &bytes = *given;
        // Whatever it wrote lies from the old write position to the new one.
        allowed.ringFrom = start.writePos;
        allowed.ringTo = block.writePos;
        if (block.writePos != start.writePos) {
            FuzzCheck(RingSound(start) && block.writePos >= 0 && block.writePos < start.ringSize,
                  "the write position moves only inside a sound ring");
            int32_t written = block.writePos - start.writePos;
            if (written < 0) written += start.ringSize;
            FuzzCheck(static_cast<size_t>(written) <= bytes.size(), "no more is written than was given");
            int32_t first = std::min(written, start.ringSize - start.writePos);
            FuzzCheck(std::memcmp(block.ring + start.writePos, bytes.data(), static_cast<size_t>(first)) == 0 &&
                          std::memcmp(block.ring, bytes.data() + first, static_cast<size_t>(written - first)) == 0,
                      "the ring holds the bytes written, in order");
            if (model.known) model.unread.insert(model.unread.end(), bytes.begin(), bytes.begin() + written);
        }
    }

    void ReaderOperation(int choice, Changes &allowed) {
        ChannelBlock &block = Block(readerBlock_);
        allowed.readerBlock = readerBlock_;
        ChannelBlock start = block;
        BlockModel &model = models_[readerBlock_];
        switch (choice) {
        case 6: {
            HANDLE extra = nullptr;
            switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: extra = fixture_.extra; break;
            case 1: extra = reader_->CommandEvent(); break;
            default: break;
            }
            abortExpected_ = true;  // a command signalled earlier may be an abort
            DWORD timeout = Timeout();
            bool data = false;
            {
                Poisoned guard(*this);
                data = reader_->WaitForData(timeout, extra);
            }
            if (reader_->AbortReceived()) {
                FuzzCheck(abortExpected_ && !data, "only CmdAbort ends a wait as an abort, with no data");
                FuzzCheck(block.reply == ReplyDone, "CmdAbort is answered before the wait returns");
                break;
            }
            bool unread = RingSound(block) && block.readPos != block.writePos;
            FuzzCheck(data == unread, "WaitForData reports whether bytes are unread");
            break;
        }
        case 7: Peek(block, model); break;
        case 8:
            {
                Poisoned guard(*this);
                reader_->Consume();
            }
            if (model.known && model.peeked >= 0) {
                model.unread.erase(model.unread.begin(), model.unread.begin() + model.peeked);
            } else {
                model.known = false;  // a Consume with no Peek of its own
            }
            model.peeked = -1;
            break;
        case 9: {
            int32_t command = block.command;
            int32_t type = 0;
            std::memcpy(&type, block.messageArea, sizeof type);
            long handledBefore = messagesHandled_;
            abortExpected_ = command == CmdAbort;
            bool abort = false;
            {
                Poisoned guard(*this);
                abort = reader_->HandleCommand();
            }
            FuzzCheck(abort == (command == CmdAbort), "HandleCommand tells CmdAbort from every other code");
            bool known = command == CmdSync || command == CmdAbort || command == CmdMessage;
            FuzzCheck(block.reply == (known ? ReplyDone : ReplyBadCommand), "the reply code",
                  std::to_string(command) + " -> " + std::to_string(block.reply));
            long handled = messagesHandled_ - handledBefore;
            FuzzCheck(handled == (command == CmdMessage && type >= 0 && type <= 2 ? 1 : 0),
                  "a message goes to the handler of its type");
            break;
        }
        default:
            // Takes everything there is, as the server's loop does.
            for (int segments = 0; segments < 4 && Peek(block, model); ++segments) {
                {
                    Poisoned guard(*this);
                    reader_->Consume();
                }
                if (model.known) model.unread.erase(model.unread.begin(), model.unread.begin() + model.peeked);
                model.peeked = -1;
            }
            break;
        }
        (void)start;
    }

    bool Peek(const ChannelBlock &block, BlockModel &model) {
        const unsigned char *segment = nullptr;
        int32_t length = 0;
        bool got = false;
        {
            Poisoned guard(*this);
            got = reader_->Peek(&segment, &length);
        }
        bool unread = RingSound(block) && block.readPos != block.writePos;
        FuzzCheck(got == unread, "Peek hands out a segment exactly when bytes are unread");
        if (!got) {
            model.peeked = -1;
            return false;
        }
        int32_t expected =
            block.writePos > block.readPos ? block.writePos - block.readPos : block.ringSize - block.readPos;
        FuzzCheck(segment == reader_->Block()->ring + block.readPos && length == expected,
              "the segment is where the positions say");
        volatile unsigned char sum = 0;
        for (int32_t i = 0; i < length; ++i) sum = sum + segment[i];
        if (model.known) {
            FuzzCheck(static_cast<size_t>(length) <= model.unread.size() &&
                      std::equal(segment, segment + length, model.unread.begin()),
                  "the bytes come out as they went in");
            model.peeked = length;
        }
        return true;
    }

    // The region after the operation equals the region before it, but for
    // the fields the operation may change.
    void CheckChanges(const Changes &allowed) {
        const std::vector<unsigned char> &before = before_;
        std::vector<unsigned char> &expected = expected_;
        std::memcpy(expected.data(), before.data(), ChannelRegionSize);
        auto take = [&](int b, size_t offset, size_t size) {
            size_t at = static_cast<size_t>(b) * sizeof(ChannelBlock) + offset;
            std::memcpy(expected.data() + at, View() + at, size);
        };
        for (int b : {allowed.writerBlock, allowed.readerBlock}) {
            if (b < 0) continue;
            take(b, offsetof(ChannelBlock, readerWaiting), 2);
            take(b, offsetof(ChannelBlock, reply), sizeof(int32_t));
        }
        if (allowed.writerBlock >= 0) {
            int b = allowed.writerBlock;
            take(b, offsetof(ChannelBlock, writePos), sizeof(int32_t));
            take(b, offsetof(ChannelBlock, command), sizeof(int32_t));
            take(b, offsetof(ChannelBlock, messageArea), allowed.messageBytes);
            const ChannelBlock &old = *reinterpret_cast<const ChannelBlock *>(before.data() + b * sizeof(ChannelBlock));
            if (allowed.ringFrom < allowed.ringTo) {
                take(b, offsetof(ChannelBlock, ring) + static_cast<size_t>(allowed.ringFrom),
                     static_cast<size_t>(allowed.ringTo - allowed.ringFrom));
            } else if (allowed.ringFrom > allowed.ringTo) {
                take(b, offsetof(ChannelBlock, ring) + static_cast<size_t>(allowed.ringFrom),
                     static_cast<size_t>(old.ringSize - allowed.ringFrom));
                take(b, offsetof(ChannelBlock, ring), static_cast<size_t>(allowed.ringTo));
            }
        }
        if (allowed.readerBlock >= 0) take(allowed.readerBlock, offsetof(ChannelBlock, readPos), sizeof(int32_t));
        if (std::memcmp(expected.data(), View(), ChannelRegionSize) != 0) {
            size_t at = 0;
            while (expected[at] == View()[at]) ++at;
            FuzzFailure("an operation changed the region outside its fields",
                    "block " + std::to_string(at / sizeof(ChannelBlock)) + " offset " +
                        std::to_string(at % sizeof(ChannelBlock)));
        }
    }

    // Up to 64 bytes from the input, the rest of a long run from a fixed
    // pattern, so that inputs stay small.
    // Kept in one buffer for the round, which only grows: allocating tens of
    // kilobytes at every operation would cost the run more than the operation.
    const std::vector<unsigned char> &Bytes(size_t limit) {
        static const std::vector<unsigned char> pattern = [] {
            std::vector<unsigned char> bytes(40000);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
            return bytes;
        }();
        size_t length = input_.ConsumeIntegralInRange<size_t>(0, limit);
        bytes_.assign(pattern.begin(), pattern.begin() + static_cast<long>(length));
        size_t given = std::min<size_t>(length, std::min<size_t>(64, input_.remaining_bytes()));
        if (given > 0) input_.ConsumeData(bytes_.data(), given);
        return bytes_;
    }

    FuzzedDataProvider &input_;
    Fixture &fixture_;
    ChannelReader *reader_ = nullptr;
    ChannelWriter *writer_ = nullptr;
    int readerBlock_ = 0;
    int writerBlock_ = 0;
    BlockModel models_[2];
    int aliveLooks_ = 0;
    long messagesHandled_ = 0;
    bool abortExpected_ = false;
    // The region before an operation, and what it may look like after it.
    std::vector<unsigned char> before_ = std::vector<unsigned char>(ChannelRegionSize);
    std::vector<unsigned char> expected_ = std::vector<unsigned char>(ChannelRegionSize);
    std::vector<unsigned char> bytes_;
};

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    Nerix::Test::ChannelRound round(input, Nerix::Test::TheFixture());
    round.Run();
    return 0;
}
