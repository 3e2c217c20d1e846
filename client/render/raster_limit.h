// The bound a page's shared raster meets first, for the messages that refuse
// a page: the 4 GiB a mapping's size can say, or the room left where the
// server makes its rasters (a runtime folder of 2 GiB is reached first).
#ifndef NERIX_RENDER_RASTER_LIMIT_H
#define NERIX_RENDER_RASTER_LIMIT_H

#include <cstdint>
#include <string>

namespace Nerix::Render {

struct RasterLimit {
    uint64_t bytes = 0;
    std::string text;  // "the server shares at most 4 GiB of raster a page", or the folder and its room
};

// largestRaster: what a mapping's size can say.
RasterLimit SharedRasterLimit(uint64_t largestRaster);

}  // namespace Nerix::Render

#endif
