// Chooses nerix-render's PNG settings: re-encodes pages (PNG files, for
// example the interpreter's png16m output of a document) with each zlib
// level and row filter, and prints the total size and time of each beside
// libpng's defaults, which the interpreter's png16m device uses; then
// nerix-render's own writer with each --png-level deflater, one thread, its
// output decoded and checked against the page, also with a page's rows
// deflated in strips on several threads (--png-strips), whose time is the
// page's latency, not its CPU.
//
//   png_settings_bench PAGE.png...
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "image_writers.h"
#include "memory_file.h"
#include "png_writer.h"

namespace {

// A decoded page held as packed 8-bit RGB, with no padding between rows. Row y starts at y * width
// * 3, so in a page 2550 pixels wide row 2 starts at byte 15300. Both encoders read the pixels
// from here.
struct Picture {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// Decodes through libpng's simplified API in two steps: the first reads the header, which gives
// the size for the buffer, and the second fills it. On false the picture may be partly changed, so
// the caller drops it.
bool Load(const char *path, Picture *picture) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) return false;
    // Set before PNG_IMAGE_SIZE, which works from the format. Whatever the file's own colour type,
    // the pixels arrive as three bytes each.
    image.format = PNG_FORMAT_RGB;
    picture->rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows, the layout that Encode and page.stride count
    // on.
    if (!png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr)) return false;
    picture->width = image.width;
    picture->height = image.height;
    return true;
}

// Stands in for a file write: adds the length to the counter registered in Encode and drops the
// data, so no disk time enters the figures.
void CountBytes(png_structp png, png_bytep, png_size_t length) {
    *static_cast<size_t *>(png_get_io_ptr(png)) += length;
}
// Has to be given although it does nothing: with a null flush function libpng may install its
// stdio one, which would take the counter's address for a FILE.
void NoFlush(png_structp) {}

// One row of the first table. A negative value means the matching libpng setter is not called at
// all. Strategy 3 in the table is zlib's Z_RLE, which matches only runs of a repeated byte.
struct Setting {
    const char *name;
    int level;   // -1: libpng's default
    int filter;  // -1: libpng's default
    int strategy = -1;  // -1: libpng's default
};

// Encodes into a byte counter, as the real encoder writes a file.
size_t Encode(const Picture &picture, const Setting &setting) {
    size_t bytes = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so this stands before the first call that
    // writes. A failed encoding gives 0 bytes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(png, &bytes, CountBytes, NoFlush);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The level, filter and strategy go in before any row, since libpng prepares its row buffers
    // and deflate stream from them once writing begins.
    if (setting.level >= 0) png_set_compression_level(png, setting.level);
    if (setting.filter >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, setting.filter);
    if (setting.strategy >= 0) png_set_compression_strategy(png, setting.strategy);
    png_write_info(png, info);
    for (unsigned y = 0; y < picture.height; ++y)
        png_write_row(png, const_cast<png_bytep>(picture.rgb.data() + static_cast<size_t>(y) * picture.width * 3));
    // Flushes what deflate still holds and writes the closing chunk; until then the count is
    // short.
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

}  // namespace

