// What the client's session keeps (Client::State) and the handlers its pump
// runs on the output channel. Internal to the library: the pump's handlers
// are here, out of client.cpp, so that the fuzz targets drive the very code
// the pump runs on a hostile server's messages.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "nerix/client.h"
#include "error_log.h"
#include "platform.h"
#include "region_builder.h"
#include "channel.h"
#include "session_folder.h"

namespace nerix {

struct MappedImage {
    HANDLE mapping = nullptr;
    void *view = nullptr;
    Image image;
};

// A view of a raster ring's mapping, opened for writing so that a page
// handed over in it can be given back; shared by the pages held in it.
struct RingView {
    HANDLE mapping = nullptr;
    unsigned char *view = nullptr;  // the mapping's header
    uint64_t size = 0;              // bytes the view holds, header included
    RingView() = default;
    RingView(const RingView &) = delete;
    RingView &operator=(const RingView &) = delete;
    ~RingView() {
        if (view != nullptr) UnmapViewOfFile(view);
        if (mapping != nullptr) CloseHandle(mapping);
    }
};

struct Client::State {
    // Defined in client.cpp: the library has always exported it (its symbols file).
    State();
    ServerOptions options;
    Callbacks callbacks;
    std::string lastError;

    std::string regionName;
    Nerix::RegionBuilder region;
    Nerix::SessionFolder folder;
    bool abortAnswered = false;
    // The interpreter holds back a token that input may still continue
    // (`showpage` at the very end of a file): Close ends it with a newline.
    bool endsInsideToken = false;
    HANDLE stopPump = nullptr;  // manual reset: set once the server has ended
    Nerix::ChannelWriter *input = nullptr;
    Nerix::ChannelReader *output = nullptr;

    detail::ServerProcess process;
    detail::Thread pumpThread;
    detail::Thread exitThread;
    bool started = false;
    std::atomic<bool> closed{false};
    detail::Mutex closeLock;  // one Close at a time: Cancel's and the caller's

    detail::Mutex writeLock;  // one writer of block 1 at a time
    // Cancel, from any thread: a Write or Sync blocked in another thread
    // gives up at the end of its wait's slice, and every later one returns
    // false at once. Once Cancel itself holds the input it may wait on it.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> cancelHoldsInput{false};
    int syncsWaiting = 0;  // Syncs waiting for the output to be read (under lock)
    // SetDocumentName's name (under lock), for the pump to hand to the error
    // log once the flag says it changed.
    std::string documentName;
    std::atomic<bool> documentRenamed{false};
    mutable detail::Mutex lock;
    detail::Condition changed;
    ServerExit exit;
    bool pumpFinished = false;
    int pagesCaptured = 0;
    int pagesEnded = 0;
    int failures = 0;
    // Abort, Cancel, Close or DropAlive asked the server to end.
    bool endRequested = false;
    // The server ended before anybody asked it to.
    bool endedUnasked = false;
    // What the server broke in the channel (under lock), first noticed: a
    // ring out of range, or memory of the region or of a raster taken back
    // by shrinking its file. The pump then ends the session.
    std::string brokenChannel;
    std::atomic<bool> channelBroken{false};
    // Pump thread only: a raster whose memory had shrunk when it was let go.
    std::string shrunkRaster;
    int interpreterErrors = 0;
    InterpreterError firstError;

    // Pump thread only. Mappings are kept by name: the interpreter may ask
    // for a raster with another device value than the one its other events
    // carry, so a device value does not tell which mapping a raster replaced.
    std::map<std::string, MappedImage> images;
    // Pump thread only: the raster ring's mappings by name, opened at the
    // first page handed over in each.
    std::map<std::string, std::shared_ptr<RingView>> ringViews;
    // Pump thread only: the page being drawn in bands, as far as it came.
    struct BandedPage {
        bool open = false;  // a band came, not yet the last
        int32_t serverPage = 0;
        int number = 0;
        int width = 0, height = 0, stride = 0;
        int nextRow = 0;
    } bandedPage;
    // With page events, the mapping that the last size event named.
    std::string rasterName;
    detail::SessionErrorLog errorLog;  // begun by Start

    bool ServerEnded() const {
        detail::ScopedLock guard(lock);
        return exit.ended;
    }
};

namespace detail {

// The session's region, the stop event and both endpoints, with the pump's
// handlers and tests of the server's life in place (client.cpp); false with
// lastError set. ReleaseRegion undoes it, also after a failure.
bool PrepareRegion(Client::State *state);
void ReleaseRegion(Client::State *state);
// The pump thread's body: reads block 0 until the server has ended (the stop
// event) and the ring is empty, or until the server broke the channel, which
// ends the session; then lets go of the rasters and tells the exit.
void RunPump(void *context);

// The pump's handlers of the output channel (output_handlers.cpp), each
// given the session's State as its context. Pump thread only.
void OnImageMessage(void *messageArea, void *context);
void OnDeviceMessage(void *messageArea, void *context);
// Slot 0: page events and error messages.
void OnExtensionMessage(void *messageArea, void *context);
// A band of a page drawn in bands (called for slot 0's band events).
void OnBandEvent(void *messageArea, void *context);
// The interpreter's text: to the error log and the caller's onText.
void ProcessOutput(Client::State *state, const unsigned char *bytes, size_t length);
// True when the image's memory had shrunk under its view (mapping_guard.h).
bool ReleaseImage(MappedImage &mapped);
void ReportFailure(Client::State *state, FailureKind kind, int page, const std::string &detail);

}  // namespace detail
}  // namespace nerix
