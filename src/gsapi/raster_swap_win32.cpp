#include "raster_swap.h"

namespace Nerix {

unsigned char *SwapRasterViews(const RasterViews &views) {
    if (!SpareFitsPage(views)) return nullptr;
    unsigned char *moved = static_cast<unsigned char *>(MapViewOfFile(views.pageMapping, FILE_MAP_WRITE, 0, 0, 0));
    if (moved == nullptr) return nullptr;
    UnmapViewOfFile(views.pageView);
    if (MapViewOfFileEx(views.spareMapping, FILE_MAP_WRITE, 0, 0, 0, views.pageView) == nullptr) {
        // Put the page back where the interpreter expects its raster.
        MapViewOfFileEx(views.pageMapping, FILE_MAP_WRITE, 0, 0, 0, views.pageView);
        UnmapViewOfFile(moved);
        return nullptr;
    }
    UnmapViewOfFile(views.spareView);
    return moved;
}

}  // namespace Nerix