int main(int argc, char **argv) {
    // At least one page is required, as the averages below divide by the number of pages.
    if (argc < 2) {
        std::fprintf(stderr, "usage: png_settings_bench PAGE.png...\n");
        return 2;
    }
    // Every page is decoded before the first clock starts, so reading and decoding the input stay
    // out of the times.
    std::vector<Picture> pictures;
    for (int i = 1; i < argc; ++i) {
        Picture picture;
        if (!Load(argv[i], &picture)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        pictures.push_back(std::move(picture));
    }
    // The libpng defaults must stay first, because the first row becomes the base of the ratios in
    // both tables.
    const std::vector<Setting> settings = {
        {"libpng defaults (png16m)", -1, -1},
        {"level 1, no filter", 1, PNG_FILTER_NONE},
        {"level 1, sub", 1, PNG_FILTER_SUB},
        {"level 1, up", 1, PNG_FILTER_UP},
        {"level 1, paeth", 1, PNG_FILTER_PAETH},
        {"level 1, all filters", 1, PNG_ALL_FILTERS},
        {"level 2, up", 2, PNG_FILTER_UP},
        {"level 3, up", 3, PNG_FILTER_UP},
        {"level 6, up", 6, PNG_FILTER_UP},
        {"level 6, no filter", 6, PNG_FILTER_NONE},
        {"level 9, up", 9, PNG_FILTER_UP},
        {"level 4, up", 4, PNG_FILTER_UP},
        {"level 5, up", 5, PNG_FILTER_UP},
        {"level 1, up, run lengths", 1, PNG_FILTER_UP, 3},
        {"level 6, up, run lengths", 6, PNG_FILTER_UP, 3},
        {"level 1, none, run lengths", 1, PNG_FILTER_NONE, 3},
        {"level 6, sub, run lengths", 6, PNG_FILTER_SUB, 3},
        {"level 6, paeth, run lengths", 6, PNG_FILTER_PAETH, 3},
    };
    std::printf("%-44s %12s %10s %8s %8s\n", "setting", "bytes", "ms/page", "size", "time");
    double baseSeconds = 0;
    size_t baseBytes = 0;
    for (const Setting &setting : settings) {
        size_t bytes = 0;
        auto start = std::chrono::steady_clock::now();
        for (const Picture &picture : pictures) bytes += Encode(picture, setting);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Taken from the first setting, whose ratios print as 1.00. If it needs 2,000,000 bytes
        // and 0.8 s, a setting with 1,500,000 bytes and 0.2 s prints 0.75 and 0.25.
        if (baseBytes == 0) baseBytes = bytes, baseSeconds = seconds;
        std::printf("%-44s %12zu %10.1f %8.2f %8.2f\n", setting.name, bytes, seconds * 1000 / pictures.size(),
                    static_cast<double>(bytes) / baseBytes, seconds / baseSeconds);
    }
    // nerix-render's writer (--png-level), into memory as its sink path does,
    // its state kept from page to page as an encoder thread keeps it.
    struct Ours {
        const char *name;
        // Holds the deflater and its level in one number: a library's base constant plus the
        // level, or a plain level.
        int pngLevel;
        int pngStrips = 0;
    };
    const std::vector<Ours> ours = {
        {"ours: default (as level 1, up, run lengths)", 0},
        {"ours: --png-level 1", 1},
        {"ours: --png-level 6", 6},
        {"ours: libdeflate:1", Nerix::Render::PngLibdeflate + 1},
        {"ours: libdeflate:4", Nerix::Render::PngLibdeflate + 4},
        {"ours: libdeflate:6", Nerix::Render::PngLibdeflate + 6},
        {"ours: isal:0", Nerix::Render::PngIsal + 0},
        {"ours: isal:1", Nerix::Render::PngIsal + 1},
        {"ours: isal:2", Nerix::Render::PngIsal + 2},
        {"ours: isal:3", Nerix::Render::PngIsal + 3},
        {"ours: default, --png-strips 2", 0, 2},
        {"ours: default, --png-strips 4", 0, 4},
        {"ours: default, --png-strips 8", 0, 8},
        {"ours: default, --png-strips 16", 0, 16},
        {"ours: --png-level 6, --png-strips 8", 6, 8},
        {"ours: isal:1, --png-strips 4", Nerix::Render::PngIsal + 1, 4},
    };
    // Matched by a release on this same thread on both ways out, after the last setting and after
    // a failed check.
    Nerix::Render::KeepPngStateOnThisThread();
    for (const Ours &setting : ours) {
        // A deflater left out of this build loses its row instead of failing the run.
        if (!Nerix::Render::PngDeflaterBuiltIn(setting.pngLevel)) continue;
        Nerix::Render::EncoderSettings encoder;
        encoder.pngLevel = setting.pngLevel;
        encoder.pngStrips = setting.pngStrips;
        size_t bytes = 0;
        double seconds = 0;
        for (const Picture &picture : pictures) {
            Nerix::Render::PageImage page;
            page.number = 1;
            page.width = static_cast<int>(picture.width);
            page.height = static_cast<int>(picture.height);
            page.stride = static_cast<size_t>(picture.width) * 3;
            // Borrowed, not copied: the picture outlives the page and its encoding.
            page.rgb = picture.rgb.data();
            std::vector<unsigned char> file;
            std::string error;
            // The clock covers only the writing; the decoding and comparison below are not charged
            // to the setting.
            auto start = std::chrono::steady_clock::now();
            bool written = Nerix::Render::WriteIntoMemory(
                [&](FILE *out, std::string *why) { return Nerix::Render::WritePageFile(page, encoder, out, why); },
                &file, &error);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            png_image image = {};
            image.version = PNG_IMAGE_VERSION;
            std::vector<unsigned char> decoded;
            // The order matters: file is parsed only if the writer succeeded, and the buffer is
            // sized only once the header has been read.
            bool same = written && png_image_begin_read_from_memory(&image, file.data(), file.size());
            if (same) {
                image.format = PNG_FORMAT_RGB;
                decoded.resize(PNG_IMAGE_SIZE(image));
                // Vector equality compares length and then every byte, so a page of the wrong size
                // fails as surely as one wrong pixel.
                same = png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr) && decoded == picture.rgb;
            }
            // One bad page ends the program before the setting's row is printed, so each printed
            // row stands for pages that came back unchanged.
            if (!same) {
                std::fprintf(stderr, "%s: a page does not decode to itself %s\n", setting.name, error.c_str());
                Nerix::Render::ReleasePngStateOfThisThread();
                return 1;
            }
            bytes += file.size();
        }
        std::printf("%-44s %12zu %10.1f %8.2f %8.2f\n", setting.name, bytes, seconds * 1000 / pictures.size(),
                    static_cast<double>(bytes) / baseBytes, seconds / baseSeconds);
    }
    Nerix::Render::ReleasePngStateOfThisThread();
    return 0;
}
