// The render options by nerix-render's option names: one table that both
// the tool's command line and RenderOptions::Set read, so that an option
// added here is the tool's and the engine's at once.
#include "options.h"

#include "page_list.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "png_writer.h"

namespace Nerix::Render {

namespace {

bool ParseWhole(const char *text, long low, long high, long *value) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// A resolution: a number, fractional as well, from 0.01 to 10000.
bool ParseResolution(const std::string &text, double *value) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char *end = nullptr;
    errno = 0;
    double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(parsed >= 0.01 && parsed <= 10000)) return false;
    *value = parsed;
    return true;
}

bool ParseSize(const char *text, uint64_t *bytes) {
    char *end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || text[0] == '-') return false;
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    else if (*end == 'M' || *end == 'm') shift = 20;
    else if (*end == 'G' || *end == 'g') shift = 30;
    if (shift != 0) ++end;
    if (*end != '\0' || parsed > (~0ull >> shift)) return false;
    *bytes = parsed << shift;
    return true;
}

enum LongOnly {
    OptSingleFile = 1000,
    OptJpegQuality,
    OptPngLevel,
    OptScaleTo,
    OptScaleToX,
    OptScaleToY,
    OptEpsCrop,
    OptTextAlpha,
    OptGraphicsAlpha,
    OptBuffer,
    OptKeepGoing,
    OptMemoryLimit,
    OptServer,
    OptMonoThreshold,
    OptPassword,
    OptCropBox,
    OptHideAnnotations,
    OptTimeout,
    OptCloseTimeout,
    OptKeepServer,
    OptServers,
    OptPages,
    OptPageBox,
    OptOverprint,
    OptTiffCompression,
    OptIccProfile,
};

// pdftoppm's letters for the region.
enum Region { OptRegionX = 'x', OptRegionY = 'y', OptRegionWidth = 'W', OptRegionHeight = 'H' };

const OptionEntry Table[] = {
    {"format", 'F', true, 'F'},
    {"single-file", 0, false, OptSingleFile},
    {"mono-threshold", 0, false, OptMonoThreshold},
    {"jpeg-quality", 0, true, OptJpegQuality},
    {"png-level", 0, true, OptPngLevel},
    {"tiff-compression", 0, true, OptTiffCompression},
    {"icc-profile", 0, false, OptIccProfile},
    {"resolution", 'r', true, 'r'},
    {"scale-to", 0, true, OptScaleTo},
    {"scale-to-x", 0, true, OptScaleToX},
    {"scale-to-y", 0, true, OptScaleToY},
    {"first", 'f', true, 'f'},
    {"last", 'l', true, 'l'},
    {"paper", 'p', true, 'p'},
    {"eps-crop", 0, false, OptEpsCrop},
    {"text-alpha-bits", 0, true, OptTextAlpha},
    {"graphics-alpha-bits", 0, true, OptGraphicsAlpha},
    {"anti-alias", 'a', false, 'a'},
    {"jobs", 'j', true, 'j'},
    {"buffer", 0, true, OptBuffer},
    {"keep-going", 0, false, OptKeepGoing},
    {"memory-limit", 0, true, OptMemoryLimit},
    {"server", 0, true, OptServer},
    {"password", 0, true, OptPassword},
    {"crop-box", 0, false, OptCropBox},
    {"hide-annotations", 0, false, OptHideAnnotations},
    {"box", 0, true, OptPageBox},
    {"pages", 0, true, OptPages},
    {"overprint", 0, false, OptOverprint},
    {"region-x", 'x', true, OptRegionX},
    {"region-y", 'y', true, OptRegionY},
    {"region-width", 'W', true, OptRegionWidth},
    {"region-height", 'H', true, OptRegionHeight},
    {"servers", 0, true, OptServers},
    // The engine's own: a command line has its own ways to stop a run.
    {"timeout", 0, true, OptTimeout, true},
    {"close-timeout", 0, true, OptCloseTimeout, true},
    {"keep-server", 0, false, OptKeepServer, true},
};

// The option as the user wrote it, for messages.
std::string OptionName(int code) {
    for (const OptionEntry &entry : Table)
        if (entry.code == code) return std::string("--") + entry.name;
    return "-" + std::string(1, static_cast<char>(code));
}

bool Bad(int code, const char *value, const char *expected, std::string *error) {
    *error = OptionName(code) + ": '" + (value == nullptr ? "" : value) + "' is not " + expected;
    return false;
}

}  // namespace

const OptionEntry *OptionTable(size_t *count) {
    *count = sizeof Table / sizeof Table[0];
    return Table;
}

