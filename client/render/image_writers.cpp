/*
 * Turns RGB rasters in memory, and page files the interpreter has already drawn, into finished
 * images on an open stdio stream. WritePageFile picks the libpng, netpbm, libjpeg or libtiff
 * writer by format. The functions that take a descriptor read a raw PBM, PGM, PPM or BMP page a
 * row at a time and write it as PNG, PGM or PAM. StreamedPageFile takes a page in bands: Begin,
 * AddRows until the height is reached, then Finish. The loops that encode or convert a page look
 * at settings.Cancelled() before each row, and a failure comes back as false with its reason in
 * `error`.
 */
#include "image_writers.h"

#include <png.h>
#include <zlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "png_writer.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

// The order is part of the meaning: FormatForExtension takes the first row whose extension fits,
// so "png" finds Png before png-gray, png-mono and png-alpha. The first row is also what InfoFor
// falls back on.
const std::vector<FormatInfo> AllFormats = {
    {ImageFormat::Png, "png", "png", false},      {ImageFormat::PngGray, "png-gray", "png", false},
    {ImageFormat::PngMono, "png-mono", "png", false}, {ImageFormat::Ppm, "ppm", "ppm", false},
    {ImageFormat::Pgm, "pgm", "pgm", false},      {ImageFormat::Pbm, "pbm", "pbm", false},
    {ImageFormat::Jpeg, "jpeg", "jpg", false},    {ImageFormat::Tiff, "tiff", "tif", true},
    {ImageFormat::Pdf, "pdf", "pdf", true},
    // After png, which an output name's ".png" stands for.
    {ImageFormat::PngAlpha, "png-alpha", "png", false},
    {ImageFormat::Pnm, "pnm", "pnm", false},      {ImageFormat::Pam, "pam", "pam", false},
    // After tiff, which an output name's ".tif" stands for.
    {ImageFormat::TiffCmyk, "tiff-cmyk", "tif", true}, {ImageFormat::TiffMono, "tiff-mono", "tif", true},
};

// One row ties together the three names of a compression: TiffCompressionNamed searches by the
// option's name, DeviceCompressionName gives the interpreter's, and TiffFile::AddPage takes
// libtiff's tag.
const struct {
    TiffCompression compression;
    const char *name;         // as --tiff-compression takes it
    // Null where the devices are given no name, as for deflate. DeviceCompressionName also returns
    // null for a value with no row, so its callers cannot tell the two apart.
    const char *deviceName;   // as the interpreter's TIFF devices take it
    uint16_t tag;             // libtiff's
} Compressions[] = {
    {TiffCompression::Deflate, "deflate", nullptr, COMPRESSION_ADOBE_DEFLATE},
    {TiffCompression::None, "none", "none", COMPRESSION_NONE},
    {TiffCompression::Lzw, "lzw", "lzw", COMPRESSION_LZW},
    {TiffCompression::PackBits, "packbits", "pack", COMPRESSION_PACKBITS},
    {TiffCompression::G4, "g4", "g4", COMPRESSION_CCITTFAX4},
};

// A plain weighting of red, green and blue, for --mono-threshold's cut at half
// gray. Gray pages are not made from it: the interpreter converts colours to
// gray through its colour management, so png-gray and pgm are drawn by its
// own gray devices (see DeviceOutput).
inline unsigned char GrayOf(const unsigned char *rgb) {
    // The weights add up to 100 and the 50 rounds to the nearest gray: white gives 25550 / 100 =
    // 255, pure red (7650 + 50) / 100 = 77. The result therefore always fits a byte.
    return static_cast<unsigned char>((rgb[0] * 30u + rgb[1] * 59u + rgb[2] * 11u + 50u) / 100u);
}

void GrayRow(const unsigned char *rgb, int width, unsigned char *gray) {
    for (int x = 0; x < width; ++x) gray[x] = GrayOf(rgb + 3 * x);
}

// One bit a pixel, most significant first, by a threshold at half gray;
// `blackIsOne` as PBM has it, else as PNG (where 0 is black). The row starts
// white and each black pixel flips its bit.
void MonoRow(const unsigned char *rgb, int width, bool blackIsOne, unsigned char *bits) {
    // The length is rounded up to whole bytes: 10 pixels take 2. The 6 bits left over in the
    // second keep the starting value, 0 for PBM and 1 for PNG, which is white in both.
    std::memset(bits, blackIsOne ? 0x00 : 0xff, static_cast<size_t>(width + 7) / 8);
    // Pixel 10, for example, is bit 0x80 >> 2 = 0x20 of byte 1. Each pixel is visited once, so an
    // exclusive or is enough to turn white into black in either polarity.
    for (int x = 0; x < width; ++x)
        if (GrayOf(rgb + 3 * x) < 128) bits[x / 8] ^= static_cast<unsigned char>(0x80u >> (x % 8));
}

// libtiff reports through process-wide handlers: the message of the thread's
// latest failure is kept for that thread's caller.
thread_local std::string TiffMessage;

