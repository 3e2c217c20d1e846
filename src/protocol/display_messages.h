// The records through which the server shares the display device's images
// with its client: the header at the start of every image mapping and the two
// messages that announce images and the device. Wire formats, little-endian;
// the server and the client both build on this one definition.
#ifndef NERIX_PROTOCOL_DISPLAY_MESSAGES_H
#define NERIX_PROTOCOL_DISPLAY_MESSAGES_H

#include <cstddef>
#include <cstdint>

namespace Nerix {

constexpr uint32_t ImageHeaderSize = 256;

// The first ImageHeaderSize bytes of every image mapping; the image memory
// follows. Wire format shared with the client.
struct ImageHeader {
    uint32_t imageSize;
    uint32_t handle;
    uint32_t device;
    char mappingName[244];
};
static_assert(sizeof(ImageHeader) == ImageHeaderSize, "image header size");
static_assert(offsetof(ImageHeader, imageSize) == 0, "imageSize offset");
static_assert(offsetof(ImageHeader, handle) == 4, "handle offset");
static_assert(offsetof(ImageHeader, device) == 8, "device offset");
static_assert(offsetof(ImageHeader, mappingName) == 12, "mappingName offset");

enum : int32_t {
    ImageMessageType = 1,
    DeviceMessageType = 2,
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

}  // namespace Nerix

#endif
