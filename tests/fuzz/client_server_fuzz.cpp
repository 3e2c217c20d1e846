// Fuzz target: the reference client's pump against a server that breaks the
// channel while the pump reads it.
//
// The input plays the server, on a thread of its own beside the client's real
// pump (the session's region, endpoints, handlers and peer tests as a started
// client has them, without a server process): it writes output, changes block
// 0's ring size and positions to anything, makes, announces and truncates
// image mappings, sends page and device events, and truncates the region's
// file, at moments the pump does not choose. Then the server "ends".
//
// What must hold: no crash (a page the client hands out is read whole, and
// lies inside the view it was mapped in); the pump ends; a region the
// server truncated, or a ring it left out of range, ends the session with
// one failure that says so; a server that broke nothing gets no failure, and
// its output comes out as it went in.
//
// The two threads race, so an input does not always take the same path; the
// rules hold on every path.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "block_access.h"
#include "client_state.h"
#include "display_messages.h"
#include "fuzz_check.h"
#include "handles.h"
#include "mapping_guard.h"
#include "prologue.h"

namespace Nerix::Test {
namespace {

using nerix::Client;

constexpr size_t MaxOperations = 40;
constexpr size_t MaxImages = 4;
// The pump ends at once once the server has; this long means it never will.
constexpr uint64_t PumpEndLimitMs = 20000;

int FileOf(HANDLE mapping) {
    DWORD access = 0;
    auto object = Nerix::Posix::HandleTable::Instance().Find(mapping, Nerix::Posix::ObjectKind::Mapping, &access);
    return object ? object->Descriptor() : -1;
}

void ReadWhole(const unsigned char *begin, uint64_t length, const char *what) {
    MEMORY_BASIC_INFORMATION info;
    FuzzCheck(VirtualQuery(begin, &info, sizeof info) != 0, what, "not in any view");
    const unsigned char *end = static_cast<const unsigned char *>(info.BaseAddress) + info.RegionSize;
    FuzzCheck(length <= static_cast<uint64_t>(end - begin), what, "past its view's end");
    volatile unsigned char sum = 0;
    for (uint64_t i = 0; i < length; i += 64) sum = sum + begin[i];
    if (length > 0) sum = sum + begin[length - 1];
}

struct ServerImage {
    std::string name;
    HANDLE mapping;
    uint32_t payload;
};

// What the pump's callbacks saw, under its own lock.
struct Seen {
    std::mutex lock;
    std::string text;
    std::vector<nerix::Failure> failures;
};

class ServerRound {
public:
    ServerRound(FuzzedDataProvider &input, unsigned round) : input_(input) {
        state_.regionName = "nerix-fuzz-server-" + std::to_string(getpid()) + "-" + std::to_string(round);
        state_.options.capturePages = input.ConsumeBool();
        state_.options.bandBytes = input.ConsumeBool() ? 1 : 0;
        state_.callbacks.onText = [this](const char *text, size_t length) {
            std::lock_guard<std::mutex> guard(seen_.lock);
            seen_.text.append(text, length);
        };
        state_.callbacks.onImage = [](const nerix::Image &image) {
            ReadWhole(image.memory, image.imageSize, "an image lies inside its mapping");
        };
        state_.callbacks.onPage = [](const nerix::Page &page) {
            uint64_t length = static_cast<uint64_t>(page.stride) * static_cast<uint64_t>(page.height - 1) +
                              3 * static_cast<uint64_t>(page.width);
            ReadWhole(page.rgb, length, "a page lies inside its mapping");
        };
        state_.callbacks.onBand = [](const nerix::Band &band) {
            uint64_t length = static_cast<uint64_t>(band.stride) * static_cast<uint64_t>(band.rows - 1) +
                              3 * static_cast<uint64_t>(band.width);
            ReadWhole(band.rgb, length, "a band lies inside its buffer");
        };
        // The client kills a server that broke the channel; here its end is
        // what the exit watch would record.
        state_.callbacks.onFailure = [this](const nerix::Failure &failure) {
            {
                std::lock_guard<std::mutex> guard(seen_.lock);
                seen_.failures.push_back(failure);
            }
            if (failure.kind == nerix::FailureKind::ServerEnded) EndServer(false);
        };
        if (!nerix::detail::PrepareRegion(&state_)) FuzzFailure("the session's region", state_.lastError);
        output_ = new Nerix::ChannelWriter(state_.regionName.c_str(), Nerix::ServerOutputBlock);
        if (output_->Block() == nullptr) FuzzFailure("the server's writer");
        output_->WatchPeer(PumpReads, &state_, 5);
        regionFile_ = FileOf(output_->Mapping());
        if (!state_.pumpThread.Start(nerix::detail::RunPump, &state_)) FuzzFailure("the pump thread");
    }

