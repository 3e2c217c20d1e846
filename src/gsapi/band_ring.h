// Bands: a page whose raster would be too large to share whole is drawn by
// the interpreter band by band (its display device's rectangle requests)
// into a small ring of shared band buffers, each finished band handed to the
// client until it gives the buffer back (docs/protocol.md, "Bands").
//
// Traps:
// - The interpreter switches a page to bands when its memory request fails:
//   the host declines requests over the client's threshold, and with bands
//   asked for a request that no mapping can hold goes to bands as well.
// - Each rectangle request says that the band asked for before is done: a
//   band is reported at the next request, and the page is complete when the
//   request after its last band is answered with no rectangle.
// - The interpreter gives up a page without another request when drawing a
//   band fails; the next request then looks like the page going on. The
//   page in progress is dropped at every new geometry and every failed run
//   of the host, so that such a page ends there.
// - A device that went to bands stays there until it closes: switched back
//   to whole pages it draws anti-aliased pages unlike a device that never
//   left them (the interpreter's own state after rectangle requests).
// - The buffers are made as bands are held and kept for the session; a
//   buffer too small for a band of a wider page is replaced while it is free.
//   A buffer the client holds is never handed to the interpreter.
#ifndef NERIX_GSAPI_BAND_RING_H
#define NERIX_GSAPI_BAND_RING_H

#include <windows.h>

#include <cstdint>
#include <vector>

#include "display_messages.h"

namespace Nerix {

struct BandBuffer {
    HANDLE mapping = nullptr;
    unsigned char *view = nullptr;  // the header; the band's rows follow it
    DWORD capacity = 0;             // bytes behind the header
    bool handedOver = false;        // the client holds a band in it
};

// What the interpreter is to draw next, for a rectangle request.
struct BandRequest {
    unsigned char *memory = nullptr;
    int firstRow = 0;
    int rows = 0;
};

class BandRing {
public:
    BandRing() = default;
    ~BandRing() { CloseAll(); }
    BandRing(const BandRing &) = delete;
    BandRing &operator=(const BandRing &) = delete;

    // Reads the client's request from the environment (bands come with page
    // events only: the caller asks only then).
    void ReadRequest();
    bool Requested() const { return threshold != 0; }
    // Whether a raster memory request of `size` bytes is drawn in bands: at
    // least the threshold, or any once the device has gone to bands (below).
    bool DrawsInBands(uint64_t size) {
        if (threshold == 0) return false;
        if (size >= threshold) inBands = true;
        return inBands;
    }
    // The device has closed: its next opening starts with whole pages again.
    void DeviceClosed() { inBands = false; }

    // The geometry the device is about to take (display_presize); drops a
    // page in progress.
    void NoteGeometry(int width, int height, int stride, unsigned format);
    // The interpreter's own band height for the page (display_adjust_band_height),
    // kept: the answer is 0, no change. Bands are whole bands of its where they fit.
    int AdjustBandHeight(int bandHeight);

    // A band is out with the interpreter: the next request finishes it.
    bool BandOut() const { return outBuffer >= 0; }
    // The band out is done: its buffer is the client's, described by the message.
    BandEventMessage FinishBand();
    // Whether the page is drawn to its end (the last band finished).
    bool PageDrawn() const { return nextRow >= height && height > 0; }
    // Starts over for the next page, also one given up.
    void EndPage();
    // The message that tells the client that the page in progress (or the
    // one about to begin) is given up: no buffer, no rows. Ends the page.
    BandEventMessage GiveUpPage();
    // The next band, in a free buffer; false when the client holds every
    // buffer the ring may have, or no buffer could be made.
    bool NextBand(BandRequest *request);
    // Buffers the client has given back since the last look become free.
    void Reclaim();
    bool AllHeld() const;

    int Width() const { return width; }
    int Height() const { return height; }
    int Stride() const { return stride_; }
    int PagesBegun() const { return pagesBegun; }
    size_t Count() const { return buffers.size(); }
    void CloseAll();

private:
    int RowsABand(DWORD capacity) const;
    BandEventMessage Message(int firstRow, int rows) const;
    void Close(size_t index);
    int MakeBuffer(DWORD capacity);

    uint64_t threshold = 0;
    bool inBands = false;
    size_t largestCount = 0;
    DWORD bufferBytes = 0;
    std::vector<BandBuffer> buffers;

    int width = 0;
    int height = 0;
    int stride_ = 0;
    unsigned format = 0;
    int interpreterBandHeight = 0;  // 0 while the interpreter has said none
    int pagesBegun = 0;
    int nextRow = 0;     // the first row not yet handed out
    int outBuffer = -1;  // the buffer of the band out, or -1
    int outFirstRow = 0;
    int outRows = 0;
};

}  // namespace Nerix

#endif
