#include "raster_swap.h"

namespace Nerix {

namespace {

SIZE_T ViewLength(const void *view) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
    return info.RegionSize;
}

}  // namespace

unsigned char *SwapRasterViews(const RasterViews &views) {
    SIZE_T pageLength = ViewLength(views.pageView);
    SIZE_T spareLength = ViewLength(views.spareView);
    if (pageLength == 0 || spareLength == 0 || spareLength > pageLength) return nullptr;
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