    ~ServerRound() {
        delete output_;
        nerix::detail::ReleaseRegion(&state_);
        for (ServerImage &image : images_) CloseHandle(image.mapping);
    }

    void Run() {
        for (size_t done = 0; done < MaxOperations && input_.remaining_bytes() > 0; ++done) {
            switch (input_.ConsumeIntegralInRange<int>(0, 10)) {
            case 0: Scribble(); break;
            case 1: MakeImage(); break;
            case 2: AnnounceImage(); break;
            case 3: PageEvent(); break;
            case 4: DeviceEvent(); break;
            case 5: ShrinkImage(); break;
            case 6: ShrinkRegion(); break;
            case 7: output_->WaitUntilEmpty(input_.ConsumeIntegralInRange<DWORD>(0, 20)); break;
            case 8: BandEvent(); break;
            default: Output(); break;
            }
        }
        output_->WaitUntilEmpty(1000);
        EndServer(true);
        WaitForThePump();
        Check();
    }

private:
    static bool PumpReads(void *context) {
        Client::State *state = static_cast<Client::State *>(context);
        nerix::detail::ScopedLock guard(state->lock);
        return !state->pumpFinished && !state->channelBroken;
    }

    void EndServer(bool exited) {
        {
            nerix::detail::ScopedLock guard(state_.lock);
            if (state_.exit.ended) return;
            state_.exit.ended = true;
            state_.exit.exited = exited;
            state_.exit.signal = exited ? 0 : 9;
            state_.endedUnasked = false;
            state_.changed.NotifyAll();
        }
        SetEvent(state_.stopPump);
    }

    void WaitForThePump() {
        const uint64_t deadline = nerix::detail::MonotonicMilliseconds() + PumpEndLimitMs;
        {
            nerix::detail::ScopedLock guard(state_.lock);
            while (!state_.pumpFinished) {
                if (nerix::detail::MonotonicMilliseconds() >= deadline) FuzzFailure("the pump never ended");
                state_.changed.Wait(state_.lock, 100);
            }
        }
        state_.pumpThread.Join();
    }

    void Check() {
        Nerix::RingSnapshot left = Nerix::TakeSnapshot(state_.output->Block());
        std::lock_guard<std::mutex> guard(seen_.lock);
        int ended = 0;
        for (const nerix::Failure &failure : seen_.failures)
            if (failure.kind == nerix::FailureKind::ServerEnded) {
                ++ended;
                FuzzCheck(!state_.brokenChannel.empty() &&
                              failure.detail.find(state_.brokenChannel) != std::string::npos,
                          "the failure says what the server broke", failure.detail);
            }
        FuzzCheck(ended <= 1, "one failure for a broken channel", std::to_string(ended));
        if (regionLost_ || !left.Valid())
            FuzzCheck(ended == 1, "a lost region or a ring out of range ends the session",
                      "ring of " + std::to_string(left.ringSize) + ", read " + std::to_string(left.readPos) +
                          ", write " + std::to_string(left.writePos));
        if (!broke_) {
            FuzzCheck(ended == 0, "a server that broke nothing is not ended", state_.brokenChannel);
            FuzzCheck(seen_.text == written_, "the output comes out as it went in");
        }
    }

    void Output() {
        std::string text = input_.ConsumeRandomLengthString(400);
        DWORD taken = static_cast<DWORD>(text.size());
        output_->Write(text.data(), &taken);
        written_.append(text, 0, taken);
    }

    // Block 0's ring size or a position: in range, on its edge, or anything.
    void Scribble() {
        ChannelBlock *block = output_->Block();
        int32_t *fields[] = {&block->ringSize, &block->readPos, &block->writePos};
        int32_t *field = fields[input_.ConsumeIntegralInRange<int>(0, 2)];
        int32_t value;
        switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: value = input_.ConsumeIntegral<int32_t>(); break;
        case 1: value = input_.ConsumeIntegralInRange<int32_t>(-2, 2); break;
        case 2: value = Nerix::ChannelRingCapacity + input_.ConsumeIntegralInRange<int32_t>(-1, 1); break;
        default: value = input_.ConsumeIntegralInRange<int32_t>(0, Nerix::ChannelRingCapacity); break;
        }
        Nerix::Store(*field, value);
        SetEvent(output_->DataEvent());
        broke_ = true;
    }

    void MakeImage() {
        if (images_.size() >= MaxImages) return;
        uint32_t payload = input_.ConsumeIntegralInRange<uint32_t>(0, 300000);
        std::string name = state_.regionName + "-image-" + std::to_string(images_.size());
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            Nerix::ImageHeaderSize + payload, name.c_str());
        if (mapping != nullptr) images_.push_back({name, mapping, payload});
    }

    const ServerImage *PickImage() {
        if (images_.empty()) return nullptr;
        return &images_[input_.ConsumeIntegralInRange<size_t>(0, images_.size() - 1)];
    }

