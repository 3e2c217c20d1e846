// The records through which the server shares the display device's images
// with its client: the header at the start of every image mapping, the two
// messages that announce images and the device, and the page events of the
// opt-in extension. Wire formats, little-endian; the server and the client
// both build on this one definition.
#ifndef NERIX_PROTOCOL_DISPLAY_MESSAGES_H
#define NERIX_PROTOCOL_DISPLAY_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Nerix {

constexpr uint32_t ImageHeaderSize = 256;

// The first ImageHeaderSize bytes of every image mapping; the image memory
// follows. Wire format shared with the client.
struct ImageHeader {
    uint32_t imageSize;
    uint32_t handle;
    uint32_t device;
    char mappingName[240];
    // Raster rings only (RasterRingVariable): 1 while the client holds a page
    // handed over in this mapping; the client writes 0 once it is done with it.
    // Always 0 otherwise.
    uint32_t handedOver;
};
static_assert(sizeof(ImageHeader) == ImageHeaderSize, "image header size");
static_assert(offsetof(ImageHeader, imageSize) == 0, "imageSize offset");
static_assert(offsetof(ImageHeader, handle) == 4, "handle offset");
static_assert(offsetof(ImageHeader, device) == 8, "device offset");
static_assert(offsetof(ImageHeader, mappingName) == 12, "mappingName offset");
static_assert(offsetof(ImageHeader, handedOver) == 252, "handedOver offset");

enum : int32_t {
    PageEventMessageType = 0,
    ImageMessageType = 1,
    DeviceMessageType = 2,
    MessageTypeCount = 3,  // the types above are 0 to MessageTypeCount - 1
};

// Sent when an image mapping has been created.
struct ImageMessage {
    int32_t type;
    char mappingName[100];
    uint32_t imageSize;
    uint32_t device;
};
static_assert(sizeof(ImageMessage) == 112, "image message size");
static_assert(offsetof(ImageMessage, type) == 0, "type offset");
static_assert(offsetof(ImageMessage, mappingName) == 4, "mappingName offset");
static_assert(offsetof(ImageMessage, imageSize) == 104, "imageSize offset");
static_assert(offsetof(ImageMessage, device) == 108, "device offset");

// Sent when the display device opens or closes.
struct DeviceMessage {
    int32_t type;
    uint32_t device;
    uint8_t opened;
    uint8_t unused[3];
};
static_assert(sizeof(DeviceMessage) == 12, "device message size");
static_assert(offsetof(DeviceMessage, type) == 0, "type offset");
static_assert(offsetof(DeviceMessage, device) == 4, "device offset");
static_assert(offsetof(DeviceMessage, opened) == 8, "opened offset");

// The page events (an extension, docs/protocol.md): sent only to a client that
// started the server with PageEventsVariable set to PageEventsRequested.
// Type 0, which no other message uses, so that a reader's handler slots (one a
// message type) serve it unchanged.
constexpr const char *PageEventsVariable = "NERIX_PAGE_EVENTS";
constexpr const char *PageEventsRequested = "1";

// Whether the client started the server with `variable` set to "1", the value
// that turns each of these extensions on; read when an instance starts.
inline bool ClientRequested(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Kept rasters (an extension, docs/protocol.md): a client that started the
// server with KeptRastersVariable set to "1" may be handed a freed image
// mapping again, under its name, with a new image message.
constexpr char KeptRastersVariable[] = "NERIX_KEEP_RASTERS";

// Raster rings (an extension, docs/protocol.md): with page events and
// RasterRingVariable set to a number from 2 to RasterRingLargest, a finished
// page is handed over to the client (PageEventHandedOver) and the interpreter
// draws on in another mapping of the ring, until the client gives the page
// back through its mapping's ImageHeader::handedOver.
constexpr char RasterRingVariable[] = "NERIX_RASTER_RING";
constexpr int RasterRingLargest = 8;

// The ring's size the client asked for; 0 for none.
inline int RequestedRasterRing() {
    const char *value = std::getenv(RasterRingVariable);
    if (value == nullptr || value[0] < '2' || value[0] > '0' + RasterRingLargest || value[1] != '\0') return 0;
    return value[0] - '0';
}

// Bands (an extension, docs/protocol.md): with page events and
// BandBytesVariable set to a decimal number of bytes, a page whose raster
// memory would take more is not drawn whole: the interpreter draws it band by
// band into a small ring of band buffers (BandBuffersVariable of them, each
// BandBufferBytesVariable bytes), and each finished band goes to the client
// (PageEventBand) until it gives the buffer back through its
// ImageHeader::handedOver.
constexpr char BandBytesVariable[] = "NERIX_BAND_BYTES";
constexpr char BandBuffersVariable[] = "NERIX_BAND_BUFFERS";
constexpr char BandBufferBytesVariable[] = "NERIX_BAND_BUFFER_BYTES";
constexpr int BandBuffersFewest = 2;
constexpr int BandBuffersLargest = 8;
constexpr int BandBuffersDefault = 3;
constexpr uint32_t BandBufferBytesSmallest = 64u << 10;
constexpr uint32_t BandBufferBytesLargest = 256u << 20;
constexpr uint32_t BandBufferBytesDefault = 4u << 20;

// A variable's decimal value from `smallest` to `largest`; `otherwise` when it
// is unset, and 0 when it holds anything else.
inline uint64_t RequestedNumber(const char *variable, uint64_t smallest, uint64_t largest, uint64_t otherwise) {
    const char *value = std::getenv(variable);
    if (value == nullptr) return otherwise;
    uint64_t number = 0;
    if (*value == '\0') return 0;
    for (const char *digit = value; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || number > (largest - (*digit - '0')) / 10) return 0;
        number = number * 10 + static_cast<uint64_t>(*digit - '0');
    }
    return number >= smallest ? number : 0;
}

