#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include "bounded_text.h"
#include "gsapi.h"

namespace Nerix {

GsHost *CurrentHost = nullptr;

GsHost::GsHost(const Settings &settings) : settings_(settings) {
    memset(&arguments, 0, sizeof(arguments));
    CurrentHost = this;
}

GsHost::~GsHost() {
    Shutdown();
    // A destroyed host must not be reached through CurrentHost any more.
    if (CurrentHost == this) CurrentHost = nullptr;
}

bool GsHost::BindLibrary() { return library.Bind(); }

void GsHost::BindOutput(ChannelWriter *outputWriter, DWORD outputTimeoutMs) {
    writer = outputWriter;
    timeoutMs = outputTimeoutMs;
}

bool GsHost::Start() {
    if (instance != nullptr) return false;
    const GsEntryPoints &gs = library.entry;
    if (gs.newInstance == nullptr) return false;
    if (gs.newInstance(&instance, this) < 0) {
        instance = nullptr;
        return false;
    }
    gs.setStdio(instance, HostStdin, HostStdout, HostStderr);
    pageEvents.ReadRequest();
    errorQuery.ReadRequest();
    images.KeepFreedImages(ClientRequested(KeptRastersVariable));
    // A ring hands pages over through page events only.
    images.UseRing(pageEvents.Requested() ? RequestedRasterRing() : 0);
    // Bands come with page events only, which tell the client the geometry.
    if (pageEvents.Requested()) bands.ReadRequest();
    if (bands.Requested()) {
        FillBandingDisplayCallback(bandingCallback);
        gs.setDisplayCallback(instance, &bandingCallback);
    } else {
        FillDisplayCallback(displayCallback);
        gs.setDisplayCallback(instance, reinterpret_cast<display_callback *>(&displayCallback));
    }

    BuildArguments(settings_.pdf13, arguments);
    int result = gs.initWithArgs(instance, arguments.count, arguments.vector);
    if (result == GsInfoResult) return false;
    initialised = true;
    if (result != 0) return false;

    int exitCode = 0;
    gs.runStringBegin(instance, 0, &exitCode);
    return true;
}

void GsHost::Run(const unsigned char *data, DWORD length) { Run(reinterpret_cast<const char *>(data), length); }

void GsHost::Run(const char *data, DWORD length) {
    const GsEntryPoints &gs = library.entry;
    if (abandoned || instance == nullptr || gs.runStringContinue == nullptr) return;
    int exitCode = 0;
    int result = gs.runStringContinue(instance, data, length, 0, &exitCode);
    // The library ends its string run at the first PostScript error, and every
    // later segment would then fail without being interpreted. A fresh run lets
    // the next segment run, as the server promises its client.
    if (IsPostScriptError(result)) {
        // A page given up while drawn in bands ends here (band_ring.h).
        bands.EndPage();
        gs.runStringBegin(instance, 0, &exitCode);
        if (errorQuery.Requested()) SendErrorMessage(result);
    }
}

int GsHost::RunInCurrentRun(void *context, const char *postScript) {
    GsHost *host = static_cast<GsHost *>(context);
    const GsEntryPoints &gs = host->library.entry;
    int exitCode = 0;
    int result = gs.runStringContinue(host->instance, postScript, static_cast<unsigned int>(strlen(postScript)), 0,
                                      &exitCode);
    if (IsPostScriptError(result)) gs.runStringBegin(host->instance, 0, &exitCode);
    return result;
}

void GsHost::SendErrorMessage(int code) {
    ErrorMessage message;
    errorQuery.Describe(code, RunInCurrentRun, this, &message);
    if (writer != nullptr) writer->Notify(&message, sizeof(message), timeoutMs);
}

void GsHost::Shutdown() {
    if (abandoned) {
        images.CloseAll();
        bands.CloseAll();
        return;
    }
    if (initialised) {
        library.entry.exitInterpreter(instance);
        initialised = false;
    }
    if (instance != nullptr) {
        library.entry.deleteInstance(instance);
        instance = nullptr;
    }
    if (library.IsBound()) library.Unbind();
}

void GsHost::WriteText(const char *text, int length) {
    if (errorQuery.Capture(text, length)) return;
    if (writer != nullptr && length > 0) writer->WriteAll(text, static_cast<DWORD>(length), timeoutMs);
}

void GsHost::AnnounceDevice(void *device, bool opened) {
    if (!opened) bands.DeviceClosed();
    // Unused bytes are cleared so that nothing of the server's stack reaches the client.
    DeviceMessage message;
    memset(&message, 0, sizeof(message));
    message.type = DeviceMessageType;
    message.device = WireValue(device);
    message.opened = opened ? 1 : 0;
    if (writer != nullptr) writer->Notify(&message, sizeof(message), timeoutMs);
}

void GsHost::AnnounceSize(const unsigned char *raster, int width, int height, int stride, unsigned format) {
    pageEvents.NoteSize(raster, width, height, stride, format);
    if (!pageEvents.Requested() || writer == nullptr) return;
    PageEventMessage message = pageEvents.Message(images, PageEventSize, 0, 0);
    writer->Notify(&message, sizeof(message), timeoutMs);
}

// The interpreter goes on with the raster only once the client has answered
// (or the time-out gave up on it): the client reads the page meanwhile.
void GsHost::AnnouncePage(int copies, int flush) {
    if (!pageEvents.Requested() || writer == nullptr) return;
    PageEventMessage message = pageEvents.Message(images, PageEventPage, copies, flush);
    // After copypage (flush 0) the next page draws on top of this one: it
    // stays in the interpreter's raster.
    if (images.RingSize() != 0 && flush != 0 && message.mappingName[0] != '\0' && HandOverPage())
        message.event = PageEventHandedOver;
    writer->Notify(&message, sizeof(message), timeoutMs);
}

// Waits while the client holds every other mapping of the ring, as long as
// it lives and at most RingWaitMs; a client that let a wait run out is not
// waited for again until it gives a page back, so one that keeps its pages
// costs one wait, not one a page. A page not handed over goes out as a plain
// page event, read in the handler as without the ring: nothing is lost.
bool GsHost::HandOverPage() {
    const unsigned char *raster = pageEvents.Raster();
    DWORD waited = 0;
    DWORD sleepMs = 1;
    for (;;) {
        bool madeSpare = false;
        HandOverResult result = images.HandOver(raster, pageEvents.RasterBytes(), &madeSpare);
        if (result == HandOverResult::HandedOver) {
            ringWaitRanOut = false;
            if (madeSpare) SendImageMessage(*images.Holding(raster));
            return true;
        }
        if (result == HandOverResult::NotHanded) return false;
        DWORD bound = std::min<DWORD>(timeoutMs, RingWaitMs);
        if (ringWaitRanOut || waited >= bound || !writer->PeerAlive()) {
            ringWaitRanOut = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        waited += sleepMs;
        sleepMs = std::min<DWORD>(sleepMs * 2, RingWaitSliceMs);
    }
}

void *GsHost::AllocateImage(void *handle, void *device, uint64_t size) {
    // Declined, the interpreter draws the page in bands (rectangle requests).
    if (bands.DrawsInBands(size)) return nullptr;
    // A request past what unsigned long holds is still refused (and numbered) as too large.
    unsigned long asked = static_cast<unsigned long>(std::min<uint64_t>(size, ULONG_MAX));
    const SharedImage *image = images.Create(handle, device, asked);
    if (image == nullptr) return nullptr;

    SendImageMessage(*image);
    return image->data;
}

void GsHost::SendImageMessage(const SharedImage &image) {
    const ImageHeader *header = ImageRegistry::HeaderOf(image);
    ImageMessage message;
    memset(&message, 0, sizeof(message));
    message.type = ImageMessageType;
    CopyText(message.mappingName, sizeof(message.mappingName), header->mappingName);
    message.imageSize = header->imageSize;
    message.device = header->device;
    // The client has answered before the interpreter receives the memory,
    // unless the time-out gave up on it; the memory is handed out either way.
    if (writer != nullptr) writer->Notify(&message, sizeof(message), timeoutMs);
}

void GsHost::NoteGeometry(int width, int height, int stride, unsigned format) {
    if (bands.Requested()) bands.NoteGeometry(width, height, stride, format);
}

int GsHost::AdjustBandHeight(int bandHeight) { return bands.Requested() ? bands.AdjustBandHeight(bandHeight) : 0; }

// The band out is finished and goes to the client, which answers once it
// has taken it; the buffer stays the client's until it gives it back.
BandAnswer GsHost::RequestBand(BandRequest *band) {
    if (!bands.Requested()) return BandAnswer::PageDone;
    if (bands.BandOut()) {
        BandEventMessage message = bands.FinishBand();
        if (writer != nullptr) writer->Notify(&message, sizeof(message), timeoutMs);
    }
    if (bands.PageDrawn()) {
        bands.EndPage();
        return BandAnswer::PageDone;
    }
    if (WaitForBandBuffer() && bands.NextBand(band)) return BandAnswer::Band;
    BandEventMessage givenUp = bands.GiveUpPage();
    if (writer != nullptr) writer->Notify(&givenUp, sizeof(givenUp), timeoutMs);
    return BandAnswer::NoBuffer;
}

// As for a raster ring's page: a client that holds every buffer is waited
// for as long as it lives, at most RingWaitMs, and not again until it gives
// one back; then the page is given up rather than the server held.
bool GsHost::WaitForBandBuffer() {
    DWORD waited = 0;
    DWORD sleepMs = 1;
    for (;;) {
        bands.Reclaim();
        if (!bands.AllHeld()) {
            bandWaitRanOut = false;
            return true;
        }
        DWORD bound = std::min<DWORD>(timeoutMs, RingWaitMs);
        if (bandWaitRanOut || waited >= bound || writer == nullptr || !writer->PeerAlive()) {
            bandWaitRanOut = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        waited += sleepMs;
        sleepMs = std::min<DWORD>(sleepMs * 2, RingWaitSliceMs);
    }
}

void GsHost::ReleaseImage(void *memory) { images.Release(memory); }

void SetShutdownTimeout() {
    if (CurrentHost != nullptr) CurrentHost->SetTimeout(ShutdownTimeoutMs);
}

}  // namespace Nerix
