/*
 * Turns the options, the document's kind and its first bytes into a PagePlan, or into ExitUsage
 * with the reason in *problem. PlanPages settles size and resolution in out->setup; PlanOutput has
 * to follow it on the same plan, because it measures the raster from that setup. PlanOutput picks
 * the format, then the name, then who draws the pages, and stops at the first of these that
 * refuses, leaving the plan partly filled. The planner holds a reference to the options, not a
 * copy, so they must outlive it.
 */
#include "page_planner.h"

#include <algorithm>
#include <cmath>

#include "device_output.h"
#include "output_name.h"
#include "paper_size.h"
#include "postscript_text.h"
#include "raster_limit.h"

namespace Nerix::Render {

// Zero stands for a scaling option not given; any one that is set makes PlanPages work out the
// resolution from pixels.
bool Fitting(const Options &options) { return options.scaleTo != 0 || options.scaleToX != 0 || options.scaleToY != 0; }

PageRegion RegionOf(const Options &options) {
    PageRegion region;
    region.x = options.regionX;
    region.y = options.regionY;
    region.width = options.regionWidth;
    region.height = options.regionHeight;
    return region;
}

bool RegionGiven(const Options &options) { return RegionOf(options).Given(); }

void PagePlanner::FitPixels(double width, double height, double *across, double *down) const {
    double resolution = 0, resolutionY = 0;
    if (options.scaleTo != 0) {
        resolution = resolutionY = 72.0 * options.scaleTo / (width > height ? width : height);
    } else {
        if (options.scaleToX != 0) resolution = 72.0 * options.scaleToX / width;
        if (options.scaleToY != 0) resolutionY = 72.0 * options.scaleToY / height;
        // A side left at zero takes the other side's resolution, which keeps the proportions: 612
        // x 792 with scaleToX 306 is 36 dpi both ways, 306 x 396 pixels. With both sides given
        // neither line applies, and the page may be stretched.
        if (options.scaleToX == 0) resolution = resolutionY;
        if (options.scaleToY == 0) resolutionY = resolution;
    }
    *across = std::ceil(width * (resolution / 72.0));
    *down = std::ceil(height * (resolutionY / 72.0));
}

// The order matters: the crop box replaces the paper's size, and fitting then scales whichever of
// the two is left in setup.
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
    // The crop applies to EPS kinds alone; where no bounding box is found in head, the paper's
    // size stays and cropped is not set.
    if (options.epsCrop && (kind == DocumentKind::Eps || kind == DocumentKind::DosEps)) {
        size_t offset = 0;
        if (kind == DocumentKind::DosEps) {
            DosEpsSection section;
            ReadDosEpsHeader(head.data(), head.size(), &section);
            // The offset comes from the document and may point past the bytes held in head.
            // Clamped, it leaves an empty range to search; otherwise head.size() - offset would
            // wrap round to a huge length.
            offset = std::min<size_t>(section.offset, head.size());
        }
        if (FindBoundingBox(reinterpret_cast<const char *>(head.data()) + offset, head.size() - offset,
                            &setup.box)) {
            setup.cropped = true;
            setup.width = setup.box.Width();
            setup.height = setup.box.Height();
        }
    }
    // Fitting wins over a resolution given outright; with neither, setup keeps the resolution it
    // came with, 72 by default.
    if (Fitting(options)) {
        double across = 0, down = 0;
        FitPixels(setup.width, setup.height, &across, &down);
        // The whole pixels are turned back into dpi, so the rounding up is part of the resolution:
        // 298 pixels over 595 points give about 36.06 dpi, not 36. The two directions can
        // therefore differ slightly even when the proportions are kept.
        setup.resolution = across * 72 / setup.width;
        setup.resolutionY = down * 72 / setup.height;
    } else if (options.resolution != 0) {
        setup.resolution = options.resolution;
        setup.resolutionY = options.resolutionY != 0 ? options.resolutionY : setup.resolution;
    }
    // Checked once both ways of setting the resolution have joined, and for each direction, as one
    // side can be out of range alone. The two bounds themselves are accepted.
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

// Called once PlanDrawing knows who draws the pages, since deflate depends on it. *compression is
// written only when a compression was asked for by a known name; otherwise it keeps its default.
bool PagePlanner::CheckTiffOptions(const FormatInfo &format, bool drawnByDevice, TiffCompression *compression,
                                   std::string *problem) const {
    if (options.iccProfile && format.format != ImageFormat::Jpeg && !IsTiff(format.format)) {
        *problem = std::string("--icc-profile: the profile is embedded in jpeg and tiff, not in ") + format.name;
        return false;
    }
    if (format.format == ImageFormat::TiffMono && options.monoThreshold) {
        *problem = "--mono-threshold: tiff-mono is halftoned by the interpreter's tiffg4 device (png-mono and pbm "
                   "take a threshold)";
        return false;
    }
    if (options.tiffCompression.empty()) return true;
    if (!TiffCompressionNamed(options.tiffCompression, compression)) {
        *problem = "--tiff-compression: '" + options.tiffCompression +
                   "' is not one of deflate, none, lzw, packbits, g4 (tiff-mono)";
        return false;
    }
    if (!IsTiff(format.format)) {
        *problem = std::string("--tiff-compression: ") + format.name + " is no TIFF";
        return false;
    }
    if (*compression == TiffCompression::G4 && format.format != ImageFormat::TiffMono) {
        *problem = std::string("--tiff-compression: g4 compresses pages of one bit a pixel (tiff-mono), not ") +
                   format.name;
        return false;
    }
    // A tiff page gets to the device in two ways, by an ICC profile or by a raster over the
    // buffer, so the message tells these two apart; the other TIFF formats are refused by their
    // format alone.
    if (*compression == TiffCompression::Deflate && (drawnByDevice || format.format != ImageFormat::Tiff)) {
        *problem = std::string("--tiff-compression: deflate is written for tiff pages drawn whole; ") +
                   (format.format == ImageFormat::Tiff
                        ? std::string(options.iccProfile ? "--icc-profile" : "a paper bigger than --buffer") +
                              " has them drawn by the interpreter's tiff24nc,"
                        : format.name + std::string(" is drawn by the interpreter's ") +
                              DeviceOutput::DeviceFor(format.format) + ",") +
                   " which writes none, lzw or packbits";
        return false;
    }
    return true;
}

int PagePlanner::PlanOutput(const std::string &output, PagePlan *out, std::string *problem) const {
    out->raw = options.format == "raw";
    if (out->raw && mode != PlanMode::Sink) {
        *problem = "--format: 'raw' hands the raster to a sink, it writes no file";
        return ExitUsage;
    }
    const FormatInfo *format = ChooseFormat(output, out->raw, problem);
    // PlanName and PlanDrawing need a format, so the null test comes first; whichever fails has
    // already put its reason in *problem.
    if (format == nullptr || !PlanName(*format, output, &out->output, problem) || !PlanDrawing(*format, out, problem))
        return ExitUsage;
    const PageSetup &setup = out->setup;
    OutputPlan &plan = out->output;
    plan.singleFile = options.singleFile;
    plan.inMemory = mode == PlanMode::Sink;
    out->formatName = out->raw ? "raw" : format->name;
    // PlanDrawing has already stored the TIFF compression in these settings, so they are filled
    // field by field; assigning a fresh settings object here would lose it.
    plan.settings.format = format->format;
    // The encoder's settings take whole dpi, 36.06 becoming 36, while the raster's size is still
    // worked out from the unrounded values in setup.
    plan.settings.resolution = static_cast<int>(std::lround(setup.resolution));
    plan.settings.resolutionY = static_cast<int>(std::lround(setup.resolutionY));
    plan.settings.jpegQuality = options.jpegQuality;
    plan.settings.pngLevel = options.pngLevel;
    plan.settings.pngStrips = options.pngStrips;
    plan.settings.region = RegionOf(options);
    return ExitAllPages;
}

// The format asked for, else the one the output name's extension names,
// else png; null, with the reason, for a name or format written nowhere.
const FormatInfo *PagePlanner::ChooseFormat(const std::string &output, bool raw, std::string *problem) const {
    const FormatInfo *format = nullptr;
    // Counting and raw output write no image file, so png merely stands in for a format here, and
    // neither the name nor the format option is examined.
    if (mode == PlanMode::CountPages || raw) return FormatNamed("png");
    if (!options.format.empty()) {
        format = FormatNamed(options.format);
        if (format == nullptr) *problem = "--format: '" + options.format + "' is not a format";
        return format;
    }
    if (!output.empty()) {
        // A name that says another format is not written in this one.
        std::string extension = LowerCaseExtension(output);
        format = FormatForExtension(extension);
        // An unknown extension is refused rather than written as png under a misleading name. One
        // containing '%' may belong to the page number's pattern, and "-" is no file name, so both
        // go on to the png default.
        if (format == nullptr && !extension.empty() && extension.find('%') == std::string::npos && output != "-") {
            *problem = "-o " + output + ": '." + extension + "' names no format written here (png, pnm, pam, " +
                       "ppm, pgm, pbm, jpeg, tiff, pdf); -F writes one of them under this name anyway";
            return nullptr;
        }
    }
    return format != nullptr ? format : FormatNamed("png");
}

// The output's name, checked against the format and the pages asked for.
bool PagePlanner::PlanName(const FormatInfo &format, const std::string &output, OutputPlan *plan,
                           std::string *problem) const {
    bool pdf = format.format == ImageFormat::Pdf;
    if (pdf && !options.pages.empty()) {
        *problem = "--pages: the interpreter's PDF writer takes a range of pages (-f, -l), not a list";
        return false;
    }
    // First page 1 and last page 0 are the values that choose nothing; any other pair asks for a
    // range.
    if (pdf && kind != DocumentKind::Pdf && (options.firstPage != 1 || options.lastPage != 0)) {
        *problem = "pages are chosen for PDF output only from a PDF: the interpreter writes every page it draws";
        return false;
    }
    if (mode != PlanMode::Files && options.singleFile) {
        *problem = "--single-file writes one file: it needs an output name";
        return false;
    }
    std::string name = output;
    if (name.empty())
        name = options.singleFile || pdf ? std::string("pages.") + format.extension
                                         : std::string("page-%d.") + format.extension;
    // Outside Files mode the given name is replaced, so a plan for a sink or a count still has a
    // name that parses, with a page number unless it is a PDF.
    if (mode != PlanMode::Files) name = pdf ? std::string("pages.pdf") : std::string("page-%d.") + format.extension;
    // The name has to be parsed before the checks below can ask whether it has a page number.
    if (!plan->name.Parse(name, problem)) return false;
    if (pdf && plan->name.HasPageNumber()) {
        *problem = "a PDF holds every page: its name '" + name + "' needs no %d";
        return false;
    }
    if (options.singleFile && !format.manyPagesInOneFile) {
        *problem = std::string("--single-file: ") + format.name + " holds one page a file (tiff holds many)";
        return false;
    }
    if (options.singleFile && plan->name.HasPageNumber()) {
        *problem = "--single-file writes one file: its name '" + name + "' needs no %d";
        return false;
    }
    return true;
}

// Who draws the pages: captured whole in one shared raster, or the
// interpreter's own file device (out->banded); and what that allows.
bool PagePlanner::PlanDrawing(const FormatInfo &format, PagePlan *out, std::string *problem) const {
    const PageSetup &setup = out->setup;
    // A page bigger than the copies' budget is drawn by the interpreter's
    // own device, in bands, rather than whole in one shared raster; so is
    // mono, which the interpreter halftones for a device of one bit, and
    // RGBA, whose transparent background only its pngalpha device has.
    bool halftoned = (format.format == ImageFormat::PngMono || format.format == ImageFormat::Pbm) &&
                     !options.monoThreshold;
    // Gray too: the interpreter makes it through its colour management,
    // which no weighting of a captured RGB page reproduces.
    bool gray = format.format == ImageFormat::PngGray || format.format == ImageFormat::Pgm;
    // CMYK and halftoned TIFF are the interpreter's tiff32nc's and tiffg4's;
    // the ICC profile is embedded by its own jpeg and tiff24nc.
    bool tiffByDevice = format.format == ImageFormat::TiffCmyk || format.format == ImageFormat::TiffMono;
    bool profiled = options.iccProfile && (format.format == ImageFormat::Jpeg || format.format == ImageFormat::Tiff);
    bool deviceOnly = halftoned || gray || format.format == ImageFormat::PngAlpha || tiffByDevice || profiled;
    bool pdf = format.format == ImageFormat::Pdf;
    // Raw output and counting write no page files, so they never take the band route or the
    // interpreter's file device, and the TIFF options are not checked for them.
    bool drawn = !out->raw && mode != PlanMode::CountPages;
    // Pages of a format whose writer streams take the band route when they
    // are large, whatever their size: the others keep the interpreter's device.
    EncoderSettings streamed;
    streamed.format = format.format;
    streamed.pngLevel = options.pngLevel;
    // One file a page (the encoded route sees to it that a name without a
    // page number takes only one, whole or in bands).
    bool bandRoute = drawn && !deviceOnly && !options.singleFile && StreamedPageFile::Streams(streamed) &&
                     options.bandBytes != 0;
    // The threshold is capped at the buffer, so on the band route no page above the buffer is
    // taken whole: 64 MiB asked with a 16 MiB buffer gives 16 MiB. At least 1, because 0 means no
    // bands at all.
    out->bandBytes = bandRoute ? std::max<uint64_t>(1, std::min<uint64_t>(options.bandBytes, options.bufferBytes)) : 0;
    bool &banded = out->banded;
    // A 612 x 792 page at 600 dpi is 5100 x 6600 pixels, with rows of 15300 bytes padded to 15304,
    // or 101006400 bytes. With a 64 MiB buffer it goes to the interpreter's device, unless the
    // band route takes it.
    banded = !pdf && drawn && ((setup.RasterBytes() > options.bufferBytes && !bandRoute) || deviceOnly);
    if (drawn && !CheckTiffOptions(format, banded, &out->output.settings.tiffCompression, problem)) return false;
    // The gray devices' pages are cut as they are converted.
    if (((banded && !gray) || pdf) && RegionGiven(options)) {
        *problem = "a region (-x, -y, -W, -H) is cut from pages drawn whole or gray: not from PDF output, png-alpha, "
                   "tiff-cmyk, halftoned mono (--mono-threshold is), --icc-profile or a paper bigger than --buffer";
        return false;
    }
    const RasterLimit limit = banded ? RasterLimit{} : SharedRasterLimit(LargestRaster);
    // The shared raster's limit matters only for pages captured whole; this is where raw output
    // too large for it is refused, as it has no bands to fall back on.
    if (!banded && !bandRoute && !pdf && setup.RasterBytes() > limit.bytes) {
        *problem = "a " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) + " point page at " +
                   PostScriptNumber(setup.resolution) + " dpi needs a raster of " +
                   std::to_string(setup.RasterBytes() >> 20) + " MiB; " + limit.text +
                   ", and a --buffer smaller than that (--buffer=1M) draws it in bands";
        return false;
    }
    return true;
}

}  // namespace Nerix::Render
