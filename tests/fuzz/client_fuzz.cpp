// Fuzz target: the reference client's side of the output channel, as a
// hostile or broken server would fill it.
//
// The input plays the server: it creates image mappings of sizes of its
// choosing, announces them with image messages whose names and sizes may be
// wrong, opens and closes devices, sends page events (the raster's mapping,
// offset, geometry, row length and format, any of them wrong), and writes
// output. The client's message handlers and output handling run on it as its
// pump runs them.
//
// What must hold: no crash; an image the client hands out lies inside the
// mapping it mapped, and so does every page; the output comes out as it went
// in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "client_state.h"
#include "display_messages.h"
#include "prologue.h"
#include "fuzz_check.h"

namespace Nerix::Test {
namespace {

using nerix::Client;
using nerix::detail::OnDeviceMessage;
using nerix::detail::OnExtensionMessage;
using nerix::detail::OnImageMessage;
using nerix::detail::ProcessOutput;
using nerix::detail::ReleaseImage;
using Nerix::DeviceMessage;
using Nerix::DeviceMessageType;
using Nerix::ImageMessage;
using Nerix::ImageMessageType;
using Nerix::PageEventMessage;
using Nerix::PageEventMessageType;

constexpr size_t MaxOperations = 40;
constexpr size_t MaxImages = 6;



// The end of the view that holds `address`, or null when it lies in none.
const unsigned char *ViewEnd(const void *address) {
    // VirtualQuery describes the run of pages that starts at BaseAddress, which may lie below
    // `address`, so the end is counted from BaseAddress and not from the pointer passed in.
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) == 0) return nullptr;
    return static_cast<const unsigned char *>(info.BaseAddress) + info.RegionSize;
}

// Fails the run unless `length` bytes from `begin` fit before the end of the view, then reads from
// them, so memory that cannot be read shows as a crash here.
void CheckInsideAView(const unsigned char *begin, uint64_t length, const char *what) {
    const unsigned char *end = ViewEnd(begin);
    FuzzCheck(end != nullptr, what, "not in any view");
    // The length is compared with the room left instead of adding it to `begin`, so a huge length
    // cannot wrap the pointer. A null end has already stopped the run above.
    FuzzCheck(length <= static_cast<uint64_t>(end - begin), what,
          std::to_string(length) + " bytes, " + std::to_string(end - begin) + " mapped");
    // The volatile sum keeps the reads from being optimised away. For 1000 bytes they touch
    // offsets 0, 512 and 999; for 0 bytes nothing is read, and the guard keeps `length - 1` from
    // wrapping.
    volatile unsigned char sum = 0;
    for (uint64_t i = 0; i < length; i += 512) sum = sum + begin[i];
    if (length > 0) sum = sum + begin[length - 1];
}

// What the process keeps between inputs: a reader to dispatch messages as
// the client's own reader does.
class Fixture {
public:
    // The process id in the name keeps fuzzers running side by side apart. The region has to exist
    // before the reader is made, since the reader is given only its name.
    Fixture() {
        regionName = "nerix-fuzz-client-" + std::to_string(GetCurrentProcessId());
        if (!region.Create(regionName.c_str())) FuzzFailure("the region", region.Problem());
        output = new Nerix::ChannelReader(regionName.c_str(), Nerix::ServerOutputBlock);
        if (output->Block() == nullptr) FuzzFailure("the reader");
    }

    std::string regionName;
    Nerix::RegionBuilder region;
    Nerix::ChannelReader *output = nullptr;
    // Counts on across inputs instead of starting again with each round, so a new mapping does not
    // take the name of an earlier one.
    unsigned mappingsMade = 0;
};

Fixture &TheFixture() {
    static Fixture *fixture = new Fixture;  // lives as long as the process
    return *fixture;
}

// A plain record that is copied into the round's list and closes nothing itself; ClientRound's
// destructor closes the handle. `payload` is the size really allocated, whatever the header or a
// message claims.
struct ServerImage {
    std::string name;
    HANDLE mapping;
    uint32_t payload;  // bytes behind the header
};

