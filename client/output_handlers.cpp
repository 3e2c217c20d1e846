// The pump's handlers of the output channel: image mappings announced and
// withdrawn, devices opened and closed, page events, error messages and the
// interpreter's text. They trust nothing a message says about a mapping that
// the mapping itself does not confirm: a broken or hostile server must not
// send the client past a view's end.
#include "client_state.h"

#include <atomic>
#include <cstring>

#include "display_messages.h"
#include "mapping_guard.h"
#include "prologue.h"

namespace nerix {
namespace {

using Nerix::DeviceMessage;
using Nerix::ImageHeaderSize;
using Nerix::ImageMessage;
using Nerix::PageEventMessage;

// The mapping name of a message field, which need not hold a terminator.
template <size_t Size>
size_t FieldLength(const char (&field)[Size]) {
    size_t length = 0;
    while (length < Size && field[length] != '\0') ++length;
    return length;
}

template <size_t Size>
std::string FieldText(const char (&field)[Size]) {
    return std::string(field, FieldLength(field));
}

template <size_t Size>
bool FieldIs(const char (&field)[Size], const std::string &text) {
    size_t length = FieldLength(field);
    return length == text.size() && std::memcmp(field, text.data(), length) == 0;
}

}  // namespace

namespace detail {

bool ReleaseImage(MappedImage &mapped) {
    bool shrank = ViewShrank(mapped.view);
    if (mapped.view != nullptr) UnmapViewOfFile(mapped.view);
    if (mapped.mapping != nullptr) CloseHandle(mapped.mapping);
    mapped.view = nullptr;
    mapped.mapping = nullptr;
    return shrank;
}

// A raster let go after the server shrank it is still the server's failure:
// the pages read from it were zeros.
static void ReleaseImageOf(Client::State *state, const std::string &name, MappedImage &mapped) {
    if (ReleaseImage(mapped) && state->shrunkRaster.empty()) state->shrunkRaster = name;
}

static void ReleaseImageNamed(Client::State *state, const std::string &name) {
    auto found = state->images.find(name);
    if (found == state->images.end()) return;
    ReleaseImageOf(state, name, found->second);
    state->images.erase(found);
}

static void ReleaseImagesOfDevice(Client::State *state, uint32_t device) {
    for (auto entry = state->images.begin(); entry != state->images.end();) {
        if (entry->second.image.device != device) {
            ++entry;
            continue;
        }
        ReleaseImageOf(state, entry->first, entry->second);
        entry = state->images.erase(entry);
    }
}

// The bytes a view holds from its start: what the server's mapping really
// has, whatever its message says.
static uint64_t ViewSize(const void *view) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
    return info.RegionSize;
}

void OnImageMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    ImageMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    std::string name = FieldText(message.mappingName);

    MappedImage mapped;
    // A kept raster handed out again (ServerOptions::keepRasters) comes under
    // the name this client has mapped already: the view it holds is the
    // mapping's whole, and a new one would only fault its pages in again.
    auto held = state->images.find(name);
    if (held != state->images.end()) {
        mapped = held->second;
        state->images.erase(held);
    } else {
        mapped.mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (mapped.mapping != nullptr) mapped.view = MapViewOfFile(mapped.mapping, FILE_MAP_READ, 0, 0, 0);
    }
    // An image that claims more memory than its mapping holds would send
    // whoever reads it, the pages captured from it included, past the
    // mapping's end.
    if (mapped.view == nullptr ||
        ViewSize(mapped.view) < static_cast<uint64_t>(ImageHeaderSize) + message.imageSize) {
        ReleaseImageOf(state, name, mapped);
        return;
    }
    mapped.image.mappingName = name;
    mapped.image.imageSize = message.imageSize;
    mapped.image.device = message.device;
    mapped.image.memory = static_cast<const unsigned char *>(mapped.view) + ImageHeaderSize;

