/*
 * Compares the room left for shared rasters with the caller's ceiling and returns the smaller,
 * with text naming that bound.
 */
#include "raster_limit.h"

#include "render_platform.h"

namespace Nerix::Render {

RasterLimit SharedRasterLimit(uint64_t largestRaster) {
    RasterLimit limit;
    std::string folder;
    const uint64_t room = SharedRasterRoom(&folder);
    if (room < largestRaster) {
        limit.bytes = room;
        // The shift rounds down to whole MiB: 1,572,864 bytes of room reads as 1.
        limit.text = "the folder of shared rasters, " + folder + ", has " + std::to_string(room >> 20) + " MiB free";
    } else {
        limit.bytes = largestRaster;
        limit.text = "the server shares at most 4 GiB of raster a page";
    }
    return limit;
}

}  // namespace Nerix::Render