// One input's run with a fresh client state. The reader, which outlives the round, is given the
// address of `state_`, and the text callback captures `this`, so the object must stay where it is
// and messages may be dispatched only while it lives.
class ClientRound {
public:
    ClientRound(FuzzedDataProvider &input, Fixture &fixture) : input_(input), fixture_(fixture) {
        // False for one value in eight, so some rounds run with page capture switched off.
        state_.options.capturePages = input.ConsumeIntegralInRange<int>(0, 7) != 0;
        state_.callbacks.onText = [this](const char *text, size_t length) { textOut_.append(text, length); };
        // The check runs inside the callback, while the handler that reports the image is still at
        // work, and not after the round.
        state_.callbacks.onImage = [](const nerix::Image &image) {
            CheckInsideAView(image.memory, image.imageSize, "an image lies inside its mapping");
        };
        state_.callbacks.onPage = [](const nerix::Page &page) {
            // Width and height must be positive before the length below is worked out, because the
            // casts to unsigned would turn negative values into huge ones. The row is widened to
            // 64 bits so that three times the width cannot overflow.
            FuzzCheck(page.width > 0 && page.height > 0 && page.stride >= 3 * static_cast<int64_t>(page.width),
                      "a page's geometry");
            // The last row counts only its pixels, without padding. Width 3, height 2 and stride
            // 16 give 16 * 1 + 9 = 25 bytes.
            uint64_t length = static_cast<uint64_t>(page.stride) * static_cast<uint64_t>(page.height - 1) +
                              3 * static_cast<uint64_t>(page.width);
            CheckInsideAView(page.rgb, length, "a page lies inside its mapping");
        };
        fixture.output->SetHandler(ImageMessageType, OnImageMessage, &state_);
        fixture.output->SetHandler(DeviceMessageType, OnDeviceMessage, &state_);
        fixture.output->SetHandler(PageEventMessageType, OnExtensionMessage, &state_);
    }

    ~ClientRound() {
        // The client's images are released before the server's handles are closed, and the map is
        // emptied so that no released entry is left when `state_` is destroyed.
        for (auto &entry : state_.images) ReleaseImage(entry.second);
        state_.images.clear();
        for (ServerImage &image : images_) CloseHandle(image.mapping);
    }

