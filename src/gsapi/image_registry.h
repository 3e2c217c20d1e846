// The display images that the host shares with its client: one named mapping
// per raster memory the interpreter asks for, listed from its allocation to
// its release.
//
// Traps:
// - A mapping is numbered before anything can fail, so a failed request still
//   uses up its number: the client never sees a name twice within a process,
//   not even one whose creation it never heard of. (A client that asked for
//   kept rasters sees a kept mapping's name again when it is handed out
//   again; it takes no new number, since no mapping is made.)
// - The mapping holds a 256-byte header in front of the image memory, and the
//   interpreter gets the address behind it; the view is released by its base,
//   256 bytes before the address the interpreter hands back.
// - The header and the mapping's size travel in 32 bits: a request that does
//   not fit there together with the header is refused rather than cut short.
// - Releasing an address the registry did not hand out changes nothing and
//   writes no trace line.
// - A mapping still listed when the host shuts down stays open until the
//   process ends: the client may still be showing it.
// - Kept rasters: the interpreter frees its raster and asks for a new one
//   whenever the page device is set up again, which a PDF does at every page.
//   A fresh mapping then costs the kernel its clearing and two sets of page
//   faults (this process and the client) for every page. With keeping asked
//   for, a freed mapping stays mapped (one at a time) and the next request it
//   can hold gets it again; it is let go only when a request needs more, or
//   when several requests in a row were far smaller than it.
// - Raster rings: a finished page is handed over by moving mappings under the
//   interpreter's raster address: the page's mapping gets a view elsewhere and
//   a spare mapping of the ring is mapped where it was, so the interpreter
//   draws on at the same address (raster_swap.h); should the spare not fit
//   there, nothing changes and the page is not handed over.
//   The interpreter's memory holds more than the pixels (the row pointers of
//   its raster, addresses into the same memory): the spare gets a copy of
//   everything but the pixels, which stays valid at the same address.
// - A handed-over mapping is the client's until it clears handedOver in its
//   header; it is looked at only when the ring needs a spare. It is never
//   lent to the interpreter meanwhile, and it is closed only at the end.
#ifndef NERIX_GSAPI_IMAGE_REGISTRY_H
#define NERIX_GSAPI_IMAGE_REGISTRY_H

#include <windows.h>

#include <cstdint>
#include <vector>

#include "display_messages.h"

namespace Nerix {

// Numbers the image mappings of the process, from 0 at process start.
extern int32_t ImageCounter;

// One image mapping of the registry.
struct SharedImage {
    HANDLE mapping;
    unsigned char *data;  // view base + ImageHeaderSize, as handed to the interpreter
    DWORD capacity;       // bytes of image memory the mapping holds, at least the header's imageSize
    bool inUse;           // handed to the interpreter and not freed since (a kept raster is not)
    bool handedOver;      // a finished page the client holds (raster rings)
};

enum class HandOverResult {
    HandedOver,  // the page's mapping is the client's; the interpreter has a spare
    RingFull,    // every other mapping of the ring is held by the client
    NotHanded,   // the raster lies in no mapping, or the swap failed: nothing changed
};

class ImageRegistry {
public:
    ImageRegistry() = default;
    ImageRegistry(const ImageRegistry &) = delete;
    ImageRegistry &operator=(const ImageRegistry &) = delete;

    // Freed mappings are kept for the next request they can hold (see above).
    void KeepFreedImages(bool keep) { keepFreed = keep; }
    // Raster rings of `size` mappings (0: none); implies keeping freed mappings.
    void UseRing(int size) { ringSize = size; }
    int RingSize() const { return ringSize; }

    // Hands the mapping whose image memory holds raster over to the client,
    // the interpreter drawing on in a spare of the ring at the same address.
    // madeSpare tells whether the spare is a new mapping, which its client has
    // not heard of yet (it is the one Holding(raster) finds afterwards).
    // rasterBytes: the pixels from raster on; the rest of the interpreter's
    // memory (its row pointers) is copied into the spare.
    HandOverResult HandOver(const void *raster, uint64_t rasterBytes, bool *madeSpare);
    // Mappings the client has given back since the last look become spares.
    void Reclaim();

    // The mapping for a request of size bytes, its header written: a kept one
    // that can hold it, else the next numbered one. Null when no mapping could
    // be made. The pointer holds until the registry changes.
    const SharedImage *Create(void *handle, void *device, unsigned long size);
    // Lets go of the mapping whose image memory begins at memory (or keeps it,
    // see above); false, with nothing changed, for an address that is not in use.
    bool Release(void *memory);

    // Lets go of every mapping, in use or kept: for a host whose interpreter
    // faulted and will never free its memory.
    void CloseAll();

    // The mapping in use whose image memory holds address; null for none.
    const SharedImage *Holding(const void *address) const;
    // Mappings held, in use or kept.
    size_t Count() const { return images.size(); }
    static const ImageHeader *HeaderOf(const SharedImage &image) {
        return reinterpret_cast<const ImageHeader *>(image.data - ImageHeaderSize);
    }

private:
    const SharedImage *CreateMapping(const char *name, DWORD capacity);
    const SharedImage *Reuse(DWORD imageSize);
    void Close(size_t index);
    const SharedImage *RingSpare(DWORD imageSize);
    bool Swap(size_t page, size_t spare, uint64_t rasterOffset, uint64_t rasterBytes);

    std::vector<SharedImage> images;  // oldest first
    bool keepFreed = false;
    int ringSize = 0;
    // Requests in a row that the kept mapping served with far more than they asked for.
    int smallRequests = 0;
};

// The wire records carry handles and devices in 32 bits; on a 64-bit build
// only the low half travels.
inline uint32_t WireValue(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace Nerix

#endif
