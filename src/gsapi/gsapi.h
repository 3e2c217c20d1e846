// The interpreter host: owns the one interpreter instance of a server run,
// starts it with its argument vector, feeds it the client's input, sends its
// text to the client's output ring and shares the display device's raster
// with the client through named mappings.
//
// Traps:
// - The interpreter calls back into the host on the same thread, from inside
//   Start, Run and Shutdown. The text callbacks find the host through their
//   caller handle, which the host itself gave to gsapi_new_instance. The
//   display callbacks find it through CurrentHost: their handle argument is
//   whatever the interpreter's DisplayHandle parameter holds, which the
//   arguments or a document may set, so it is copied into the image header
//   as data and never followed.
// - CurrentHost is set when a host is built and only cleared when that host is
//   destroyed, so that SetShutdownTimeout and callbacks that come late (while
//   the interpreter exits) still reach it.
// - The display record lives inside the host: the interpreter keeps its
//   address for as long as the instance lives.
// - Every wait for the client is given the host's time-out: none while the
//   server runs, ShutdownTimeoutMs once it shuts down, so that a client that
//   stopped answering cannot hold the interpreter's exit for ever.
#ifndef NERIX_GSAPI_GSAPI_H
#define NERIX_GSAPI_GSAPI_H

#include <windows.h>

#include <cstdint>

#include "arguments.h"
#include "band_ring.h"
#include "callbacks.h"
#include "display_messages.h"
#include "entry_points.h"
#include "error_query.h"
#include "image_registry.h"
#include "library.h"
#include "page_events.h"
#include "channel.h"
#include "settings.h"

namespace Nerix {

constexpr int GsInfoResult = -110;  // e_Info: the interpreter only printed usage text
// PostScript's own errors (undefined, typecheck, ...) are -1 to -99; from -100
// on the codes say the interpreter is done (fatal, quit) or wants more input.
constexpr bool IsPostScriptError(int result) { return result < 0 && result > -100; }
constexpr DWORD ShutdownTimeoutMs = 1000;
// How long a finished page waits for the client to give a raster of the ring
// back, and the longest sleep between two looks.
constexpr DWORD RingWaitMs = 5000;
constexpr DWORD RingWaitSliceMs = 20;

// How a rectangle request is answered.
enum class BandAnswer {
    Band,      // the next band, in a band buffer
    PageDone,  // the page's last band was the one before: no rectangle
    NoBuffer,  // the client holds every buffer (and let the wait run out): the page is given up
};

class GsHost {
public:
    // settings.pdf13 chooses the compatibility level the interpreter starts with.
    explicit GsHost(const Settings &settings = Settings());
    ~GsHost();
    GsHost(const GsHost &) = delete;
    GsHost &operator=(const GsHost &) = delete;

    bool BindLibrary();
    // Where the interpreter's text and the host's messages go (null: nowhere),
    // and how long each may wait for the client.
    void BindOutput(ChannelWriter *outputWriter, DWORD outputTimeoutMs);
    bool Start();
    // Feeds one segment to the interpreter. A PostScript error in it is the
    // document's, reported to the client as the interpreter prints it: the
    // next segment runs in a fresh run.
    void Run(const unsigned char *data, DWORD length);
    void Run(const char *data, DWORD length);
    void Shutdown();
    // After a processor fault inside the interpreter its state is unknown:
    // any further call (exit, delete, even the library's unload code) may
    // fault again, now outside any guard. From here on Shutdown releases
    // only the host's own objects (the image mappings) and leaves the
    // instance and the library to the end of the process.
    void AbandonInterpreter() { abandoned = true; }
    bool Abandoned() const { return abandoned; }
    void SetTimeout(DWORD outputTimeoutMs) { timeoutMs = outputTimeoutMs; }

    // What the callbacks do on the interpreter's behalf.
    void WriteText(const char *text, int length);
    void AnnounceDevice(void *device, bool opened);
    // The page events, sent only when the client asked for them.
    void AnnounceSize(const unsigned char *raster, int width, int height, int stride, unsigned format);
    void AnnouncePage(int copies, int flush);
    void *AllocateImage(void *handle, void *device, uint64_t size);
    // Bands, asked for by the client (band_ring.h): the geometry the device
    // is about to take, the interpreter's band height, and its rectangle
    // requests, each of which finishes the band before it.
    void NoteGeometry(int width, int height, int stride, unsigned format);
    int AdjustBandHeight(int bandHeight);
    BandAnswer RequestBand(BandRequest *band);
    void ReleaseImage(void *memory);

    const GsLibrary &Library() const { return library; }
    bool Initialised() const { return initialised; }
    void *Instance() const { return instance; }
    DWORD TimeoutMs() const { return timeoutMs; }
    const ImageRegistry &Images() const { return images; }
    const BandRing &Bands() const { return bands; }

private:
    void SendErrorMessage(int code);
    void SendImageMessage(const SharedImage &image);
    bool HandOverPage();
    bool WaitForBandBuffer();
    static int RunInCurrentRun(void *host, const char *postScript);

    GsLibrary library;
    bool initialised = false;
    bool abandoned = false;
    void *instance = nullptr;
    DisplayCallbackRecord displayCallback;
    BandingDisplayCallbackRecord bandingCallback;
    ChannelWriter *writer = nullptr;
    DWORD timeoutMs = 0;
    ImageRegistry images;
    PageEvents pageEvents;
    BandRing bands;
    GsArguments arguments;
    Settings settings_;
    ErrorQuery errorQuery;
    bool ringWaitRanOut = false;
    bool bandWaitRanOut = false;
};
static_assert(sizeof(bool) == 1, "initialised is a one-byte flag");

// The host being built or running; null before the first and after the last.
extern GsHost *CurrentHost;

// Bounds every later wait of the host for the client to ShutdownTimeoutMs.
void SetShutdownTimeout();

}  // namespace Nerix

#endif
