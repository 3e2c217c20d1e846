// Writes captured pages (24-bit RGB rasters) as image files, each format by
// its own library: libpng, libjpeg-turbo, libtiff; the netpbm formats are a
// header line and the raw rows.
#ifndef NERIX_RENDER_IMAGE_WRITERS_H
#define NERIX_RENDER_IMAGE_WRITERS_H

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace Nerix::Render {

// PngAlpha is drawn only by the interpreter's own device: captured pages
// are opaque RGB.
enum class ImageFormat { Png, PngGray, PngMono, Ppm, Pgm, Pbm, Jpeg, Tiff, Pdf, PngAlpha };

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
};

// --png-level's other deflaters, as EncoderSettings::pngLevel holds them.
constexpr int PngLibdeflate = 100;
constexpr int PngIsal = 200;

struct EncoderSettings {
    ImageFormat format = ImageFormat::Png;
    int resolution = 72;
    int resolutionY = 72;  // down the page
    int jpegQuality = 75;
    // 0: zlib's run-length strategy, which --help explains; 1 to 9: zlib's
    // level; PngLibdeflate + 1 to 12: libdeflate's; PngIsal + 0 to 3: isa-l's.
    int pngLevel = 0;
    // When set, a writer gives up within a few rows (the run was interrupted).
    const std::atomic<bool> *cancelled = nullptr;

    bool Cancelled() const { return cancelled != nullptr && cancelled->load(std::memory_order_relaxed); }
};

// Writes one page as one file in any format but PDF.
bool WritePageFile(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error);

// Writes the interpreter's halftoned page, a raw PBM read from the start of
// the descriptor's file (whatever its position), as a PNG of one bit a
// pixel, row by row: a page too big to hold is never held whole.
bool WritePbmAsPng(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error);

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
