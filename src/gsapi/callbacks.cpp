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

static_assert(sizeof(void *) != 4 || sizeof(DisplayCallbackRecord) == 52,
              "the version 1.0 display record holds ten callbacks");

void FillDisplayCallback(DisplayCallbackRecord &record) {
    memset(&record, 0, sizeof(record));
    record.size = static_cast<int>(sizeof(record));
    record.version_major = DISPLAY_VERSION_MAJOR_V1;
    record.version_minor = DISPLAY_VERSION_MINOR_V1;
    record.display_open = display_open;
    record.display_preclose = display_preclose;
    record.display_close = display_close;
    record.display_presize = display_presize;
    record.display_size = display_size;
    record.display_sync = display_sync;
    record.display_page = display_page;
    record.display_update = display_update;
    record.display_memalloc = display_memalloc;
    record.display_memfree = display_memfree;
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

int display_presize(void *, void *, int, int, int, unsigned int) { return 0; }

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
        return CurrentHost != nullptr ? CurrentHost->AllocateImage(handle, device, size) : nullptr;
    });
}

int display_memfree(void *, void *, void *memory) {
    return WithoutThrowing(0, [&] {
        if (CurrentHost != nullptr) CurrentHost->ReleaseImage(memory);
        return 0;
    });
}

}  // namespace Nerix
