// Writes captured pages (24-bit RGB rasters) as image files, each format by
// its own library: libpng, libjpeg-turbo, libtiff; the netpbm formats are a
// header line and the raw rows.
#ifndef NERIX_RENDER_IMAGE_WRITERS_H
#define NERIX_RENDER_IMAGE_WRITERS_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Nerix::Render {

// PngAlpha is drawn only by the interpreter's own device: captured pages
// are opaque RGB. Pnm is written as PPM (any netpbm reader takes it), Pam
// as netpbm's PAM of tuple type RGB. TiffCmyk and TiffMono (halftoned) are
// drawn only by the interpreter's tiff32nc and tiffg4 devices.
enum class ImageFormat { Png, PngGray, PngMono, Ppm, Pgm, Pbm, Jpeg, Tiff, Pdf, PngAlpha, Pnm, Pam, TiffCmyk, TiffMono };

// A TIFF's compression. Default is each writer's own: deflate with the
// horizontal predictor for pages written here, what the device writes by
// default (none; G4 for mono) for pages the interpreter's devices draw.
enum class TiffCompression { Default, Deflate, None, Lzw, PackBits, G4 };

// By --tiff-compression's names (deflate, none, lzw, packbits, g4); false for another.
bool TiffCompressionNamed(const std::string &name, TiffCompression *compression);
// The interpreter's TIFF devices' name for it (their Compression parameter), or null for
// Default and Deflate, which they do not write.
const char *DeviceCompressionName(TiffCompression compression);
bool IsTiff(ImageFormat format);

struct FormatInfo {
    ImageFormat format;
    const char *name;       // as --format takes it
    const char *extension;  // of the default output name
    bool manyPagesInOneFile;
};

const std::vector<FormatInfo> &Formats();
const FormatInfo *FormatNamed(const std::string &name);
// The format an output name's extension stands for, or null.
const FormatInfo *FormatForExtension(const std::string &extension);
const FormatInfo &InfoFor(ImageFormat format);

// A page's pixels: top row first, red, green and blue bytes.
struct PageImage {
    int number = 0;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    const unsigned char *rgb = nullptr;
    // A page handed over by the server (a raster ring): a copy keeps rgb
    // valid, and the page goes back when the last copy ends. Empty: rgb is
    // valid only while the page callback runs.
    std::shared_ptr<const void> hold;
};

// --png-level's other deflaters, as EncoderSettings::pngLevel holds them.
constexpr int PngLibdeflate = 100;
constexpr int PngIsal = 200;
// The pixels of a page as written; a region that lay wholly outside the page
// left nothing to write.
struct WrittenSize {
    int width = 0;
    int height = 0;
    bool regionOutside = false;
};

// A region of each page, in pixels from its top left corner, as pdftoppm's
// -x -y -W -H give it: a width or height of 0 reaches the page's edge.
struct PageRegion {
    int x = 0, y = 0, width = 0, height = 0;

    bool Given() const { return x != 0 || y != 0 || width != 0 || height != 0; }
    // What of the region lies on a page of this size (the whole page when no
    // region is given); false when none of it does.
    bool OnPage(int pageWidth, int pageHeight, int *left, int *top, int *across, int *down) const;
};

struct EncoderSettings {
    ImageFormat format = ImageFormat::Png;
    int resolution = 72;
    int resolutionY = 72;  // down the page
    int jpegQuality = 75;
    TiffCompression tiffCompression = TiffCompression::Default;
    // 0: zlib's run-length strategy, which --help explains; 1 to 9: zlib's
    // level; PngLibdeflate + 1 to 12: libdeflate's; PngIsal + 0 to 3: isa-l's.
    int pngLevel = 0;
    // 0 or 1: a PNG page is one deflate stream (libpng's bytes). N: its rows
    // are cut into strips, deflated on their own on up to N threads at once
    // and joined into one stream: other bytes, the same pixels (not for
    // libdeflate, which deflates a page whole).
    int pngStrips = 0;
    // Cut by the writers of the interpreter's own files; captured pages come cut.
    PageRegion region;
    // When set, a writer gives up within a few rows (the run was interrupted).
    const std::atomic<bool> *cancelled = nullptr;

    bool Cancelled() const { return cancelled != nullptr && cancelled->load(std::memory_order_relaxed); }
};

// Writes one page as one file in any format but PDF.
bool WritePageFile(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error);

class PngRows;

// Writes one page's file from its rows as they come, top to bottom (a page
// drawn in bands), for the formats whose writers stream: the bytes that
// WritePageFile writes for the page whole.
class StreamedPageFile {
public:
    StreamedPageFile();
    ~StreamedPageFile();
    StreamedPageFile(const StreamedPageFile &) = delete;
    StreamedPageFile &operator=(const StreamedPageFile &) = delete;

    // PNG (but for the whole-buffer deflater) and the netpbm formats but PGM,
    // which the interpreter's gray device draws.
    static bool Streams(const EncoderSettings &settings);
    bool Begin(int width, int height, const EncoderSettings &settings, FILE *file, std::string *error);
    // With a hold the rows may be read until the hold's last copy ends: a
    // writer that deflates strips on other threads keeps a copy until then,
    // and returns before. Without one the rows are read within the call.
    bool AddRows(const unsigned char *rgb, size_t stride, int rows, std::string *error,
                 const std::shared_ptr<const void> &hold = nullptr);
    // False, with *error, also for a page whose rows did not all come.
    bool Finish(std::string *error);
    // Gives up a page begun: waits for the rows still being deflated and lets
    // go of their holds.
    void Abandon();

private:
    EncoderSettings settings_;
    FILE *file_ = nullptr;
    int width_ = 0, height_ = 0, rowsIn = 0;
    std::unique_ptr<PngRows> png;
    std::vector<unsigned char> row;
    bool gathering = false;  // a page small enough to write whole at the end
    std::vector<unsigned char> gathered;
};

// Writes the interpreter's halftoned page, a raw PBM read from the start of
// the descriptor's file (whatever its position), as a PNG of one bit a
// pixel, row by row: a page too big to hold is never held whole.
bool WritePbmAsPng(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                   WrittenSize *written = nullptr);

// Writes the interpreter's gray page, an uncompressed 8-bit BMP read from the
// descriptor (whatever its position), as a gray PNG, row by row, cut to the
// settings' region.
bool WriteGrayBmpAsPng(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                       WrittenSize *written = nullptr);

// Writes the interpreter's raw PGM page (read as above) cut to the settings'
// region, as a PGM with a header of ours (as a captured page's).
bool WritePgmRegion(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                    WrittenSize *written = nullptr);

// Writes the interpreter's raw PPM page (read as above) as a PAM.
bool WritePpmAsPam(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                   WrittenSize *written = nullptr);

// The message for a region that lies wholly outside a page of this size.
std::string RegionOutsideText(const PageRegion &region, int pageWidth, int pageHeight);

// A TIFF file that takes one page after another.
class TiffFile {
public:
    TiffFile() = default;
    ~TiffFile();
    TiffFile(const TiffFile &) = delete;
    TiffFile &operator=(const TiffFile &) = delete;

    // Writes into the open file (through a descriptor of its own).
    bool Open(FILE *file, const std::string &name, std::string *error);
    bool AddPage(const PageImage &page, const EncoderSettings &settings, std::string *error);
    bool Close(std::string *error);

private:
    void *tiff = nullptr;  // TIFF *
    std::string name;
};

}  // namespace Nerix::Render

#endif
