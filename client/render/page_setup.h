// What the pages look like, settled before the server starts.
#ifndef NERIX_RENDER_PAGE_SETUP_H
#define NERIX_RENDER_PAGE_SETUP_H

#include <cmath>
#include <cstdint>
#include <string>

#include "document_kind.h"
#include "postscript_text.h"

namespace Nerix::Render {

struct PageSetup {
    double resolution = 72;
    double resolutionY = 72;  // down the page
    double width = 612, height = 792;  // points
    bool cropped = false;
    BoundingBox box;
    int textAlphaBits = 1;
    int graphicsAlphaBits = 1;
    // A PDF page opens at its own size: a paper set before it would only be
    // cleared once for nothing at every page, as the page's end restores it.
    bool pagesSizeThemselves = false;

    uint64_t RasterBytes() const {
        uint64_t pixelsWide = static_cast<uint64_t>(std::ceil(width * resolution / 72));
        uint64_t pixelsHigh = static_cast<uint64_t>(std::ceil(height * resolutionY / 72));
        return (pixelsWide * 3 + 7) / 8 * 8 * pixelsHigh;
    }

    std::string PageSizeEntry() const {
        return "/PageSize [" + PostScriptNumber(width) + " " + PostScriptNumber(height) + "]";
    }

    // As the interpreter's own EPS crop: the box's corner at the page's.
    std::string CropPostScript() const {
        return cropped ? PostScriptNumber(-box.llx) + " " + PostScriptNumber(-box.lly) + " translate\n" : "";
    }
};

}  // namespace Nerix::Render

#endif