const OptionEntry *OptionNamed(const std::string &name) {
    for (const OptionEntry &entry : Table)
        if (name == entry.name) return &entry;
    return nullptr;
}

bool TakeOption(int code, const char *value, Options *options, std::string *error) {
    long number = 0;
    switch (code) {
        case 'F':
            if (FormatNamed(value == nullptr ? "" : value) == nullptr)
                return Bad(code, value, "one of png, png-gray, png-mono, png-alpha, ppm, pgm, pbm, pnm, pam, jpeg, tiff, tiff-cmyk, tiff-mono, pdf", error);
            options->format = value;
            return true;
        case OptSingleFile:
            options->singleFile = true;
            return true;
        case OptMonoThreshold:
            options->monoThreshold = true;
            return true;
        case OptJpegQuality:
            if (!ParseWhole(value, 0, 100, &number)) return Bad(code, value, "a whole number from 0 to 100", error);
            options->jpegQuality = static_cast<int>(number);
            return true;
        case OptTiffCompression: {
            TiffCompression compression;
            if (!TiffCompressionNamed(value == nullptr ? "" : value, &compression))
                return Bad(code, value, "one of deflate, none, lzw, packbits, g4 (tiff-mono)", error);
            options->tiffCompression = value;
            return true;
        }
        case OptIccProfile:
            options->iccProfile = true;
            return true;
        case OptPngLevel: {
            // N (zlib's), libdeflate:N or isal:N.
            std::string text = value == nullptr ? "" : value;
            static const struct {
                const char *prefix;
                int base, lowest, highest;
            } Deflaters[] = {{"libdeflate:", PngLibdeflate, 1, 12}, {"isal:", PngIsal, 0, 3}, {"", 0, 1, 9}};
            for (const auto &deflater : Deflaters) {
                size_t length = std::strlen(deflater.prefix);
                if (text.compare(0, length, deflater.prefix) != 0) continue;
                if (!ParseWhole(text.c_str() + length, deflater.lowest, deflater.highest, &number))
                    break;
                options->pngLevel = deflater.base + static_cast<int>(number);
                if (!PngDeflaterBuiltIn(options->pngLevel)) {
                    *error = OptionName(code) + ": '" + text + "': this build has no " +
                             std::string(deflater.prefix, length - 1);
                    return false;
                }
                return true;
            }
            return Bad(code, value, "a whole number from 1 to 9 (zlib's level), libdeflate:1 to 12 or isal:0 to 3",
                       error);
        }
        case 'r': {
            // DPI, or XxY as pdftoppm's -rx and -ry and gs's -rXxY; fractional as both take it.
            std::string text = value == nullptr ? "" : value;
            size_t cross = text.find('x');
            double across = 0, down = 0;
            if (!ParseResolution(text.substr(0, cross), &across) ||
                (cross != std::string::npos && !ParseResolution(text.substr(cross + 1), &down)))
                return Bad(code, value, "a number from 0.01 to 10000 (72.5, say), or two as XxY", error);
            options->resolution = across;
            options->resolutionY = down;
            return true;
        }
        case OptScaleTo:
        case OptScaleToX:
        case OptScaleToY:
            if (!ParseWhole(value, 1, 1000000, &number)) return Bad(code, value, "a number of pixels from 1", error);
            (code == OptScaleTo ? options->scaleTo : code == OptScaleToX ? options->scaleToX : options->scaleToY) =
                static_cast<int>(number);
            return true;
        case 'f':
            if (!ParseWhole(value, 1, INT_MAX, &number)) return Bad(code, value, "a page number from 1", error);
            options->firstPage = static_cast<int>(number);
            return true;
        case 'l':
            // 0 as pdftoppm takes it: to the last page.
            if (!ParseWhole(value, 0, INT_MAX, &number))
                return Bad(code, value, "a page number from 1 (0: the last)", error);
            options->lastPage = static_cast<int>(number);
            return true;
        case 'p':
            options->paper = value;
            return true;
        case OptEpsCrop:
            options->epsCrop = true;
            return true;
        case OptTextAlpha:
        case OptGraphicsAlpha:
            if (!ParseWhole(value, 1, 4, &number) || number == 3) return Bad(code, value, "1, 2 or 4", error);
            (code == OptTextAlpha ? options->textAlphaBits : options->graphicsAlphaBits) = static_cast<int>(number);
            return true;
        case 'a':
            options->textAlphaBits = options->graphicsAlphaBits = 4;
            return true;
        case 'j':
            if (!ParseWhole(value, 0, 1024, &number)) return Bad(code, value, "a whole number from 0 to 1024", error);
            options->jobs = static_cast<int>(number);
            return true;
        case OptBuffer:
            if (!ParseSize(value, &options->bufferBytes)) return Bad(code, value, "a size such as 64M", error);
            return true;
        case OptKeepGoing:
            options->keepGoing = true;
            return true;
        case OptMemoryLimit:
            if (!ParseSize(value, &options->memoryLimitBytes) || options->memoryLimitBytes == 0)
                return Bad(code, value, "a size such as 512M", error);
            if (options->memoryLimitBytes < MinimumMemoryLimitBytes) {
                *error = OptionName(code) + ": '" + value + "' is below the " +
                         std::to_string(MinimumMemoryLimitBytes >> 20) + "M the server needs to start";
                return false;
            }
            return true;
        case OptServer:
            options->server = value;
            return true;
        case OptPassword:
            options->password = value;
            return true;
        case OptCropBox:
            options->cropBox = true;
            return true;
        case OptHideAnnotations:
            options->hideAnnotations = true;
            return true;
        case OptPages: {
            PageList list;
            std::string why;
            if (!list.Parse(value == nullptr ? "" : value, &why)) {
                *error = OptionName(code) + ": " + why;
                return false;
            }
            options->pages = value;
            return true;
        }
        case OptPageBox: {
            std::string box = value == nullptr ? "" : value;
            if (box != "media" && box != "crop" && box != "trim" && box != "bleed" && box != "art")
                return Bad(code, value, "one of media, crop, trim, bleed, art", error);
            options->pageBox = box == "media" ? std::string() : box;
            if (box == "media") options->cropBox = false;
            return true;
        }
        case OptOverprint:
            options->overprint = true;
            return true;
        case OptRegionX:
        case OptRegionY:
        case OptRegionWidth:
        case OptRegionHeight: {
            if (!ParseWhole(value, 0, INT_MAX, &number)) return Bad(code, value, "a number of pixels from 0", error);
            int *field = code == OptRegionX   ? &options->regionX
                         : code == OptRegionY ? &options->regionY
                         : code == OptRegionWidth ? &options->regionWidth
                                                  : &options->regionHeight;
            *field = static_cast<int>(number);
            return true;
        }
        case OptServers:
            if (!ParseWhole(value, 0, 64, &number)) return Bad(code, value, "a number of servers from 1 to 64, or 0 for as drawing pays", error);
            options->servers = static_cast<int>(number);
            return true;
        case OptKeepServer:
            options->keepServer = true;
            return true;
        case OptTimeout:
        case OptCloseTimeout:
            if (!ParseWhole(value, 0, 0x7FFFFFFF, &number)) return Bad(code, value, "milliseconds from 0", error);
            (code == OptTimeout ? options->timeoutMs : options->closeTimeoutMs) = static_cast<uint32_t>(number);
            return true;
    }
    return false;
}

