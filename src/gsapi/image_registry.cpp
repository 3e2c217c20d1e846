#include "image_registry.h"

#include <algorithm>
#include <cstdio>

#include "bounded_text.h"
#include "mapping_trace.h"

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
    if (keepFreed && size <= LargestImageRequest) {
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
    images.push_back(SharedImage{mapping, base + ImageHeaderSize, capacity, true});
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
