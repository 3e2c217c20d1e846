#include "image_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bounded_text.h"
#include "mapping_trace.h"
#include "raster_swap.h"

namespace Nerix {

int32_t ImageCounter = 0;

namespace {

constexpr DWORD LargestImageRequest = 0xFFFFFFFFu - ImageHeaderSize;
constexpr int MappingNameSize = 40;
// A kept mapping at least this many times a request's size is "far larger".
constexpr DWORD FarLargerFactor = 4;
// ... and let go after this many such requests in a row, when it is larger
// than SmallestShrinkingCapacity: below that, keeping it costs less than
// making a new one.
constexpr int FarSmallerRequestsBeforeShrinking = 3;
constexpr DWORD SmallestShrinkingCapacity = 1u << 20;

// A kept mapping that has become too small is replaced by one half again as
// large, so that pages growing a little at a time do not make a mapping each.
DWORD GrownCapacity(DWORD previous, DWORD imageSize) {
    uint64_t grown = uint64_t{previous} + previous / 2;
    return static_cast<DWORD>(std::min<uint64_t>(std::max<uint64_t>(grown, imageSize), LargestImageRequest));
}

}  // namespace

const SharedImage *ImageRegistry::Create(void *handle, void *device, unsigned long size) {
    const SharedImage *found = nullptr;
    DWORD capacity = 0;
    if (ringSize != 0 && size <= LargestImageRequest) {
        found = RingSpare(static_cast<DWORD>(size));
        if (found != nullptr) images[static_cast<size_t>(found - images.data())].inUse = true;
    } else if (keepFreed && size <= LargestImageRequest) {
        found = Reuse(static_cast<DWORD>(size));
        if (found == nullptr && !images.empty() && !images.back().inUse) {
            // Kept, but too small for this request.
            capacity = GrownCapacity(images.back().capacity, static_cast<DWORD>(size));
            Close(images.size() - 1);
        }
    }
    if (found == nullptr) {
        int32_t number = ImageCounter++;
        if (size > LargestImageRequest) return nullptr;
        char name[MappingNameSize];
        _snprintf(name, sizeof(name) - 1, "ghost-display-%d-%d", static_cast<int>(GetCurrentProcessId()),
                  static_cast<int>(number));
        name[sizeof(name) - 1] = '\0';
        DWORD imageSize = static_cast<DWORD>(size);
        // The grown size is a wish: within a memory cap the size asked for may still fit.
        if (capacity > imageSize) found = CreateMapping(name, capacity);
        if (found == nullptr) found = CreateMapping(name, imageSize);
        if (found == nullptr) return nullptr;
    }

    ImageHeader *header = reinterpret_cast<ImageHeader *>(found->data - ImageHeaderSize);
    header->imageSize = static_cast<DWORD>(size);
    header->handle = WireValue(handle);
    header->device = WireValue(device);
    return found;
}

const SharedImage *ImageRegistry::CreateMapping(const char *name, DWORD capacity) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        capacity + ImageHeaderSize, name);
    if (mapping == nullptr) return nullptr;
    TraceMappingOpened("gsapi", "CreateFileMapping", name, mapping);

    unsigned char *base = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (base == nullptr) {
        CloseHandle(mapping);
        return nullptr;
    }
    ImageHeader *header = reinterpret_cast<ImageHeader *>(base);
    CopyText(header->mappingName, sizeof(header->mappingName), name);
    images.push_back(SharedImage{mapping, base + ImageHeaderSize, capacity, true, false});
    return &images.back();
}

const SharedImage *ImageRegistry::Reuse(DWORD imageSize) {
    // Release keeps at most one mapping, the newest in the list.
    if (images.empty() || images.back().inUse) return nullptr;
    SharedImage &kept = images.back();
    if (kept.capacity < imageSize) return nullptr;
    bool farLarger = kept.capacity > SmallestShrinkingCapacity && kept.capacity / FarLargerFactor >= imageSize;
    smallRequests = farLarger ? smallRequests + 1 : 0;
    if (smallRequests >= FarSmallerRequestsBeforeShrinking) {
        smallRequests = 0;
        Close(images.size() - 1);
        return nullptr;
    }
    kept.inUse = true;
    return &kept;
}

bool ImageRegistry::Release(void *memory) {
    auto found = std::find_if(images.begin(), images.end(),
                              [memory](const SharedImage &image) { return image.inUse && image.data == memory; });
    if (found == images.end()) return false;
    if (ringSize != 0) {
        found->inUse = false;  // a spare of the ring from now on
        return true;
    }
    if (!keepFreed) {
        Close(static_cast<size_t>(found - images.begin()));
        return true;
    }
    // The one kept mapping is the newest in the list.
    SharedImage freed = *found;
    images.erase(found);
    if (!images.empty() && !images.back().inUse) Close(images.size() - 1);
    freed.inUse = false;
    images.push_back(freed);
    return true;
}

void ImageRegistry::Close(size_t index) {
    SharedImage &image = images[index];
    TraceMappingClosed("gsapi", image.mapping);
    UnmapViewOfFile(image.data - ImageHeaderSize);
    CloseHandle(image.mapping);
    images.erase(images.begin() + static_cast<std::ptrdiff_t>(index));
}