    // Without page events the protocol's own rule holds: the newest mapping
    // of a device is its raster. With them, the size events say which
    // mapping a raster replaced (OnPageEvent).
    if (!state->options.capturePages) ReleaseImagesOfDevice(state, message.device);
    state->images[name] = mapped;
    if (state->callbacks.onImage) state->callbacks.onImage(mapped.image);
}

static void OnErrorMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (!state->options.reportErrors) return;
    Nerix::ErrorMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    InterpreterError error;
    error.code = message.code;
    error.name.assign(message.errorName, strnlen(message.errorName, sizeof message.errorName));
    error.command.assign(message.command, strnlen(message.command, sizeof message.command));
    {
        detail::ScopedLock guard(state->lock);
        if (state->interpreterErrors++ == 0) state->firstError = error;
    }
    if (state->callbacks.onError) state->callbacks.onError(error);
}

void OnDeviceMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    DeviceMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    if (state->callbacks.onDevice) state->callbacks.onDevice(message.device, message.opened != 0);
    if (message.opened == 0) {
        ReleaseImagesOfDevice(state, message.device);
        // The raster's own device value may differ from the device's: once
        // the device has closed, its raster is gone as well.
        if (!state->rasterName.empty()) ReleaseImageNamed(state, state->rasterName);
        state->rasterName.clear();
    }
}

// The raster that a page event describes, or null when it does not lie
// whole inside the mapping it names or is not in the client's format. The
// mapping is nearly always the one the last size event named.
static const unsigned char *PageRaster(Client::State *state, const PageEventMessage &message) {
    if (message.format != detail::PageDisplayFormat || message.width <= 0 || message.height <= 0) return nullptr;
    if (int64_t{message.raster} < int64_t{message.width} * 3) return nullptr;
    const Image *image = nullptr;
    if (FieldIs(message.mappingName, state->rasterName)) {
        auto found = state->images.find(state->rasterName);
        if (found != state->images.end()) image = &found->second.image;
    } else {
        auto found = state->images.find(FieldText(message.mappingName));
        if (found != state->images.end()) image = &found->second.image;
    }
    if (image == nullptr) return nullptr;
    uint64_t end = uint64_t{message.imageOffset} + uint64_t(message.raster) * uint64_t(message.height);
    if (end > image->imageSize) return nullptr;
    return image->memory + message.imageOffset;
}