bool CheckCombination(const Options &options, std::string *error) {
    if (options.resolution != 0 && (options.scaleTo != 0 || options.scaleToX != 0 || options.scaleToY != 0)) {
        *error = "give --resolution or --scale-to (-x, -y), not both";
        return false;
    }
    if (options.scaleTo != 0 && (options.scaleToX != 0 || options.scaleToY != 0)) {
        *error = "give --scale-to or --scale-to-x and --scale-to-y, not both";
        return false;
    }
    if (options.lastPage != 0 && options.lastPage < options.firstPage) {
        *error = "the last page (" + std::to_string(options.lastPage) + ") lies before the first (" +
                 std::to_string(options.firstPage) + ")";
        return false;
    }
    return true;
}

}  // namespace Nerix::Render

namespace nerix {

bool RenderOptions::Set(const std::string &name, const char *value, std::string *error) {
    const Nerix::Render::OptionEntry *option = Nerix::Render::OptionNamed(name);
    if (option == nullptr) {
        *error = "no option --" + name;
        return false;
    }
    // The raster itself is no file format: only an engine's sink takes it.
    if (name == "format" && value != nullptr && std::strcmp(value, "raw") == 0) {
        format = value;
        return true;
    }
    if (!option->takesValue && value != nullptr && *value != '\0') {
        *error = "--" + name + " takes no value";
        return false;
    }
    return Nerix::Render::TakeOption(option->code, value == nullptr ? "" : value, this, error);
}

bool RenderOptions::Check(std::string *error) const { return Nerix::Render::CheckCombination(*this, error); }

}  // namespace nerix