// Called by libtiff from inside a failing call. A later message replaces the earlier one, and text
// beyond 511 characters is cut off.
void OnTiffMessage(const char *module, const char *format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    TiffMessage = std::string(module != nullptr ? module : "libtiff") + ": " + text;
}

// Reads errno at the time of the call, so nothing that could change errno may come between the
// failure and this.
std::string SystemError(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// The row loops ignore what fwrite returns, because a stream's error flag stays set: this one
// check at the end finds a failure in any row, and the flush brings out one still waiting in the
// buffer. The file is left open for the caller.
bool FinishStdio(FILE *file, std::string *error) {
    if (std::fflush(file) != 0 || std::ferror(file)) {
        *error = SystemError("cannot write");
        return false;
    }
    return true;
}

// ---- PNG -------------------------------------------------------------------

// The other deflaters write 24-bit RGB PNG only: what libpng and libtiff
// write takes zlib at the nearest level (0: run lengths).
int ZlibLevelFor(int pngLevel) {
    // Tested before the libdeflate range below, so that a level from PngIsal up is not taken for
    // an offset from PngLibdeflate.
    if (pngLevel >= PngIsal) return 1;
    // The distance from PngLibdeflate is the level itself: PngLibdeflate + 6 becomes 6, as long as
    // it lies below PngIsal. The cap is zlib's highest level, 9.
    if (pngLevel > PngLibdeflate) return std::min(pngLevel - PngLibdeflate, 9);
    return pngLevel;
}

// libpng reports a failure through its error function, which must not
// return: the message is kept and the writer's setjmp takes over. Its own
// would print "libpng error: Write Error" where the reason is the system's.
void OnPngError(png_structp png, png_const_charp message) {
    std::string *kept = static_cast<std::string *>(png_get_error_ptr(png));
    // Copied before the jump, since the text may lie in a stack frame of libpng that the jump
    // leaves behind.
    if (kept != nullptr) *kept = message;
    png_longjmp(png, 1);
}

// An empty handler rather than none: given a null one, libpng would print its warnings to standard
// error.
void OnPngWarning(png_structp, png_const_charp) {}

// Owns libpng's two structures and frees them on every way out of a writer, the setjmp branch
// included, because that branch returns normally. Create gives libpng the address of `message`, so
// the object must stay where it is from then on.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string message;
    ~PngWriter() {
        // The information structure may be missing when Create got only halfway; libpng accepts a
        // null in its place.
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }

    bool Create(std::string *error) {
        // libpng compares the version of the header compiled in with that of the library it runs
        // on, and returns null when they do not fit.
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, OnPngError, OnPngWarning);
        if (png != nullptr) info = png_create_info_struct(png);
        if (png == nullptr || info == nullptr) {
            *error = "cannot prepare the PNG encoder";
            return false;
        }
        return true;
    }

    // After the setjmp took a failure: a file that could not be written
    // says why, as the other formats' writers do.
    std::string Failure(FILE *file) const {
        // The stream's error flag separates a failed write, whose reason is in errno, from a fault
        // libpng found itself, whose reason is in `message`.
        if (std::ferror(file)) return SystemError("cannot write");
        return "the PNG encoder failed" + (message.empty() ? std::string() : ": " + message);
    }
};