// The page handed over in a ring's mapping, its view opened for writing at
// the first page in it; null when the raster does not lie whole inside.
// The view of a ring's mapping (a raster ring's or a band buffer), opened for
// writing at the first page or band in it; empty when it does not open.
static std::shared_ptr<RingView> RingViewNamed(Client::State *state, const std::string &name) {
    std::shared_ptr<RingView> &view = state->ringViews[name];
    if (!view) {
        auto opened = std::make_shared<RingView>();
        opened->mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
        if (opened->mapping != nullptr)
            opened->view = static_cast<unsigned char *>(MapViewOfFile(opened->mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (opened->view == nullptr || ViewSize(opened->view) < ImageHeaderSize) {
            state->ringViews.erase(name);
            return nullptr;
        }
        opened->size = ViewSize(opened->view);
        view = opened;
    }
    return view;
}

static const unsigned char *HandedOverRaster(Client::State *state, const PageEventMessage &message,
                                             std::shared_ptr<RingView> *ring) {
    std::shared_ptr<RingView> view = RingViewNamed(state, FieldText(message.mappingName));
    if (!view) return nullptr;
    *ring = view;
    if (message.format != detail::PageDisplayFormat || message.width <= 0 || message.height <= 0) return nullptr;
    if (int64_t{message.raster} < int64_t{message.width} * 3) return nullptr;
    uint64_t end = uint64_t{ImageHeaderSize} + message.imageOffset + uint64_t(message.raster) * uint64_t(message.height);
    if (end > view->size) return nullptr;
    return view->view + ImageHeaderSize + message.imageOffset;
}

// Gives the page back to the server when the last copy of its hold ends, on
// whichever thread that is: every read of the pixels comes before it.
class HandedOverPage {
public:
    explicit HandedOverPage(std::shared_ptr<RingView> view) : ring(std::move(view)) {}
    HandedOverPage(const HandedOverPage &) = delete;
    HandedOverPage &operator=(const HandedOverPage &) = delete;
    ~HandedOverPage() {
        auto *header = reinterpret_cast<Nerix::ImageHeader *>(ring->view);
        std::atomic_ref<uint32_t>(header->handedOver).store(0, std::memory_order_release);
    }

private:
    std::shared_ptr<RingView> ring;
};

// Pump thread only.
void ReportFailure(Client::State *state, FailureKind kind, int page, const std::string &detail) {
    {
        detail::ScopedLock guard(state->lock);
        ++state->failures;
    }
    if (state->callbacks.onFailure) state->callbacks.onFailure(Failure{kind, page, detail});
}

// Runs while the server waits for the answer: the interpreter cannot touch
// the raster until this handler has returned.
static void OnPageEvent(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (!state->options.capturePages) return;
    PageEventMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    if (message.event == Nerix::PageEventSize) {
        // The device draws into this mapping from now on; the raster it drew
        // into before is freed on the server's side already.
        std::string name = FieldText(message.mappingName);
        if (!state->rasterName.empty() && state->rasterName != name) ReleaseImageNamed(state, state->rasterName);
        state->rasterName = name;
        return;
    }
    bool handedOver = message.event == Nerix::PageEventHandedOver;
    if (message.event != Nerix::PageEventPage && !handedOver) return;
    // Given back when this handler ends, unless onPage kept a copy of the hold.
    std::shared_ptr<RingView> ring;
    const unsigned char *handedRaster = handedOver ? HandedOverRaster(state, message, &ring) : nullptr;
    std::shared_ptr<const void> hold;
    if (ring) hold = std::make_shared<HandedOverPage>(ring);
    int ended = 0;
    {
        detail::ScopedLock guard(state->lock);
        ended = ++state->pagesEnded;
    }
    if (message.width <= 0 || message.height <= 0) {
        ReportFailure(state, FailureKind::EmptyPage, ended,
                      "the page is " + std::to_string(message.width) + " x " + std::to_string(message.height) +
                          " pixels");
        return;
    }
    const unsigned char *raster = handedOver ? handedRaster : PageRaster(state, message);
    if (raster == nullptr) {
        ReportFailure(state, FailureKind::PageLost, ended,
                      "no raster for a page of " + std::to_string(message.width) + " x " +
                          std::to_string(message.height) + " pixels: the interpreter found no memory for it");
        return;
    }
    Page page;
    {
        detail::ScopedLock guard(state->lock);
        page.number = ++state->pagesCaptured;
    }
    page.width = message.width;
    page.height = message.height;
    page.stride = message.raster;
    page.rgb = raster;
    page.hold = hold;
    if (state->callbacks.onPage) state->callbacks.onPage(page);
}

// Whether a band event describes rows that lie whole in the band buffer's
// view and go on the page the bands before it began.
static bool BandFits(const Client::State *state, const Nerix::BandEventMessage &message, const RingView &view) {
    if (message.format != detail::PageDisplayFormat || message.width <= 0 || message.height <= 0) return false;
    if (int64_t{message.raster} < int64_t{message.width} * 3) return false;
    if (message.rows <= 0 || message.firstRow < 0 || int64_t{message.firstRow} + message.rows > message.height)
        return false;
    uint64_t end = uint64_t{ImageHeaderSize} + message.imageOffset + uint64_t(message.raster) * uint64_t(message.rows);
    if (end > view.size) return false;
    if (message.firstRow == 0) return true;
    const auto &page = state->bandedPage;
    return page.open && message.page == page.serverPage && message.width == page.width &&
           message.height == page.height && message.raster == page.stride && message.firstRow == page.nextRow;
}

void OnBandEvent(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (!state->options.capturePages || state->options.bandBytes == 0) return;
    Nerix::BandEventMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    auto &page = state->bandedPage;
    if (message.rows == 0) {
        // The server gave the page up (the client held every buffer too long).
        bool begun = page.open && message.page == page.serverPage;
        page.open = false;
        int ended = page.number;
        if (!begun) {
            detail::ScopedLock guard(state->lock);
            ended = ++state->pagesEnded;
        }
        ReportFailure(state, FailureKind::PageLost, ended,
                      "the server gave up a page drawn in bands at row " + std::to_string(message.firstRow) +
                          ": no band buffer came back in time");
        return;
    }
    // The buffer goes back when this handler ends, unless onBand kept a copy
    // of the hold: also when the band is of no use.
    std::shared_ptr<RingView> view = RingViewNamed(state, FieldText(message.mappingName));
    std::shared_ptr<const void> hold;
    if (view) hold = std::make_shared<HandedOverPage>(view);
    bool first = message.firstRow == 0;
    if (first && page.open) {
        // The page before stopped short of its end: the server gave it up.
        page.open = false;
        ReportFailure(state, FailureKind::PageLost, page.number,
                      "the page drawn in bands ended at row " + std::to_string(page.nextRow) + " of " +
                          std::to_string(page.height));
    }
    if (!first && !page.open) return;  // a band of a page lost already
    if (first) {
        detail::ScopedLock guard(state->lock);
        ++state->pagesEnded;
    }
    if (!view || !BandFits(state, message, *view)) {
        page.open = false;
        int ended = 0;
        {
            detail::ScopedLock guard(state->lock);
            ended = state->pagesEnded;
        }
        ReportFailure(state, FailureKind::PageLost, ended,
                      "a band of rows " + std::to_string(message.firstRow) + " to " +
                          std::to_string(int64_t{message.firstRow} + message.rows) +
                          " does not lie in its buffer or on its page");
        return;
    }
    if (first) {
        detail::ScopedLock guard(state->lock);
        page.number = ++state->pagesCaptured;
        page.open = true;
        page.serverPage = message.page;
        page.width = message.width;
        page.height = message.height;
        page.stride = message.raster;
        page.nextRow = 0;
    }
    Band band;
    band.page = page.number;
    band.width = message.width;
    band.height = message.height;
    band.firstRow = message.firstRow;
    band.rows = message.rows;
    band.stride = message.raster;
    band.rgb = view->view + ImageHeaderSize + message.imageOffset;
    band.hold = hold;
    page.nextRow += message.rows;
    if (band.Last()) page.open = false;
    if (state->callbacks.onBand) state->callbacks.onBand(band);
}

// Slot 0 carries the extensions the client asks for, told apart by the
// message's second integer: page events, bands and error messages.
void OnExtensionMessage(void *messageArea, void *context) {
    int32_t event = 0;
    std::memcpy(&event, static_cast<const unsigned char *>(messageArea) + sizeof(int32_t), sizeof event);
    if (event == Nerix::ErrorMessageEvent) OnErrorMessage(messageArea, context);
    else if (event == Nerix::PageEventBand) OnBandEvent(messageArea, context);
    else OnPageEvent(messageArea, context);
}

void ProcessOutput(Client::State *state, const unsigned char *bytes, size_t length) {
    const char *text = reinterpret_cast<const char *>(bytes);
    // The log is the pump's: a new name waits here until its text comes.
    // The flag spares every other segment the session's lock.
    if (state->documentRenamed.exchange(false)) {
        detail::ScopedLock guard(state->lock);
        state->errorLog.Rename(state->documentName);
    }
    // A log that cannot be written must not end the session.
    state->errorLog.Take(text, length);
    if (length != 0 && state->callbacks.onText) state->callbacks.onText(text, length);
}

}  // namespace detail
}  // namespace nerix
