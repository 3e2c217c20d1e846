#include "page_planner.h"

#include <algorithm>
#include <cmath>

#include "output_name.h"
#include "paper_size.h"
#include "postscript_text.h"
#include "raster_limit.h"

namespace Nerix::Render {

bool Fitting(const Options &options) { return options.scaleTo != 0 || options.scaleToX != 0 || options.scaleToY != 0; }

bool RegionGiven(const Options &options) {
    return options.regionX != 0 || options.regionY != 0 || options.regionWidth != 0 || options.regionHeight != 0;
}

void PagePlanner::FitPixels(double width, double height, double *across, double *down) const {
    double resolution = 0, resolutionY = 0;
    if (options.scaleTo != 0) {
        resolution = resolutionY = 72.0 * options.scaleTo / (width > height ? width : height);
    } else {
        if (options.scaleToX != 0) resolution = 72.0 * options.scaleToX / width;
        if (options.scaleToY != 0) resolutionY = 72.0 * options.scaleToY / height;
        if (options.scaleToX == 0) resolution = resolutionY;
        if (options.scaleToY == 0) resolutionY = resolution;
    }
    *across = std::ceil(width * (resolution / 72.0));
    *down = std::ceil(height * (resolutionY / 72.0));
}

int PagePlanner::PlanPages(const std::vector<unsigned char> &head, PagePlan *out, std::string *problem) const {
PageSetup &setup = out->setup;
    Paper paper;
    std::string error;
    if (options.paper.empty()) {
        paper = SystemPaper();
    } else if (!PaperNamed(options.paper, &paper, &error)) {
        *problem = error;
        return ExitUsage;
    }
    setup.width = paper.width;
    setup.height = paper.height;
    if (options.epsCrop && (kind == DocumentKind::Eps || kind == DocumentKind::DosEps)) {
        size_t offset = 0;
        if (kind == DocumentKind::DosEps) {
            DosEpsSection section;
            ReadDosEpsHeader(head.data(), head.size(), &section);
            offset = std::min<size_t>(section.offset, head.size());
        }
        if (FindBoundingBox(reinterpret_cast<const char *>(head.data()) + offset, head.size() - offset,
                            &setup.box)) {
            setup.cropped = true;
            setup.width = setup.box.Width();
            setup.height = setup.box.Height();
        }
    }
    if (Fitting(options)) {
        double across = 0, down = 0;
        FitPixels(setup.width, setup.height, &across, &down);
        setup.resolution = across * 72 / setup.width;
        setup.resolutionY = down * 72 / setup.height;
    } else if (options.resolution != 0) {
        setup.resolution = options.resolution;
        setup.resolutionY = options.resolutionY != 0 ? options.resolutionY : setup.resolution;
    }
    for (double dpi : {setup.resolution, setup.resolutionY})
        if (dpi > 10000 || dpi < 0.01) {
            *problem = "scaling the " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) +
                     " point page to fit needs " + PostScriptNumber(dpi) + " dpi, outside 0.01 to 10000";
            return ExitUsage;
        }
    setup.pagesSizeThemselves = kind == DocumentKind::Pdf;
    setup.textAlphaBits = options.textAlphaBits;
    setup.graphicsAlphaBits = options.graphicsAlphaBits;
    return ExitAllPages;
}

int PagePlanner::PlanOutput(const std::string &output, PagePlan *out, std::string *problem) const {
const PageSetup &setup = out->setup;
OutputPlan &plan = out->output;
bool &raw = out->raw;
bool &banded = out->banded;
    const FormatInfo *format = nullptr;
    raw = options.format == "raw";
    if (raw && mode != PlanMode::Sink) {
        *problem = "--format: 'raw' hands the raster to a sink, it writes no file";
        return ExitUsage;
    }
    if (mode == PlanMode::CountPages || raw) format = FormatNamed("png");
    else if (!options.format.empty()) {
        format = FormatNamed(options.format);
        if (format == nullptr) {
            *problem = "--format: '" + options.format + "' is not a format";
            return ExitUsage;
        }
    }
    if (format == nullptr && !output.empty()) format = FormatForExtension(LowerCaseExtension(output));
    if (format == nullptr) format = FormatNamed("png");
    if (format->format == ImageFormat::Pdf && kind != DocumentKind::Pdf &&
        (options.firstPage != 1 || options.lastPage != 0)) {
        *problem = "pages are chosen for PDF output only from a PDF: the interpreter writes every page it draws";
        return ExitUsage;
    }
    if (mode != PlanMode::Files && options.singleFile) {
        *problem = "--single-file writes one file: it needs an output name";
        return ExitUsage;
    }
    std::string name = output;
    if (name.empty()) name = options.singleFile || format->format == ImageFormat::Pdf
                                 ? std::string("pages.") + format->extension
                                 : std::string("page-%d.") + format->extension;
    std::string error;
    if (mode != PlanMode::Files) name = std::string("page-%d.") + format->extension;
    if (!plan.name.Parse(name, &error)) {
        *problem = error;
        return ExitUsage;
    }
    if (format->format == ImageFormat::Pdf && plan.name.HasPageNumber()) {
        *problem = "a PDF holds every page: its name '" + name + "' needs no %d";
        return ExitUsage;
    }
    if (options.singleFile && !format->manyPagesInOneFile) {
        *problem = std::string("--single-file: ") + format->name + " holds one page a file (tiff holds many)";
        return ExitUsage;
    }
    if (options.singleFile && plan.name.HasPageNumber()) {
        *problem = "--single-file writes one file: its name '" + name + "' needs no %d";
        return ExitUsage;
    }
    // A page bigger than the copies' budget is drawn by the interpreter's
    // own device, in bands, rather than whole in one shared raster; so is
    // mono, which the interpreter halftones for a device of one bit, and
    // RGBA, whose transparent background only its pngalpha device has.
    bool halftoned = (format->format == ImageFormat::PngMono || format->format == ImageFormat::Pbm) &&
                     !options.monoThreshold;
    bool deviceOnly = halftoned || format->format == ImageFormat::PngAlpha;
    banded = format->format != ImageFormat::Pdf && !raw && mode != PlanMode::CountPages &&
             (setup.RasterBytes() > options.bufferBytes || deviceOnly);
    if ((banded || format->format == ImageFormat::Pdf) && RegionGiven(options)) {
        *problem = "a region (-x, -y, -W, -H) is cut from pages drawn whole: not from PDF output, png-alpha, "
                 "halftoned mono (--mono-threshold is) or a paper bigger than --buffer";
        return ExitUsage;
    }
    const RasterLimit limit = banded ? RasterLimit{} : SharedRasterLimit(LargestRaster);
    if (!banded && format->format != ImageFormat::Pdf && setup.RasterBytes() > limit.bytes) {
        *problem = "a " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) + " point page at " +
                   PostScriptNumber(setup.resolution) + " dpi needs a raster of " +
                   std::to_string(setup.RasterBytes() >> 20) + " MiB; " + limit.text + " (see --help)";
        return ExitUsage;
    }
    plan.singleFile = options.singleFile;
    plan.inMemory = mode == PlanMode::Sink;
    out->formatName = raw ? "raw" : format->name;
    plan.settings.format = format->format;
    plan.settings.resolution = static_cast<int>(std::lround(setup.resolution));
    plan.settings.resolutionY = static_cast<int>(std::lround(setup.resolutionY));
    plan.settings.jpegQuality = options.jpegQuality;
    plan.settings.pngLevel = options.pngLevel;
    return ExitAllPages;
}

}  // namespace Nerix::Render