enum : int32_t {
    // The device's raster has a new geometry (display_size).
    PageEventSize = 1,
    // A page is finished (display_page); the server waits for the answer
    // before the interpreter touches the raster again.
    PageEventPage = 2,
    // Another extension on the same type: error messages (ErrorMessage).
    ErrorMessageEvent = 3,
    // Raster rings: a page is finished and is the client's until it sets its
    // mapping's handedOver to 0; the interpreter draws on in another mapping.
    PageEventHandedOver = 4,
    // Bands: rows of a page drawn in bands are in a band buffer, the client's
    // until it sets the buffer's handedOver to 0 (BandEventMessage).
    PageEventBand = 5,
};

// Both events name the raster by its image mapping and say where it lies in
// it; mappingName is empty when the raster lies in no image mapping.
struct PageEventMessage {
    int32_t type;
    int32_t event;
    char mappingName[100];
    uint32_t imageOffset;  // of the raster's first byte, from the image memory's start
    int32_t width;         // pixels
    int32_t height;        // rows
    int32_t raster;        // bytes from one row to the next
    uint32_t format;       // the device's DisplayFormat
    int32_t copies;        // PageEventPage only, else 0
    int32_t flush;         // PageEventPage only, else 0
};
static_assert(sizeof(PageEventMessage) == 136, "page event message size");
static_assert(offsetof(PageEventMessage, type) == 0, "type offset");
static_assert(offsetof(PageEventMessage, event) == 4, "event offset");
static_assert(offsetof(PageEventMessage, mappingName) == 8, "mappingName offset");
static_assert(offsetof(PageEventMessage, imageOffset) == 108, "imageOffset offset");
static_assert(offsetof(PageEventMessage, width) == 112, "width offset");
static_assert(offsetof(PageEventMessage, height) == 116, "height offset");
static_assert(offsetof(PageEventMessage, raster) == 120, "raster offset");
static_assert(offsetof(PageEventMessage, format) == 124, "format offset");
static_assert(offsetof(PageEventMessage, copies) == 128, "copies offset");
static_assert(offsetof(PageEventMessage, flush) == 132, "flush offset");

// A finished band of a page drawn in bands: rows [firstRow, firstRow + rows)
// of a page of width x height pixels lie in the band buffer mappingName,
// imageOffset bytes into its image memory, raster bytes apart. The first
// fields are a page event's.
struct BandEventMessage {
    int32_t type;          // PageEventMessageType
    int32_t event;         // PageEventBand
    char mappingName[100];
    uint32_t imageOffset;
    int32_t width;
    int32_t height;
    int32_t raster;
    uint32_t format;
    int32_t page;          // the server's count of finished pages, this one included
    int32_t firstRow;
    int32_t rows;
};
static_assert(sizeof(BandEventMessage) == 140, "band event message size");
static_assert(offsetof(BandEventMessage, imageOffset) == 108, "imageOffset offset");
static_assert(offsetof(BandEventMessage, format) == 124, "format offset");
static_assert(offsetof(BandEventMessage, page) == 128, "page offset");
static_assert(offsetof(BandEventMessage, firstRow) == 132, "firstRow offset");
static_assert(offsetof(BandEventMessage, rows) == 136, "rows offset");

// The error messages (an extension, docs/protocol.md): sent only to a client
// that started the server with ErrorMessagesVariable set to "1".
constexpr char ErrorMessagesVariable[] = "NERIX_ERROR_MESSAGES";

// Sent, to a client that asked, when a run of the interpreter has ended in a
// PostScript error: the error's name and the operator that raised it as
// `$error` holds them, or, when PostScript left no error there, the name the
// interpreter's return code stands for and no operator.
struct ErrorMessage {
    int32_t type;           // PageEventMessageType: type 0 carries the extensions
    int32_t event;          // ErrorMessageEvent
    int32_t code;           // the interpreter's return code (negative)
    char errorName[32];     // NUL-terminated, without the slash
    char command[64];       // NUL-terminated; may be empty
};
static_assert(sizeof(ErrorMessage) == 108, "error message size");
static_assert(offsetof(ErrorMessage, event) == 4, "event offset");
static_assert(offsetof(ErrorMessage, code) == 8, "code offset");
static_assert(offsetof(ErrorMessage, errorName) == 12, "errorName offset");
static_assert(offsetof(ErrorMessage, command) == 44, "command offset");

}  // namespace Nerix

#endif
