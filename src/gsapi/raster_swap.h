// Puts a spare mapping where the interpreter's raster lies, so that the
// interpreter draws on at the same address while the page it drew moves to a
// view of its own (raster rings, image_registry.h).
//
// Traps:
// - The page's old range must hold the spare's view whole: a spare whose view
//   is longer is refused, nothing changed.
// - On Windows the range is free for a moment between the two (no atomic
//   replacement there); should the spare not land in it, the page's view is
//   put back and the swap is refused.
#ifndef NERIX_GSAPI_RASTER_SWAP_H
#define NERIX_GSAPI_RASTER_SWAP_H

#include <windows.h>

namespace Nerix {

struct RasterViews {
    HANDLE pageMapping;
    unsigned char *pageView;   // where the interpreter's raster lies (the header's start)
    HANDLE spareMapping;
    unsigned char *spareView;  // the spare's view, given up by a swap
};

// The page's new view, the spare's now at pageView; null with nothing changed.
unsigned char *SwapRasterViews(const RasterViews &views);

// Whether the spare's view fits the page's range (the first trap above),
// both views readable: what each platform's swap checks first.
inline bool SpareFitsPage(const RasterViews &views) {
    MEMORY_BASIC_INFORMATION page, spare;
    if (VirtualQuery(views.pageView, &page, sizeof page) == 0 || page.RegionSize == 0) return false;
    if (VirtualQuery(views.spareView, &spare, sizeof spare) == 0 || spare.RegionSize == 0) return false;
    return spare.RegionSize <= page.RegionSize;
}

}  // namespace Nerix

#endif
