#include "raster_swap.h"

namespace Nerix {

namespace {

SIZE_T ViewLength(const void *view) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
    return info.RegionSize;
}

}  // namespace

// Both views move with their page tables: a page costs no page faults, here
// or in the client, where a fresh view would fault in every 4 KiB of it.
unsigned char *SwapRasterViews(const RasterViews &views) {
    SIZE_T pageLength = ViewLength(views.pageView);
    SIZE_T spareLength = ViewLength(views.spareView);
    if (pageLength == 0 || spareLength == 0 || spareLength > pageLength) return nullptr;
    void *moved = NerixMoveViewOfFile(views.pageView, nullptr);
    if (moved == nullptr) return nullptr;
    if (NerixMoveViewOfFile(views.spareView, views.pageView) == nullptr) {
        NerixMoveViewOfFile(moved, views.pageView);
        return nullptr;
    }
    return static_cast<unsigned char *>(moved);
}

}  // namespace Nerix
