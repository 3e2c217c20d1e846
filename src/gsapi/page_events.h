// The page events of the protocol's extension (docs/protocol.md): a client
// that started the server with NERIX_PAGE_EVENTS=1 hears of every raster
// geometry (display_size) and every finished page (display_page), each named
// by the image mapping that holds the raster.
//
// Traps:
// - The interpreter asks for raster memory with another device value than
//   the one its size and page callbacks carry, so the raster is found by its
//   address among the image mappings, never by the device.
// - The raster named by the last size event may have been freed since (the
//   device closing); it is looked up again for every event, and an event whose
//   raster lies in no mapping goes out with an empty name.
// - One geometry is kept, the last size event's: a second display device open
//   at the same time is not told apart.
#ifndef NERIX_GSAPI_PAGE_EVENTS_H
#define NERIX_GSAPI_PAGE_EVENTS_H

#include "display_messages.h"
#include "image_registry.h"

namespace Nerix {

class PageEvents {
public:
    // Reads the client's request from the environment.
    void ReadRequest();
    bool Requested() const { return requested; }
    // The raster of the last NoteSize.
    const unsigned char *Raster() const { return rasterAddress; }
    uint64_t RasterBytes() const {
        return rasterStride > 0 && rasterHeight > 0 ? uint64_t(rasterStride) * uint64_t(rasterHeight) : 0;
    }

    void NoteSize(const unsigned char *raster, int width, int height, int stride, unsigned format);
    // The message for an event about the raster of the last NoteSize.
    PageEventMessage Message(const ImageRegistry &images, int32_t event, int copies, int flush) const;

private:
    bool requested = false;
    const unsigned char *rasterAddress = nullptr;
    int rasterWidth = 0;
    int rasterHeight = 0;
    int rasterStride = 0;
    unsigned rasterFormat = 0;
};

}  // namespace Nerix

#endif
