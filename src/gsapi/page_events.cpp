/*
 * Builds page event records from the geometry last noted and a fresh lookup in the image registry.
 * The host notes each size before it builds that size's event.
 */
#include "page_events.h"

#include <cstring>

#include "bounded_text.h"

namespace Nerix {

void PageEvents::ReadRequest() {
    requested = ClientRequested(PageEventsVariable);
}

void PageEvents::NoteSize(const unsigned char *raster, int width, int height, int stride, unsigned format) {
    rasterAddress = raster;
    rasterWidth = width;
    rasterHeight = height;
    rasterStride = stride;
    rasterFormat = format;
}

PageEventMessage PageEvents::Message(const ImageRegistry &images, int32_t event, int copies, int flush) const {
    // Unused bytes are cleared so that nothing of the server's stack reaches the client.
    PageEventMessage message;
    memset(&message, 0, sizeof(message));
    message.type = PageEventMessageType;
    message.event = event;
    // Before the first NoteSize the address is null, which Holding answers with null.
    const SharedImage *image = images.Holding(rasterAddress);
    if (image != nullptr) {
        CopyText(message.mappingName, sizeof(message.mappingName), ImageRegistry::HeaderOf(*image)->mappingName);
        // Counted from the image memory, not the mapping's start: a raster at data + 4096 gives
        // 4096, without the header. Holding has checked the bounds, so the difference fits 32
        // bits.
        message.imageOffset = static_cast<uint32_t>(rasterAddress - image->data);
    }
    message.width = rasterWidth;
    message.height = rasterHeight;
    message.raster = rasterStride;
    message.format = rasterFormat;
    message.copies = copies;
    message.flush = flush;
    return message;
}

}  // namespace Nerix
