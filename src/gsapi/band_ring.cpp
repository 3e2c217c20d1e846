#include "band_ring.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bounded_text.h"
#include "image_registry.h"
#include "mapping_trace.h"

namespace Nerix {

namespace {
constexpr int MappingNameSize = 40;
}

void BandRing::ReadRequest() {
    threshold = RequestedNumber(BandBytesVariable, 1, UINT64_MAX, 0);
    largestCount = static_cast<size_t>(
        RequestedNumber(BandBuffersVariable, BandBuffersFewest, BandBuffersLargest, BandBuffersDefault));
    bufferBytes = static_cast<DWORD>(RequestedNumber(BandBufferBytesVariable, BandBufferBytesSmallest,
                                                     BandBufferBytesLargest, BandBufferBytesDefault));
    // A setting out of range is no request: the client sees what it saw before.
    if (largestCount == 0 || bufferBytes == 0) threshold = 0;
}

void BandRing::NoteGeometry(int newWidth, int newHeight, int stride, unsigned newFormat) {
    EndPage();
    width = newWidth;
    height = newHeight;
    stride_ = stride;
    format = newFormat;
    interpreterBandHeight = 0;
}

// The interpreter's band height stays its own: lowered to fit a buffer, it
// cuts strokes at more band edges and draws pixels unlike a page drawn whole.
int BandRing::AdjustBandHeight(int bandHeight) {
    interpreterBandHeight = bandHeight;
    return 0;
}

// Whole bands of the interpreter's where they fit: a rectangle that cuts one
// of its bands makes it draw that band twice.
int BandRing::RowsABand(DWORD capacity) const {
    int rows = static_cast<int>(std::min<DWORD>(capacity / static_cast<DWORD>(stride_), 1u << 30));
    if (interpreterBandHeight > 0 && rows > interpreterBandHeight) rows -= rows % interpreterBandHeight;
    return std::max(rows, 1);
}

void BandRing::Reclaim() {
    for (BandBuffer &buffer : buffers) {
        if (!buffer.handedOver) continue;
        const volatile uint32_t *word = &reinterpret_cast<ImageHeader *>(buffer.view)->handedOver;
        if (*word != 0) continue;
        // The client's reads of the band come before the interpreter's writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        buffer.handedOver = false;
    }
}

bool BandRing::AllHeld() const {
    if (buffers.size() < largestCount) return false;
    return std::all_of(buffers.begin(), buffers.end(), [](const BandBuffer &buffer) { return buffer.handedOver; });
}

int BandRing::MakeBuffer(DWORD capacity) {
    int32_t number = ImageCounter++;
    char name[MappingNameSize];
    _snprintf(name, sizeof(name) - 1, "ghost-display-%d-%d", static_cast<int>(GetCurrentProcessId()),
              static_cast<int>(number));
    name[sizeof(name) - 1] = '\0';
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, capacity + ImageHeaderSize,
                                        name);
    if (mapping == nullptr) return -1;
    TraceMappingOpened("gsapi", "CreateFileMapping", name, mapping);
    auto *view = static_cast<unsigned char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (view == nullptr) {
        TraceMappingClosed("gsapi", mapping);
        CloseHandle(mapping);
        return -1;
    }
    auto *header = reinterpret_cast<ImageHeader *>(view);
    header->imageSize = capacity;
    CopyText(header->mappingName, sizeof(header->mappingName), name);
    buffers.push_back(BandBuffer{mapping, view, capacity, false});
    return static_cast<int>(buffers.size() - 1);
}

void BandRing::Close(size_t index) {
    BandBuffer &buffer = buffers[index];
    TraceMappingClosed("gsapi", buffer.mapping);
    UnmapViewOfFile(buffer.view);
    CloseHandle(buffer.mapping);
    buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(index));
}

void BandRing::CloseAll() {
    while (!buffers.empty()) Close(buffers.size() - 1);
}

bool BandRing::NextBand(BandRequest *request) {
    int stride = stride_;
    if (stride <= 0 || width <= 0 || height <= 0 || nextRow >= height) return false;
    Reclaim();
    DWORD wanted = std::max<DWORD>(bufferBytes, static_cast<DWORD>(stride));
    int chosen = -1;
    for (size_t index = 0; index < buffers.size() && chosen < 0; ++index) {
        if (buffers[index].handedOver) continue;
        if (buffers[index].capacity >= static_cast<DWORD>(stride)) {
            chosen = static_cast<int>(index);
        } else {
            // Too small for one row of this page: a larger one takes its place.
            Close(index);
            --index;
        }
    }
    if (chosen < 0 && buffers.size() < largestCount) chosen = MakeBuffer(wanted);
    if (chosen < 0) return false;

    BandBuffer &buffer = buffers[static_cast<size_t>(chosen)];
    int rows = std::min(RowsABand(buffer.capacity), height - nextRow);
    if (nextRow == 0) ++pagesBegun;
    request->memory = buffer.view + ImageHeaderSize;
    request->firstRow = nextRow;
    request->rows = rows;
    outBuffer = chosen;
    outFirstRow = nextRow;
    outRows = rows;
    nextRow += rows;
    return true;
}

BandEventMessage BandRing::Message(int firstRow, int rows) const {
    // Unused bytes are cleared so that nothing of the server's stack reaches the client.
    BandEventMessage message;
    std::memset(&message, 0, sizeof(message));
    message.type = PageEventMessageType;
    message.event = PageEventBand;
    message.imageOffset = 0;
    message.width = width;
    message.height = height;
    message.raster = stride_;
    message.format = format;
    message.page = pagesBegun;
    message.firstRow = firstRow;
    message.rows = rows;
    return message;
}

BandEventMessage BandRing::GiveUpPage() {
    if (nextRow == 0) ++pagesBegun;
    BandEventMessage message = Message(nextRow, 0);
    EndPage();
    return message;
}

BandEventMessage BandRing::FinishBand() {
    BandBuffer &buffer = buffers[static_cast<size_t>(outBuffer)];
    BandEventMessage message = Message(outFirstRow, outRows);
    CopyText(message.mappingName, sizeof(message.mappingName),
             reinterpret_cast<const ImageHeader *>(buffer.view)->mappingName);
    // The interpreter's writes of the band come before the client's reads.
    std::atomic_thread_fence(std::memory_order_release);
    reinterpret_cast<volatile ImageHeader *>(buffer.view)->handedOver = 1;
    buffer.handedOver = true;
    outBuffer = -1;
    return message;
}

void BandRing::EndPage() {
    nextRow = 0;
    outBuffer = -1;
}

}  // namespace Nerix
