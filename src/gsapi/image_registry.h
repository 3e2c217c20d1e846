// The display images that the host shares with its client: one named mapping
// per raster memory the interpreter asks for, listed from its allocation to
// its release.
//
// Traps:
// - A mapping is numbered before anything can fail, so a failed request still
//   uses up its number: the client never sees a name twice within a process,
//   not even one whose creation it never heard of.
// - The mapping holds a 256-byte header in front of the image memory, and the
//   interpreter gets the address behind it; the view is released by its base,
//   256 bytes before the address the interpreter hands back.
// - The header and the mapping's size travel in 32 bits: a request that does
//   not fit there together with the header is refused rather than cut short.
// - Releasing an address the registry did not hand out changes nothing and
//   writes no trace line.
// - A mapping still listed when the host shuts down stays open until the
//   process ends: the client may still be showing it.
#ifndef NERIX_GSAPI_IMAGE_REGISTRY_H
#define NERIX_GSAPI_IMAGE_REGISTRY_H

#include <windows.h>

#include <cstdint>

#include "display_messages.h"

namespace Nerix {

// Numbers the image mappings of the process, from 0 at process start.
extern int32_t ImageCounter;

// One live image mapping; the registry owns the nodes, newest first.
struct SharedImage {
    SharedImage *next;  // next older node
    SharedImage *prev;  // next newer node
    HANDLE mapping;
    unsigned char *data;  // view base + ImageHeaderSize, as handed to the interpreter
};

class ImageRegistry {
public:
    ImageRegistry() = default;
    ImageRegistry(const ImageRegistry &) = delete;
    ImageRegistry &operator=(const ImageRegistry &) = delete;

    // Creates the next numbered mapping with its header written and lists it
    // as the newest; null when the mapping could not be made.
    SharedImage *Create(void *handle, void *device, unsigned long size);
    // Unmaps and closes the mapping whose image memory begins at memory;
    // false, with nothing changed, for an address that is not listed.
    bool Release(void *memory);

    // The mapping whose image memory holds address; null for none.
    const SharedImage *Holding(const void *address) const;
    const SharedImage *Newest() const { return imageHead; }
    const SharedImage *Oldest() const { return imageTail; }
    static const ImageHeader *HeaderOf(const SharedImage &image) {
        return reinterpret_cast<const ImageHeader *>(image.data - ImageHeaderSize);
    }

private:
    void Link(SharedImage *image);
    void Unlink(SharedImage *image);

    SharedImage *imageHead = nullptr;
    SharedImage *imageTail = nullptr;
};

// The wire records carry handles and devices in 32 bits; on a 64-bit build
// only the low half travels.
inline uint32_t WireValue(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace Nerix

#endif
