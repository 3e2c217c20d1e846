#include "callbacks.h"

#include <cstring>

#include "gsapi.h"

namespace Nerix {

namespace {

// The interpreter calls these from C: an exception must not cross its
// frames, where it would end the server at once (std::terminate). Out of
// memory in our own bookkeeping (a document that filled the server's
// address space to its cap, say), a callback fails as the interpreter
// expects a callback to fail instead.
template <typename Result, typename Body>
Result WithoutThrowing(Result failed, Body body) {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

}  // namespace

// With 4-byte pointers the size is three ints and ten pointers, 12 + 40 = 52 bytes.
static_assert(sizeof(void *) != 4 || sizeof(DisplayCallbackRecord) == 52,
              "the version 1.0 display record holds ten callbacks");

namespace {

// The callbacks both record layouts share, all but memory's.
template <typename Record>
void FillSharedCallbacks(Record &record, int major, int minor) {
    memset(&record, 0, sizeof(record));
    record.size = static_cast<int>(sizeof(record));
    record.version_major = major;
    record.version_minor = minor;
    record.display_open = display_open;
    record.display_preclose = display_preclose;
    record.display_close = display_close;
    record.display_presize = display_presize;
    record.display_size = display_size;
    record.display_sync = display_sync;
    record.display_page = display_page;
    record.display_update = display_update;
    record.display_memfree = display_memfree;
}

}  // namespace

void FillDisplayCallback(DisplayCallbackRecord &record) {
    FillSharedCallbacks(record, DISPLAY_VERSION_MAJOR_V1, DISPLAY_VERSION_MINOR_V1);
    record.display_memalloc = display_memalloc;
}

void FillBandingDisplayCallback(BandingDisplayCallbackRecord &record) {
    FillSharedCallbacks(record, DISPLAY_VERSION_MAJOR, DISPLAY_VERSION_MINOR);
    record.display_memalloc = display_memalloc_sized;
    record.display_adjust_band_height = display_adjust_band_height;
    record.display_rectangle_request = display_rectangle_request;
}

int NERIX_GSAPI_CALL HostStdin(void *, char *, int) { return 0; }

int NERIX_GSAPI_CALL HostStdout(void *callerHandle, const char *text, int length) {
    GsHost *host = static_cast<GsHost *>(callerHandle);
    return WithoutThrowing(length, [&] {
        if (host != nullptr) host->WriteText(text, length);
        return length;
    });
}

int NERIX_GSAPI_CALL HostStderr(void *callerHandle, const char *text, int length) {
    return HostStdout(callerHandle, text, length);
}

int display_open(void *, void *device) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->AnnounceDevice(device, true);
        return 0;
    });
}

int display_preclose(void *, void *) { return 0; }

int display_close(void *, void *device) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->AnnounceDevice(device, false);
        return 0;
    });
}

int display_presize(void *, void *, int width, int height, int raster, unsigned int format) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->NoteGeometry(width, height, raster, format);
        return 0;
    });
}

int display_size(void *, void *, int width, int height, int raster, unsigned int format, unsigned char *image) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->AnnounceSize(image, width, height, raster, format);
        return 0;
    });
}

int display_sync(void *, void *) { return 0; }

int display_page(void *, void *, int copies, int flush) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->AnnouncePage(copies, flush);
        return 0;
    });
}

int display_update(void *, void *, int, int, int, int) { return 0; }

void *display_memalloc(void *handle, void *device, unsigned long size) {
    return WithoutThrowing(static_cast<void *>(nullptr), [&] {
        return CurrentHost != nullptr ? CurrentHost->AllocateImage(handle, device, uint64_t{size}) : nullptr;
    });
}

void *display_memalloc_sized(void *handle, void *device, size_t size) {
    return WithoutThrowing(static_cast<void *>(nullptr), [&] {
        return CurrentHost != nullptr ? CurrentHost->AllocateImage(handle, device, uint64_t{size}) : nullptr;
    });
}

int display_adjust_band_height(void *, void *, int bandHeight) {
    return WithoutThrowing(0, [&] { return CurrentHost != nullptr ? CurrentHost->AdjustBandHeight(bandHeight) : 0; });
}

// A failure here (no band buffer) answers with a rectangle but no memory,
// which makes the interpreter give the page up with a VMerror. The row
// stride is the host's own (the device's at presize): the interpreter's
// value on entry is not to be relied on.
int display_rectangle_request(void *, void *, void **memory, int *ox, int *oy, int *raster, int *planeRaster,
                              int *x, int *y, int *w, int *h) {
    *memory = nullptr;
    *ox = *oy = *x = *y = *w = *h = 0;
    *planeRaster = 0;
    return WithoutThrowing(0, [&] {
        if (CurrentHost == nullptr) return 0;
        BandRequest band;
        switch (CurrentHost->RequestBand(&band)) {
            case BandAnswer::PageDone:
                break;
            case BandAnswer::NoBuffer:
                *w = CurrentHost->Bands().Width();
                *h = 1;
                break;
            case BandAnswer::Band:
                *memory = band.memory;
                *oy = *y = band.firstRow;
                *w = CurrentHost->Bands().Width();
                *h = band.rows;
                *raster = CurrentHost->Bands().Stride();
                break;
        }
        return 0;
    });
}

int display_memfree(void *, void *, void *memory) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->ReleaseImage(memory);
        return 0;
    });
}

}  // namespace Nerix