void ImageRegistry::Reclaim() {
    for (SharedImage &image : images) {
        if (!image.handedOver) continue;
        const volatile uint32_t *word = &HeaderOf(image)->handedOver;
        if (*word != 0) continue;
        // The client's reads of the page come before the interpreter's writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        image.handedOver = false;
    }
}

// The smallest free mapping that holds imageSize bytes; null for none, a free
// one too small closed then, so that the caller's new mapping takes its place.
const SharedImage *ImageRegistry::RingSpare(DWORD imageSize) {
    Reclaim();
    const SharedImage *best = nullptr;
    size_t tooSmall = images.size();
    for (size_t index = 0; index < images.size(); ++index) {
        const SharedImage &image = images[index];
        if (image.inUse || image.handedOver) continue;
        if (image.capacity < imageSize) {
            tooSmall = index;
        } else if (best == nullptr || image.capacity < best->capacity) {
            best = &image;
        }
    }
    // A free mapping too small goes before a new one is made, as a kept
    // raster does: a page that grows must not hold both in memory.
    if (best == nullptr && tooSmall != images.size()) Close(tooSmall);
    return best;
}

HandOverResult ImageRegistry::HandOver(const void *raster, uint64_t rasterBytes, bool *madeSpare) {
    *madeSpare = false;
    const SharedImage *page = Holding(raster);
    if (page == nullptr || ringSize == 0) return HandOverResult::NotHanded;
    const SharedImage *spare = RingSpare(HeaderOf(*page)->imageSize);
    // RingSpare may have closed a mapping, moving the others in the list.
    size_t pageIndex = static_cast<size_t>(Holding(raster) - images.data());
    if (spare == nullptr) {
        if (images.size() >= static_cast<size_t>(ringSize)) return HandOverResult::RingFull;
        int32_t number = ImageCounter++;
        char name[MappingNameSize];
        _snprintf(name, sizeof(name) - 1, "ghost-display-%d-%d", static_cast<int>(GetCurrentProcessId()),
                  static_cast<int>(number));
        name[sizeof(name) - 1] = '\0';
        // As large as the page's, so that it can take the page's place whole.
        spare = CreateMapping(name, images[pageIndex].capacity);
        if (spare == nullptr) return HandOverResult::NotHanded;
        images.back().inUse = false;
        *madeSpare = true;
    }
    size_t spareIndex = static_cast<size_t>(spare - images.data());
    const unsigned char *rasterByte = static_cast<const unsigned char *>(raster);
    uint64_t rasterOffset = static_cast<uint64_t>(rasterByte - images[pageIndex].data);
    if (!Swap(pageIndex, spareIndex, rasterOffset, rasterBytes)) {
        return HandOverResult::NotHanded;
    }
    return HandOverResult::HandedOver;
}

// The page's mapping moves to a view of its own; the spare is mapped where
// the page's view was, carrying the page's request in its header.
bool ImageRegistry::Swap(size_t pageIndex, size_t spareIndex, uint64_t rasterOffset, uint64_t rasterBytes) {
    SharedImage &page = images[pageIndex];
    SharedImage &spare = images[spareIndex];
    unsigned char *rasterBase = page.data - ImageHeaderSize;
    DWORD lent = std::min(page.capacity, spare.capacity);
    const ImageHeader request = *HeaderOf(page);
    unsigned char *moved = SwapRasterViews({page.mapping, rasterBase, spare.mapping, spare.data - ImageHeaderSize});
    if (moved == nullptr) return false;
    ImageHeader *spareHeader = reinterpret_cast<ImageHeader *>(rasterBase);
    spareHeader->imageSize = request.imageSize;
    spareHeader->handle = request.handle;
    spareHeader->device = request.device;
    spareHeader->handedOver = 0;
    // The interpreter keeps more than the raster in its memory (the row
    // pointers behind it): the spare gets all of that, only the pixels not.
    unsigned char *lentData = rasterBase + ImageHeaderSize;
    const unsigned char *pageData = moved + ImageHeaderSize;
    uint64_t rasterEnd = std::min<uint64_t>(rasterOffset + rasterBytes, request.imageSize);
    memcpy(lentData, pageData, static_cast<size_t>(std::min<uint64_t>(rasterOffset, request.imageSize)));
    if (rasterEnd < request.imageSize)
        memcpy(lentData + rasterEnd, pageData + rasterEnd, static_cast<size_t>(request.imageSize - rasterEnd));

    SharedImage handed = page;
    handed.data = moved + ImageHeaderSize;
    handed.inUse = false;
    handed.handedOver = true;
    reinterpret_cast<volatile ImageHeader *>(moved)->handedOver = 1;
    page = SharedImage{spare.mapping, rasterBase + ImageHeaderSize, lent, true, false};
    spare = handed;
    return true;
}

void ImageRegistry::CloseAll() {
    while (!images.empty()) Close(images.size() - 1);
}

const SharedImage *ImageRegistry::Holding(const void *address) const {
    const unsigned char *byte = static_cast<const unsigned char *>(address);
    if (byte == nullptr) return nullptr;
    for (const SharedImage &image : images) {
        if (image.inUse && byte >= image.data && byte < image.data + HeaderOf(image)->imageSize) return &image;
    }
    return nullptr;
}

}  // namespace Nerix
