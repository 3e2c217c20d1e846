#include "raster_swap.h"

namespace Nerix {

// Both views move with their page tables: a page costs no page faults, here
// or in the client, where a fresh view would fault in every 4 KiB of it.
unsigned char *SwapRasterViews(const RasterViews &views) {
    if (!SpareFitsPage(views)) return nullptr;
    void *moved = NerixMoveViewOfFile(views.pageView, nullptr);
    if (moved == nullptr) return nullptr;
    if (NerixMoveViewOfFile(views.spareView, views.pageView) == nullptr) {
        NerixMoveViewOfFile(moved, views.pageView);
        return nullptr;
    }
    return static_cast<unsigned char *>(moved);
}

}  // namespace Nerix