    void Run() {
        // The operation count bounds a round even when single operations use few bytes of input.
        for (size_t done = 0; done < MaxOperations && input_.remaining_bytes() > 0; ++done) {
            switch (input_.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: MakeImage(); break;
            case 1: AnnounceImage(); break;
            case 2: AnnounceDevice(); break;
            case 3:
            case 4: PageEvent(); break;
            default: Output(); break;
            }
        }
        // Compared once over the whole round, so text must neither be held back by ProcessOutput
        // nor altered by the messages handled between pieces.
        FuzzCheck(textOut_ == textIn_, "the output comes out as it went in");
    }

private:
    void MakeImage() {
        if (images_.size() >= MaxImages) return;
        // Half the images have at most 64 bytes, so the small offsets PageEvent draws can also
        // fall at or past their end.
        uint32_t payload = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<uint32_t>(0, 64)
                                                : input_.ConsumeIntegralInRange<uint32_t>(0, 200000);
        std::string name = fixture_.regionName + "-image-" + std::to_string(fixture_.mappingsMade++);
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            Nerix::ImageHeaderSize + payload, name.c_str());
        if (mapping == nullptr) return;
        void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        if (view != nullptr) {
            Nerix::ImageHeader header = {};
            // The header may claim any size, independently of the size a later message claims for
            // the same image.
            header.imageSize = input_.ConsumeBool() ? payload : input_.ConsumeIntegral<uint32_t>();
            std::snprintf(header.mappingName, sizeof header.mappingName, "%s", name.c_str());
            std::memcpy(view, &header, sizeof header);
            // The open handle keeps the mapping and its header alive after the server's view is
            // gone, so the client can still open it by name.
            UnmapViewOfFile(view);
        }
        images_.push_back({name, mapping, payload});
    }

    // For a payload of 1000 this claims 1001 to 6000, any 32-bit number, 500, or, in two cases of
    // five, the true 1000.
    uint32_t SizeClaim(uint32_t payload) {
        switch (input_.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return payload + input_.ConsumeIntegralInRange<uint32_t>(1, 5000);
        case 1: return input_.ConsumeIntegral<uint32_t>();
        case 2: return payload / 2;
        default: return payload;
        }
    }

    void AnnounceImage() {
        unsigned char area[Nerix::ChannelMessageAreaSize] = {};
        ImageMessage message = {};
        message.type = input_.ConsumeIntegralInRange<int>(0, 7) == 0 ? input_.ConsumeIntegralInRange<int32_t>(-1, 3)
                                                                     : ImageMessageType;
        uint32_t payload = 0;
        // Must come before SizeClaim, because it also sets the payload on which the claim is
        // based.
        NameChoice(message.mappingName, payload);
        message.imageSize = SizeClaim(payload);
        // The same small range as in AnnounceDevice, so images and device messages often meet on
        // one number, in any order.
        message.device = input_.ConsumeIntegralInRange<uint32_t>(0, 3);
        std::memcpy(area, &message, sizeof message);
        fixture_.output->HandleMessage(area);
    }

    void AnnounceDevice() {
        unsigned char area[Nerix::ChannelMessageAreaSize] = {};
        DeviceMessage message = {};
        message.type = DeviceMessageType;
        message.device = input_.ConsumeIntegralInRange<uint32_t>(0, 3);
        // Half the time exactly 1, otherwise any byte, so the flag is also 0 or something above 1.
        // Nothing here makes a close wait for an open.
        message.opened = input_.ConsumeBool() ? 1 : input_.ConsumeIntegral<uint8_t>();
        std::memcpy(area, &message, sizeof message);
        fixture_.output->HandleMessage(area);
    }

    // A mapping name of the images made so far, or one that is wrong.
    void NameChoice(char (&field)[100], uint32_t &payload) {
        payload = 0;
        std::memset(field, 0, sizeof field);
        switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: std::memset(field, 'm', sizeof field); break;  // no terminator
        case 1:
            std::snprintf(field, sizeof field, "%s", fixture_.regionName.c_str());
            // The room the channel region would have behind an image header, so a size claim based
            // on it can fit the region although no image was put there.
            payload = static_cast<uint32_t>(Nerix::ChannelRegionSize) - Nerix::ImageHeaderSize;
            break;
        case 2: std::snprintf(field, sizeof field, "%s-missing", fixture_.regionName.c_str()); break;
        case 3: break;  // empty
        default:
            // With no image made yet, the name stays empty and the payload 0, as in the case
            // above.
            if (!images_.empty()) {
                const ServerImage &image = images_[input_.ConsumeIntegralInRange<size_t>(0, images_.size() - 1)];
                std::snprintf(field, sizeof field, "%s", image.name.c_str());
                payload = image.payload;
            }
            break;
        }
    }

    // Keeps the sensible value in four cases of six; the others give any 32-bit number or one from
    // -2 to 2, around the zero and negative limits.
    int32_t Measure(int32_t sensible) {
        switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return input_.ConsumeIntegral<int32_t>();
        case 1: return input_.ConsumeIntegralInRange<int32_t>(-2, 2);
        default: return sensible;
        }
    }

    void PageEvent() {
        unsigned char area[Nerix::ChannelMessageAreaSize] = {};
        PageEventMessage message = {};
        message.type = PageEventMessageType;
        message.event = input_.ConsumeIntegralInRange<int>(0, 7) == 0 ? input_.ConsumeIntegralInRange<int32_t>(-1, 4)
                                                                      : input_.ConsumeIntegralInRange<int32_t>(1, 2);
        uint32_t payload = 0;
        NameChoice(message.mappingName, payload);
        int32_t width = input_.ConsumeIntegralInRange<int32_t>(1, 200);
        int32_t height = input_.ConsumeIntegralInRange<int32_t>(1, 200);
        // Rounds the row of three bytes a pixel up to a multiple of 8: width 5 gives 15 bytes and
        // a stride of 16. It uses the width before Measure may replace it, so each of the three
        // fields can be wrong on its own.
        int32_t stride = (width * 3 + 7) / 8 * 8;
        message.width = Measure(width);
        message.height = Measure(height);
        message.raster = Measure(stride);
        switch (input_.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: message.imageOffset = input_.ConsumeIntegral<uint32_t>(); break;
        // The payload's last byte: the offset itself is inside, but even a single pixel of three
        // bytes runs past the end. An empty payload gives 0 instead of wrapping.
        case 1: message.imageOffset = payload > 0 ? payload - 1 : 0; break;
        default: message.imageOffset = input_.ConsumeIntegralInRange<uint32_t>(0, 64); break;
        }
        message.format = input_.ConsumeIntegralInRange<int>(0, 7) == 0 ? input_.ConsumeIntegral<uint32_t>()
                                                                       : nerix::detail::PageDisplayFormat;
        message.copies = input_.ConsumeIntegralInRange<int32_t>(0, 2);
        message.flush = input_.ConsumeIntegralInRange<int32_t>(0, 1);
        std::memcpy(area, &message, sizeof message);
        fixture_.output->HandleMessage(area);
    }

    // Output in segments cut anywhere, as the pump takes them from the ring.
    void Output() {
        std::string text = input_.ConsumeRandomLengthString(300);
        textIn_ += text;
        size_t at = 0;
        while (at < text.size()) {
            // At least one byte is taken each time, so the loop ends even when the input is used
            // up and each draw gives 1. A text of 10 bytes with draws of 4 and 300 goes out as 4
            // and 6.
            size_t piece = std::min(text.size() - at, input_.ConsumeIntegralInRange<size_t>(1, 300));
            ProcessOutput(&state_, reinterpret_cast<const unsigned char *>(text.data()) + at, piece);
            at += piece;
        }
    }

    FuzzedDataProvider &input_;
    Fixture &fixture_;
    Client::State state_;
    std::vector<ServerImage> images_;
    std::string textIn_, textOut_;
};

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    // The round is destroyed on return, which releases its images and mappings before the next
    // input; only the fixture carries over.
    Nerix::Test::ClientRound round(input, Nerix::Test::TheFixture());
    round.Run();
    return 0;
}
