// The page planner: what the pages will look like (paper, box, resolution,
// fitting) and how they come out (format, names, bands or one raster),
// settled from the options and the document's kind before any server runs.
#ifndef NERIX_RENDER_PAGE_PLANNER_H
#define NERIX_RENDER_PAGE_PLANNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "document_kind.h"
#include "options.h"
#include "page_encoder.h"
#include "page_setup.h"

namespace Nerix::Render {

// The server shares a page's raster in one mapping whose size travels in 32 bits.
constexpr uint64_t LargestRaster = 0xFFFFFFFFull - 4096;

enum class PlanMode { Files, Sink, CountPages };

struct PagePlan {
    PageSetup setup;
    OutputPlan output;
    bool banded = false;  // pages drawn by the interpreter's own file device
    // Pages whose raster takes at least this many bytes come in bands to the
    // band route (BandOutput); 0: none do.
    uint64_t bandBytes = 0;
    bool raw = false;     // format "raw": the raster to the sink
    const char *formatName = "png";
};

bool Fitting(const Options &options);
PageRegion RegionOf(const Options &options);
bool RegionGiven(const Options &options);

class PagePlanner {
public:
    PagePlanner(const Options &given, DocumentKind documentKind, PlanMode planMode)
        : options(given), kind(documentKind), mode(planMode) {}

    // Each: ExitAllPages, or ExitUsage with the reason in *problem.
    int PlanPages(const std::vector<unsigned char> &head, PagePlan *out, std::string *problem) const;
    int PlanOutput(const std::string &output, PagePlan *out, std::string *problem) const;

    // The pixels a page of these points comes out as, by pdftoppm's rule and
    // arithmetic: --scale-to fits it in a square, its longer side that many
    // pixels; --scale-to-x or -y sets one side, the other by the page's
    // proportions, or as given too. A side is the pixels it partly covers.
    void FitPixels(double width, double height, double *across, double *down) const;

private:
    const FormatInfo *ChooseFormat(const std::string &output, bool raw, std::string *problem) const;
    bool PlanName(const FormatInfo &format, const std::string &output, OutputPlan *plan, std::string *problem) const;
    bool PlanDrawing(const FormatInfo &format, PagePlan *out, std::string *problem) const;
    // --tiff-compression and --icc-profile against the format and whether the
    // interpreter's device draws it; the compression asked for into *compression.
    bool CheckTiffOptions(const FormatInfo &format, bool drawnByDevice, TiffCompression *compression,
                          std::string *problem) const;

    const Options &options;
    DocumentKind kind;
    PlanMode mode;
};

}  // namespace Nerix::Render

#endif