// Opens the PNG stream and writes its header. Called after the caller's
// setjmp, which catches libpng's failures in here too.
void StartPng(const PngWriter &out, FILE *file, int width, int height, int depth, int colorType,
              const EncoderSettings &settings) {
    png_init_io(out.png, file);
    png_set_IHDR(out.png, out.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth,
                 colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Chosen by measurement against libpng's defaults (bench/README.md):
    // run lengths of rows filtered "up" cost a quarter of the time for
    // files half again as big.
    int level = ZlibLevelFor(settings.pngLevel);
    if (level == 0) {
        // Not level 0, which in zlib means stored without compression: the run-length strategy
        // does the work, and level 1 keeps the compression on.
        png_set_compression_level(out.png, 1);
        png_set_compression_strategy(out.png, Z_RLE);
    } else {
        png_set_compression_level(out.png, level);
    }
    // One bit a pixel takes no filter, as libpng would choose itself.
    png_set_filter(out.png, PNG_FILTER_TYPE_BASE, depth == 1 ? PNG_FILTER_NONE : PNG_FILTER_UP);
    // PNG counts pixels per metre, and an inch is 0.0254 m: 300 dpi is 11811.02, stored as 11811,
    // and 72 dpi is 2834.6, rounded to 2835.
    png_uint_32 perMetre = static_cast<png_uint_32>(settings.resolution / 0.0254 + 0.5);
    png_uint_32 perMetreDown = static_cast<png_uint_32>(settings.resolutionY / 0.0254 + 0.5);
    png_set_pHYs(out.png, out.info, perMetre, perMetreDown, PNG_RESOLUTION_METER);
    // Writes the signature and the chunks that precede the pixels. Whatever belongs in the header,
    // the resolution included, has to be set before this call.
    png_write_info(out.png, out.info);
}

bool WritePng(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error) {
    // PngWriterTakes decides by format, size and settings whether the separate RGB writer does the
    // page; the rest of this function is libpng's share.
    if (PngWriterTakes(page, settings)) return WriteRgbPng(page, settings, file, error);
    PngWriter out;
    if (!out.Create(error)) return false;
    // Made before the setjmp, so that it is destroyed as usual when a failure jumps back there. An
    // object constructed after the setjmp could be jumped over without its destructor.
    std::vector<unsigned char> row;
    // Returns 0 when first reached. When OnPngError jumps, control arrives here a second time with
    // another value and takes the branch.
    if (setjmp(png_jmpbuf(out.png))) {
        *error = out.Failure(file);
        return false;
    }
    int colorType = PNG_COLOR_TYPE_RGB, depth = 8;
    if (settings.format == ImageFormat::PngGray) colorType = PNG_COLOR_TYPE_GRAY;
    if (settings.format == ImageFormat::PngMono) colorType = PNG_COLOR_TYPE_GRAY, depth = 1;
    StartPng(out, file, page.width, page.height, depth, colorType, settings);
    // One byte a pixel is room for a gray row and more than enough for a row of bits. RGB rows go
    // to libpng straight from the raster and need no buffer.
    if (colorType != PNG_COLOR_TYPE_RGB) row.resize(static_cast<size_t>(page.width));
    for (int y = 0; y < page.height; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        const unsigned char *rgb = page.rgb + static_cast<size_t>(y) * page.stride;
        if (settings.format == ImageFormat::PngGray) GrayRow(rgb, page.width, row.data());
        else if (settings.format == ImageFormat::PngMono) MonoRow(rgb, page.width, false, row.data());
        // The cast does not expose the raster to changes: libpng copies a row into a buffer of its
        // own before filtering it.
        png_write_row(out.png, colorType == PNG_COLOR_TYPE_RGB ? const_cast<png_bytep>(rgb) : row.data());
    }
    png_write_end(out.png, out.info);
    return FinishStdio(file, error);
}

// Reads a descriptor from its start through a buffer of its own, whatever
// the descriptor's position.
class DescriptorReader {
public:
    // The descriptor stays the caller's and is not closed here. The 64 KiB buffer lets headers be
    // read byte by byte without a system call for each.
    explicit DescriptorReader(int descriptor) : descriptor_(descriptor), buffer(1 << 16) {}

    // The next byte, or -1 at the end or on a failure.
    int Get() {
        // The result is an int, so that a byte of 255 stays distinct from the -1 of the end.
        if (next == filled && !Fill()) return -1;
        return buffer[next++];
    }

    // All or nothing: false means fewer than `length` bytes were left or a read failed, and `into`
    // may then be partly filled. A request larger than the buffer is served by several fills.
    bool Read(unsigned char *into, size_t length) {
        while (length > 0) {
            if (next == filled && !Fill()) return false;
            size_t count = std::min(length, filled - next);
            std::memcpy(into, buffer.data() + next, count);
            next += count;
            into += count;
            length -= count;
        }
        return true;
    }

private:
    // Called only once the buffer is used up. On failure `next` and `filled` stay equal, so a
    // later Get or Read asks again instead of handing out old bytes.
    bool Fill() {
        long count = ReadAt(descriptor_, buffer.data(), buffer.size(), offset);
        if (count <= 0) return false;
        offset += static_cast<uint64_t>(count);
        next = 0;
        filled = static_cast<size_t>(count);
        return true;
    }

    int descriptor_;
    std::vector<unsigned char> buffer;
    size_t next = 0, filled = 0;
    uint64_t offset = 0;
};

bool PbmSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A raw netpbm header: the magic ("P4", or "P5" for gray, which has a
// largest value too), width and height, each after white space (and
// comments), then one white-space byte before the rows.
bool ReadNetpbmHeader(DescriptorReader *in, char kind, int *width, int *height) {
    // `kind` is the digit of the magic; WritePpmAsPam passes '6', whose header has the same three
    // numbers as P5. The two reads happen in this order because || evaluates from left to right.
    if (in->Get() != 'P' || in->Get() != kind) return false;
    long values[3] = {0, 0, 0};
    int count = kind == '4' ? 2 : 3;
    for (int field = 0; field < count; ++field) {
        long &value = values[field];
        int c = in->Get();
        // Skips any mix of white space and comments. A comment stops at its newline, which the
        // next turn takes as white space; at the end of the file c is -1, which leaves the loop
        // and fails the digit test.
        for (;;) {
            if (c == '#')
                while (c != -1 && c != '\n') c = in->Get();
            else if (PbmSpace(c))
                c = in->Get();
            else
                break;
        }
        if (c < '0' || c > '9') return false;
        // Stopping once the value passes a million keeps it from overflowing on a long run of
        // digits: it reaches at most 10000009, which the range check then refuses.
        while (c >= '0' && c <= '9' && value <= 1000000) {
            value = value * 10 + (c - '0');
            c = in->Get();
        }
        if (value <= 0 || value > 1000000) return false;
        // The byte after the last number has already been taken, and it is the single white-space
        // byte of the format, so the reader now stands at the first byte of the rows.
        if (field == count - 1 && !PbmSpace(c)) return false;
    }
    // One byte a sample: the largest value is 255.
    if (kind != '4' && values[2] != 255) return false;
    *width = static_cast<int>(values[0]);
    *height = static_cast<int>(values[1]);
    return true;
}

bool ReadPbmHeader(DescriptorReader *in, int *width, int *height) { return ReadNetpbmHeader(in, '4', width, height); }

}  // namespace

// Holds one row at a time, so memory does not grow with the page's height. The size comes from the
// PBM's own header, and the region in the settings is not applied.
bool WritePbmAsPng(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                   WrittenSize *written) {
    DescriptorReader in(descriptor);
    int width = 0, height = 0;
    if (!ReadPbmHeader(&in, &width, &height)) {
        *error = "the interpreter's page is no raw PBM";
        return false;
    }
    PngWriter out;
    if (!out.Create(error)) return false;
    size_t rowLength = static_cast<size_t>(width + 7) / 8;
    std::vector<unsigned char> row(rowLength);
    // The bits past the last pixel of a row are not the page's: cleared, so
    // that the same page gives the same file.
    unsigned char lastMask = static_cast<unsigned char>(0xffu << ((8 - width % 8) % 8));
    if (setjmp(png_jmpbuf(out.png))) {
        *error = out.Failure(file);
        return false;
    }
    // Filled in before the rows, so a size is present even when a later row fails; only the return
    // value says whether the file is complete.
    if (written != nullptr) *written = WrittenSize{width, height};
    StartPng(out, file, width, height, 1, PNG_COLOR_TYPE_GRAY, settings);
    for (int y = 0; y < height; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        if (!in.Read(row.data(), rowLength)) {
            *error = "the interpreter's page ends early";
            return false;
        }
        // PBM's black is 1, PNG's gray 0.
        for (unsigned char &bits : row) bits = static_cast<unsigned char>(~bits);
        // Has to follow the inversion, which turns zero padding into ones. With a width of 10 the
        // mask is 0xff << 6, cut to 0xc0, and keeps 2 bits; with 16 the shift is 0 and all 8 stay.
        row[rowLength - 1] &= lastMask;
        png_write_row(out.png, row.data());
    }
    png_write_end(out.png, out.info);
    return FinishStdio(file, error);
}

namespace {

// ---- the interpreter's gray BMP --------------------------------------------

uint32_t Little32(const unsigned char *bytes) {
    // Each byte is widened before its shift, so a high top byte does not run into a sign bit. The
    // bytes 36 04 00 00 give 0x436 = 1078, which is 14 + 40 + 1024: where the pixels start after
    // the smallest header and a full palette.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// A read may give less than asked, so it is repeated from where it stopped. An end of file before
// `length` counts as failure.
bool ReadFully(int descriptor, unsigned char *into, size_t length, uint64_t offset) {
    while (length > 0) {
        long count = ReadAt(descriptor, into, length, offset);
        if (count <= 0) return false;
        into += count;
        length -= static_cast<size_t>(count);
        offset += static_cast<uint64_t>(count);
    }
    return true;
}

}  // namespace

// Reads by offset rather than in sequence: the file's last row is usually the page's first, and so
// each row can be fetched alone without holding the page.
bool WriteGrayBmpAsPng(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                       WrittenSize *written) {
    // The file header (14 bytes), the information header (40 or more) and
    // the palette of 256 grays (4 bytes each) that the device writes.
    unsigned char header[54];
    unsigned char palette[1024];
    if (!ReadFully(descriptor, header, sizeof header, 0) || header[0] != 'B' || header[1] != 'M') {
        *error = "the interpreter's page is no BMP";
        return false;
    }
    // Byte 10 holds where the pixels start and 14 the size of the information header; width,
    // height, depth and compression follow at 18, 22, 28 and 30.
    uint32_t pixels = Little32(header + 10), infoSize = Little32(header + 14);
    int32_t width = static_cast<int32_t>(Little32(header + 18)), height = static_cast<int32_t>(Little32(header + 22));
    unsigned bits = header[28] | header[29] << 8;
    uint32_t compression = Little32(header + 30);
    bool topDown = height < 0;
    if (topDown) height = -height;
    // The palette comes right after the information header, at byte 54 when that header has 40. It
    // is read last, once the other fields have been accepted.
    if (infoSize < 40 || width <= 0 || height <= 0 || bits != 8 || compression != 0 ||
        !ReadFully(descriptor, palette, sizeof palette, 14 + uint64_t{infoSize})) {
        *error = "the interpreter's page is no 8-bit gray BMP";
        return false;
    }
    // An index stands for the gray of its palette entry (blue, green, red).
    unsigned char gray[256];
    // The entries are grays, with the three colours equal, so one of them, the red at offset 2, is
    // enough.
    for (int index = 0; index < 256; ++index) gray[index] = palette[4 * index + 2];
    int left = 0, top = 0, across = 0, down = 0;
    if (!settings.region.OnPage(width, height, &left, &top, &across, &down)) {
        *error = RegionOutsideText(settings.region, width, height);
        // Lets the caller tell a region that misses the page from a file that could not be read or
        // written, as both return false.
        if (written != nullptr) written->regionOutside = true;
        return false;
    }
    // BMP rows are padded to a multiple of 4 bytes: a width of 10 takes (10 + 3) / 4 * 4 = 12.
    size_t stride = (static_cast<size_t>(width) + 3) / 4 * 4;
    std::vector<unsigned char> row(static_cast<size_t>(across));
    PngWriter out;
    if (!out.Create(error)) return false;
    if (setjmp(png_jmpbuf(out.png))) {
        *error = out.Failure(file);
        return false;
    }
    if (written != nullptr) *written = WrittenSize{across, down};
    StartPng(out, file, across, down, 8, PNG_COLOR_TYPE_GRAY, settings);
    for (int y = top; y < top + down; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        // Rows are stored from the bottom up, unless the height says otherwise.
        uint64_t stored = static_cast<uint64_t>(topDown ? y : height - 1 - y);
        // For a bottom-up page 100 rows high, row 0 is stored row 99, at `pixels` + 99 * stride +
        // left. Only the columns of the region are read, so the row needs no cutting afterwards.
        if (!ReadFully(descriptor, row.data(), row.size(), pixels + stored * stride + static_cast<uint64_t>(left))) {
            *error = "the interpreter's page ends early";
            return false;
        }
        for (unsigned char &value : row) value = gray[value];
        png_write_row(out.png, row.data());
    }
    png_write_end(out.png, out.info);
    return FinishStdio(file, error);
}

// Cuts the region out of a gray page. Without a region OnPage gives the full page, and the rows
// are copied unchanged.
bool WritePgmRegion(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                    WrittenSize *written) {
    DescriptorReader in(descriptor);
    int width = 0, height = 0;
    if (!ReadNetpbmHeader(&in, '5', &width, &height)) {
        *error = "the interpreter's page is no raw PGM";
        return false;
    }
    int left = 0, top = 0, across = 0, down = 0;
    if (!settings.region.OnPage(width, height, &left, &top, &across, &down)) {
        *error = RegionOutsideText(settings.region, width, height);
        if (written != nullptr) written->regionOutside = true;
        return false;
    }
    if (written != nullptr) *written = WrittenSize{across, down};
    std::fprintf(file, "P5\n%d %d\n255\n", across, down);
    std::vector<unsigned char> row(static_cast<size_t>(width));
    // Starts at 0 and not at `top`, because the reader only moves forward: the rows above the
    // region are read and dropped. Those below it are never read.
    for (int y = 0; y < top + down; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        if (!in.Read(row.data(), row.size())) {
            *error = "the interpreter's page ends early";
            return false;
        }
        if (y >= top) std::fwrite(row.data() + left, 1, static_cast<size_t>(across), file);
    }
    return FinishStdio(file, error);
}

// Used both for a converted PPM and for a captured page, so the two carry the same header. The
// rows follow directly after the ENDHDR line.
void PamHeader(FILE *file, int width, int height) {
    std::fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", width, height);
}

// The pixels of a raw PPM and of an RGB PAM are the same bytes, three a pixel from the top down,
// so only the header changes.
bool WritePpmAsPam(int descriptor, const EncoderSettings &settings, FILE *file, std::string *error,
                   WrittenSize *written) {
    DescriptorReader in(descriptor);
    int width = 0, height = 0;
    if (!ReadNetpbmHeader(&in, '6', &width, &height)) {
        *error = "the interpreter's page is no raw PPM";
        return false;
    }
    if (written != nullptr) *written = WrittenSize{width, height};
    PamHeader(file, width, height);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        if (!in.Read(row.data(), row.size())) {
            *error = "the interpreter's page ends early";
            return false;
        }
        std::fwrite(row.data(), 1, row.size(), file);
    }
    return FinishStdio(file, error);
}

// A width or height of 0 means up to the page's edge, and a larger one is cut there: x 500 with
// width 200 on a page 600 wide gives 100 across. Expects x and y of 0 or more. When it returns
// false, the results are left untouched.
bool PageRegion::OnPage(int pageWidth, int pageHeight, int *left, int *top, int *across, int *down) const {
    if (x >= pageWidth || y >= pageHeight) return false;
    *left = x;
    *top = y;
    *across = width != 0 ? std::min(width, pageWidth - x) : pageWidth - x;
    *down = height != 0 ? std::min(height, pageHeight - y) : pageHeight - y;
    return true;
}

std::string RegionOutsideText(const PageRegion &region, int pageWidth, int pageHeight) {
    return "the region from pixel " + std::to_string(region.x) + "," + std::to_string(region.y) +
           " (-x, -y) lies wholly outside a page of " + std::to_string(pageWidth) + " x " +
           std::to_string(pageHeight) + " pixels";
}

namespace {

// ---- netpbm ----------------------------------------------------------------

bool Rgb24Netpbm(ImageFormat format) {
    return format == ImageFormat::Ppm || format == ImageFormat::Pnm || format == ImageFormat::Pam;
}

void WriteNetpbmHeader(ImageFormat format, int width, int height, FILE *file) {
    // Pam also gets "P6" here, but that is not used: PamHeader writes a magic of its own. Pbm
    // differs from the rest in having no line for the largest value.
    const char *magic = Rgb24Netpbm(format) ? "P6" : format == ImageFormat::Pgm ? "P5" : "P4";
    if (format == ImageFormat::Pam) PamHeader(file, width, height);
    else if (format == ImageFormat::Pbm) std::fprintf(file, "%s\n%d %d\n", magic, width, height);
    else std::fprintf(file, "%s\n%d %d\n255\n", magic, width, height);
}

// Rows of a netpbm file; `row` is room for one converted row.
bool WriteNetpbmRows(const unsigned char *rgb, size_t stride, int width, int rows, const EncoderSettings &settings,
                     std::vector<unsigned char> &row, FILE *file, std::string *error) {
    // The buffer is the caller's, so a page that comes in bands reuses one allocation. The stream
    // is not flushed or checked here, since more rows may follow; that is left to FinishStdio.
    row.resize(static_cast<size_t>(width));
    for (int y = 0; y < rows; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        const unsigned char *pixels = rgb + static_cast<size_t>(y) * stride;
        if (Rgb24Netpbm(settings.format)) {
            // Writes the pixels of the row and not its stride, so padding between rows of the
            // raster stays out of the file.
            std::fwrite(pixels, 3, static_cast<size_t>(width), file);
        } else if (settings.format == ImageFormat::Pgm) {
            GrayRow(pixels, width, row.data());
            std::fwrite(row.data(), 1, row.size(), file);
        } else {
            MonoRow(pixels, width, true, row.data());
            std::fwrite(row.data(), 1, static_cast<size_t>(width + 7) / 8, file);
        }
    }
    return true;
}

bool WriteNetpbm(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error) {
    WriteNetpbmHeader(settings.format, page.width, page.height, file);
    std::vector<unsigned char> row;
    if (!WriteNetpbmRows(page.rgb, page.stride, page.width, page.height, settings, row, file, error)) return false;
    return FinishStdio(file, error);
}

// ---- JPEG ------------------------------------------------------------------

struct JpegFailure {
    // Must stay the first member: OnJpegFailure receives a pointer to it and casts that back to
    // the whole structure.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's own handler, which would print the message and end the process. It must not
// return, hence the jump.
void OnJpegFailure(j_common_ptr info) {
    JpegFailure *failure = reinterpret_cast<JpegFailure *>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

bool WriteJpeg(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error) {
    jpeg_compress_struct info;
    JpegFailure failure;
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = OnJpegFailure;
    // Stands before jpeg_create_compress, because from that call on a libjpeg failure may jump
    // here.
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&info);
        *error = std::string("the JPEG encoder failed: ") + failure.message;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(page.width);
    info.image_height = static_cast<JDIMENSION>(page.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Derives its choices from in_color_space, so it comes after that field is set, and before the
    // quality and density, which it would overwrite.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, settings.jpegQuality, TRUE);
    info.density_unit = 1;  // dots per inch
    // JFIF stores whole numbers, and the cast drops the fraction: 150.5 dpi is written as 150.
    info.X_density = static_cast<UINT16>(settings.resolution);
    info.Y_density = static_cast<UINT16>(settings.resolutionY);
    jpeg_start_compress(&info, TRUE);
    // libjpeg itself advances next_scanline with each row written, so it serves as the loop's
    // counter.
    while (info.next_scanline < info.image_height) {
        if (settings.Cancelled()) {
            // Destroying without finishing is the way to give up: jpeg_finish_compress would
            // report an error while rows are missing.
            jpeg_destroy_compress(&info);
            *error = "interrupted";
            return false;
        }
        JSAMPROW row = const_cast<JSAMPROW>(page.rgb + static_cast<size_t>(info.next_scanline) * page.stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return FinishStdio(file, error);
}

// ---- TIFF ------------------------------------------------------------------


// libtiff's message names the scanline; the system's reason, when a write
// failed, comes after it.
std::string TiffWriteFailure() {
    // Taken first, before building the text can change it. AddPage sets errno to 0 before each
    // libtiff call that it checks, so that a reason left from something earlier is not reported.
    int reason = errno;
    std::string text = "cannot write the TIFF page: " + TiffMessage;
    if (reason != 0) text += ": " + std::string(std::strerror(reason));
    return text;
}

}  // namespace

// An unknown name leaves `compression` as it was.
bool TiffCompressionNamed(const std::string &name, TiffCompression *compression) {
    for (const auto &entry : Compressions)
        if (name == entry.name) {
            *compression = entry.compression;
            return true;
        }
    return false;
}

const char *DeviceCompressionName(TiffCompression compression) {
    for (const auto &entry : Compressions)
        if (entry.compression == compression) return entry.deviceName;
    return nullptr;
}

bool IsTiff(ImageFormat format) {
    return format == ImageFormat::Tiff || format == ImageFormat::TiffCmyk || format == ImageFormat::TiffMono;
}

const std::vector<FormatInfo> &Formats() { return AllFormats; }

const FormatInfo *FormatNamed(const std::string &name) {
    for (const FormatInfo &info : AllFormats)
        if (name == info.name) return &info;
    return nullptr;
}

const FormatInfo *FormatForExtension(const std::string &extension) {
    // The table has one extension a format, "jpg" and "tif", so the longer spellings are mapped
    // here. The extension is expected in lower case and without its dot.
    if (extension == "jpeg") return FormatNamed("jpeg");
    if (extension == "tiff") return FormatNamed("tiff");
    for (const FormatInfo &info : AllFormats)
        if (extension == info.extension) return &info;
    return nullptr;
}

const FormatInfo &InfoFor(ImageFormat format) {
    for (const FormatInfo &info : AllFormats)
        if (info.format == format) return info;
    // A value with no row gets png's entry, so the reference is always valid.
    return AllFormats.front();
}

// Covers the ways out that never reach Close, such as a page that failed; what libtiff reports at
// this point is not passed on.
TiffFile::~TiffFile() {
    if (tiff != nullptr) TIFFClose(static_cast<TIFF *>(tiff));
}

bool TiffFile::Open(FILE *file, const std::string &fileName, std::string *error) {
    TIFFSetErrorHandler(OnTiffMessage);
    TIFFSetWarningHandler(nullptr);
    // Close takes any message as a failure, so one left on this thread by an earlier file would
    // make a good file fail.
    TiffMessage.clear();
    name = fileName;
    std::fflush(file);
    // libtiff writes to the descriptor directly, past stdio's buffer, which is why the stream is
    // flushed first. The duplicate is for TIFFClose to close, and `file` stays open for its owner.
    int descriptor = dup(fileno(file));
    if (descriptor < 0) {
        *error = SystemError("cannot write");
        return false;
    }
    // TIFFClose closes the descriptor it was given.
    tiff = TIFFFdOpen(descriptor, name.c_str(), "w");
    if (tiff == nullptr) {
        // No TIFF was made to own the duplicate, so it has to be closed here.
        close(descriptor);
        *error = "cannot start the TIFF file: " + TiffMessage;
        return false;
    }
    return true;
}

// Writes one page as one directory; repeated calls after a successful Open give a file of several
// pages.
bool TiffFile::AddPage(const PageImage &page, const EncoderSettings &settings, std::string *error) {
    TIFF *out = static_cast<TIFF *>(tiff);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
    for (const auto &entry : Compressions)
        if (entry.compression == settings.tiffCompression) compression = entry.tag;
    if (compression == COMPRESSION_CCITTFAX4) {
        *error = "g4 compresses pages of one bit a pixel (tiff-mono)";
        return false;
    }
    // Comes before the quality and the predictor: libtiff knows those two tags only once the codec
    // they belong to has been chosen.
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_ADOBE_DEFLATE) {
        // Level 0 stands for run lengths in the PNG writer, but for deflate it would mean no
        // compression, so it is raised to 1.
        TIFFSetField(out, TIFFTAG_ZIPQUALITY, std::max(1, ZlibLevelFor(settings.pngLevel)));
        // Each sample is stored as its difference from the pixel to its left, which makes even
        // areas compress better.
        TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // The others without a predictor, as the interpreter's tiff24nc writes them.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(out, 0));
    TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<float>(settings.resolution));
    TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<float>(settings.resolutionY));
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // The second number is the count of pages; 0 says that it is not known.
    TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page.number), static_cast<uint16_t>(0));
    for (int y = 0; y < page.height; ++y) {
        if (settings.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        void *row = const_cast<unsigned char *>(page.rgb + static_cast<size_t>(y) * page.stride);
        errno = 0;
        if (TIFFWriteScanline(out, row, static_cast<uint32_t>(y), 0) < 0) {
            *error = TiffWriteFailure();
            return false;
        }
    }
    errno = 0;
    // Ends this page and leaves the handle ready for the next. Pixels still in libtiff's buffer
    // are written here, so a full disk may show only now.
    if (!TIFFWriteDirectory(out)) {
        *error = TiffWriteFailure();
        return false;
    }
    return true;
}

bool TiffFile::Close(std::string *error) {
    TIFF *out = static_cast<TIFF *>(tiff);
    // Cleared before closing, so the destructor does not close the handle again, and a second
    // Close finds nothing to do and succeeds.
    tiff = nullptr;
    if (out == nullptr) return true;
    TIFFFlush(out);
    TIFFClose(out);
    // TIFFClose returns nothing, so a failure in the last writes is known only by the message that
    // the handler kept.
    if (!TiffMessage.empty()) {
        *error = "cannot finish the TIFF file: " + TiffMessage;
        return false;
    }
    return true;
}

StreamedPageFile::StreamedPageFile() = default;
StreamedPageFile::~StreamedPageFile() = default;

// Tells whether a page can be written as its bands come. The formats under default, Pgm and Jpeg
// among them, need the whole page and go through WritePageFile.
bool StreamedPageFile::Streams(const EncoderSettings &settings) {
    switch (settings.format) {
        case ImageFormat::Png:
            return PngRows::Streams(settings);
        case ImageFormat::Ppm:
        case ImageFormat::Pnm:
        case ImageFormat::Pam:
        case ImageFormat::Pbm:
            return true;
        default:
            return false;
    }
}

bool StreamedPageFile::Begin(int width, int height, const EncoderSettings &settings, FILE *file,
                             std::string *error) {
    // All state is set anew, so one object can write page after page. `file` is only borrowed and
    // has to stay open until Finish.
    settings_ = settings;
    file_ = file;
    width_ = width;
    height_ = height;
    rowsIn = 0;
    gathering = false;
    if (!Streams(settings)) {
        *error = std::string(InfoFor(settings.format).name) + " is not written row by row";
        return false;
    }
    if (settings.format != ImageFormat::Png) {
        // The header names the full height before any row exists, which is why Finish insists on
        // having had them all.
        WriteNetpbmHeader(settings.format, width, height, file);
        return true;
    }
    // Only the size is filled in, with no pixels: none have come yet when PngWriterTakes is asked.
    PageImage shape;
    shape.width = width;
    shape.height = height;
    // A page this small is libpng's to write (a narrower window): its rows,
    // at most 16 KiB, are gathered and written whole at the end.
    gathering = !PngWriterTakes(shape, settings);
    if (gathering) {
        gathered.clear();
        return true;
    }
    if (png == nullptr) png = std::make_unique<PngRows>();
    return png->Begin(width, height, settings, file, error);
}

bool StreamedPageFile::AddRows(const unsigned char *rgb, size_t stride, int rows, std::string *error,
                               const std::shared_ptr<const void> &hold) {
    // Rows beyond the announced height are dropped: with 96 of 100 in, a band of 8 adds 4. Once
    // the page is full, further calls succeed and do nothing.
    rows = std::min(rows, height_ - rowsIn);
    if (rows <= 0) return true;
    rowsIn += rows;
    if (gathering) {
        // Copies the rows without their padding, so the caller's band may be reused as soon as
        // this returns.
        for (int y = 0; y < rows; ++y)
            gathered.insert(gathered.end(), rgb + static_cast<size_t>(y) * stride,
                            rgb + static_cast<size_t>(y) * stride + static_cast<size_t>(width_) * 3);
        return true;
    }
    // `hold` goes only to the PNG writer. The other ways have copied or written the pixels by the
    // time they return and need not keep the band alive.
    if (settings_.format == ImageFormat::Png) return png->AddRows(rgb, stride, rows, error, hold);
    return WriteNetpbmRows(rgb, stride, width_, rows, settings_, row, file_, error);
}

bool StreamedPageFile::Finish(std::string *error) {
    // AddRows never counts past the height, so a difference means rows are missing.
    if (rowsIn != height_) {
        Abandon();
        *error = "the page's rows stopped at row " + std::to_string(rowsIn);
        return false;
    }
    if (gathering) {
        PageImage page;
        page.width = width_;
        page.height = height_;
        page.stride = static_cast<size_t>(width_) * 3;
        page.rgb = gathered.data();
        // Ends in WritePng, where PngWriterTakes is asked again for the same size and settings and
        // the page goes to libpng.
        return WritePageFile(page, settings_, file_, error);
    }
    if (settings_.format == ImageFormat::Png) return png->Finish(error);
    return FinishStdio(file_, error);
}

// Only the PNG writer has work to stop. What has already been written to the file stays there, for
// the caller to deal with.
void StreamedPageFile::Abandon() {
    if (png != nullptr) png->Abandon();
}

bool WritePageFile(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error) {
    // There is no default case, so a compiler can warn when a new format is not handled here.
    switch (settings.format) {
        case ImageFormat::Png:
        case ImageFormat::PngGray:
        case ImageFormat::PngMono:
            return WritePng(page, settings, file, error);
        case ImageFormat::Ppm:
        case ImageFormat::Pgm:
        case ImageFormat::Pbm:
        case ImageFormat::Pnm:
        case ImageFormat::Pam:
            return WriteNetpbm(page, settings, file, error);
        case ImageFormat::Jpeg:
            return WriteJpeg(page, settings, file, error);
        case ImageFormat::Tiff: {
            // The name serves only libtiff's messages. If a step fails, the later ones are skipped
            // and the destructor closes the handle.
            TiffFile tiff;
            return tiff.Open(file, "page", error) && tiff.AddPage(page, settings, error) && tiff.Close(error);
        }
        case ImageFormat::PngAlpha:
        case ImageFormat::TiffCmyk:
        case ImageFormat::TiffMono:
            *error = std::string(InfoFor(settings.format).name) + " is written by the interpreter's own device";
            return false;
        case ImageFormat::Pdf:
            // Leaves the switch for the error below, since a PDF is not made from single page
            // rasters here.
            break;
    }
    *error = "this format is not written from pages";
    return false;
}

}  // namespace Nerix::Render
