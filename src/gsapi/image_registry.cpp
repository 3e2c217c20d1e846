#include "image_registry.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "bounded_text.h"

namespace Nerix {

int32_t ImageCounter = 0;

namespace {

constexpr DWORD LargestImageRequest = 0xFFFFFFFFu - ImageHeaderSize;
constexpr int MappingNameSize = 40;
constexpr int TraceLineLimit = 250;

// Looked up at every trace point, so that the trace can be switched on for a
// running process's later mappings.
bool TraceEnabled() { return getenv("NERIX_DEBUG_FILE_MAPPING") != nullptr; }

unsigned HandleDigits(HANDLE handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

// _snprintf leaves no terminator when the text fills the buffer, so the last
// byte is reserved for one.
void TraceCreate(const char *name, HANDLE mapping) {
    if (!TraceEnabled()) return;
    char line[TraceLineLimit + 1];
    _snprintf(line, TraceLineLimit, "gsapi: CreateFileMapping %s -> %08x\n", name, HandleDigits(mapping));
    line[TraceLineLimit] = '\0';
    OutputDebugStringA(line);
}

void TraceClose(HANDLE mapping) {
    if (!TraceEnabled()) return;
    char line[TraceLineLimit + 1];
    _snprintf(line, TraceLineLimit, "gsapi: CloseHandle %08x\n", HandleDigits(mapping));
    line[TraceLineLimit] = '\0';
    OutputDebugStringA(line);
}

}  // namespace

SharedImage *ImageRegistry::Create(void *handle, void *device, unsigned long size) {
    int32_t number = ImageCounter++;
    if (size > LargestImageRequest) return nullptr;
    DWORD imageSize = static_cast<DWORD>(size);

    char name[MappingNameSize];
    _snprintf(name, sizeof(name) - 1, "ghost-display-%d-%d", static_cast<int>(GetCurrentProcessId()),
              static_cast<int>(number));
    name[sizeof(name) - 1] = '\0';

    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        imageSize + ImageHeaderSize, name);
    if (mapping == nullptr) return nullptr;
    TraceCreate(name, mapping);

    unsigned char *base = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (base == nullptr) {
        CloseHandle(mapping);
        return nullptr;
    }

    ImageHeader *header = reinterpret_cast<ImageHeader *>(base);
    header->imageSize = imageSize;
    header->handle = WireValue(handle);
    header->device = WireValue(device);
    CopyText(header->mappingName, sizeof(header->mappingName), name);

    SharedImage *image = new (std::nothrow) SharedImage;
    if (image == nullptr) {
        UnmapViewOfFile(base);
        CloseHandle(mapping);
        return nullptr;
    }
    image->mapping = mapping;
    image->data = base + ImageHeaderSize;
    Link(image);
    return image;
}

bool ImageRegistry::Release(void *memory) {
    SharedImage *image = imageHead;
    while (image != nullptr && image->data != memory) image = image->next;
    if (image == nullptr) return false;

    TraceClose(image->mapping);
    UnmapViewOfFile(image->data - ImageHeaderSize);
    CloseHandle(image->mapping);
    Unlink(image);
    delete image;
    return true;
}

void ImageRegistry::Link(SharedImage *image) {
    image->next = imageHead;
    image->prev = nullptr;
    if (imageHead != nullptr)
        imageHead->prev = image;
    else
        imageTail = image;
    imageHead = image;
}

void ImageRegistry::Unlink(SharedImage *image) {
    if (image->prev != nullptr)
        image->prev->next = image->next;
    else
        imageHead = image->next;
    if (image->next != nullptr)
        image->next->prev = image->prev;
    else
        imageTail = image->prev;
}

const SharedImage *ImageRegistry::Holding(const void *address) const {
    const unsigned char *byte = static_cast<const unsigned char *>(address);
    for (const SharedImage *image = imageHead; image != nullptr && byte != nullptr; image = image->next) {
        if (byte >= image->data && byte < image->data + HeaderOf(*image)->imageSize) return image;
    }
    return nullptr;
}

}  // namespace Nerix