    template <typename Message>
    void Send(const Message &message) {
        output_->Notify(&message, sizeof message, 2000);
    }

    void AnnounceImage() {
        const ServerImage *image = PickImage();
        if (image == nullptr) return;
        Nerix::ImageMessage message = {};
        message.type = Nerix::ImageMessageType;
        std::snprintf(message.mappingName, sizeof message.mappingName, "%s", image->name.c_str());
        message.imageSize = input_.ConsumeBool() ? image->payload : input_.ConsumeIntegral<uint32_t>();
        message.device = input_.ConsumeIntegralInRange<uint32_t>(0, 2);
        Send(message);
    }

    void PageEvent() {
        const ServerImage *image = PickImage();
        Nerix::PageEventMessage message = {};
        message.type = Nerix::PageEventMessageType;
        message.event = input_.ConsumeIntegralInRange<int32_t>(1, 2);
        if (image != nullptr) std::snprintf(message.mappingName, sizeof message.mappingName, "%s", image->name.c_str());
        message.width = input_.ConsumeIntegralInRange<int32_t>(1, 300);
        message.height = input_.ConsumeIntegralInRange<int32_t>(1, 300);
        message.raster = (message.width * 3 + 7) / 8 * 8 + input_.ConsumeIntegralInRange<int32_t>(0, 16);
        message.imageOffset = input_.ConsumeIntegralInRange<uint32_t>(0, 4096);
        message.format = nerix::detail::PageDisplayFormat;
        message.copies = 1;
        Send(message);
    }

    // A band of a page in bands, in an image mapping as a band buffer: rows
    // anywhere, on a page that may not go on from the band before.
    void BandEvent() {
        const ServerImage *image = PickImage();
        Nerix::BandEventMessage message = {};
        message.type = Nerix::PageEventMessageType;
        message.event = Nerix::PageEventBand;
        if (image != nullptr) std::snprintf(message.mappingName, sizeof message.mappingName, "%s", image->name.c_str());
        message.width = input_.ConsumeIntegralInRange<int32_t>(-1, 300);
        message.height = input_.ConsumeIntegralInRange<int32_t>(-1, 300);
        message.raster = (message.width * 3 + 7) / 8 * 8 + input_.ConsumeIntegralInRange<int32_t>(-4, 16);
        message.imageOffset = input_.ConsumeIntegralInRange<uint32_t>(0, 4096);
        message.format = nerix::detail::PageDisplayFormat;
        message.page = input_.ConsumeIntegralInRange<int32_t>(0, 3);
        message.firstRow = input_.ConsumeIntegralInRange<int32_t>(-1, 300);
        message.rows = input_.ConsumeIntegralInRange<int32_t>(-1, 300);
        Send(message);
    }

    void DeviceEvent() {
        Nerix::DeviceMessage message = {};
        message.type = Nerix::DeviceMessageType;
        message.device = input_.ConsumeIntegralInRange<uint32_t>(0, 2);
        message.opened = input_.ConsumeBool() ? 1 : 0;
        Send(message);
    }

    // The file behind a raster, to nothing or to part of it.
    void ShrinkImage() {
        const ServerImage *image = PickImage();
        if (image == nullptr) return;
        off_t size = input_.ConsumeBool() ? 0 : static_cast<off_t>(input_.ConsumeIntegralInRange<uint32_t>(0, image->payload));
        if (ftruncate(FileOf(image->mapping), size) == 0) broke_ = true;
    }

    // The region's file: to nothing, to its header, or anywhere short of its
    // end. Nothing of block 0 is left after the first two.
    void ShrinkRegion() {
        int choice = input_.ConsumeIntegralInRange<int>(0, 2);
        long page = sysconf(_SC_PAGESIZE);
        off_t size = choice == 0 ? 0
                     : choice == 1 ? page
                                   : page + input_.ConsumeIntegralInRange<off_t>(0, Nerix::ChannelRegionSize);
        if (ftruncate(regionFile_, size) != 0) return;
        broke_ = true;
        if (choice < 2) regionLost_ = true;
    }

    FuzzedDataProvider &input_;
    Client::State state_;
    Seen seen_;
    Nerix::ChannelWriter *output_ = nullptr;
    int regionFile_ = -1;
    std::vector<ServerImage> images_;
    std::string written_;
    bool broke_ = false;       // the input did something a sound server never does
    bool regionLost_ = false;  // block 0 is gone from the region's file
};

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool guarded = nerix::detail::GuardServerMappings();
    Nerix::Test::FuzzCheck(guarded, "the shrink guard is in place");
    static unsigned rounds = 0;
    FuzzedDataProvider input(data, size);
    Nerix::Test::ServerRound round(input, rounds++);
    round.Run();
    return 0;
}
