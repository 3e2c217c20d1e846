/*
 * Encodes one page into a PNG file through libpng, row by row. A PngFile owns the stream and the
 * encoder's structures, so each return releases whatever had been acquired by then.
 */
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct PngFile {
    FILE *file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngFile() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

bool WritePagePng(const nerix::Page &page, const std::string &path, int resolution, std::string *error) {
    PngFile out;
    out.file = std::fopen(path.c_str(), "wb");
    if (out.file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    out.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (out.png != nullptr) out.info = png_create_info_struct(out.png);
    if (out.png == nullptr || out.info == nullptr) {
        *error = "cannot prepare the PNG encoder";
        return false;
    }
    // With no error handler given, libpng reports a failure by jumping back here, so this must
    // precede the calls that write. `out` lives outside the jump and is cleaned up by the return.
    if (setjmp(png_jmpbuf(out.png))) {
        *error = "cannot write " + path;
        return false;
    }
    png_init_io(out.png, out.file);
    png_set_IHDR(out.png, out.info, static_cast<png_uint_32>(page.width), static_cast<png_uint_32>(page.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Dots per inch become dots per metre, rounded to nearest: 300 / 0.0254 is 11811.02, stored as
    // 11811.
    png_uint_32 perMetre = static_cast<png_uint_32>(resolution / 0.0254 + 0.5);
    png_set_pHYs(out.png, out.info, perMetre, perMetre, PNG_RESOLUTION_METER);
    png_write_info(out.png, out.info);
    for (int row = 0; row < page.height; ++row)
        png_write_row(out.png, const_cast<png_bytep>(page.rgb + static_cast<size_t>(row) * page.stride));
    png_write_end(out.png, out.info);
    // Buffered bytes may fail only when flushed, for example on a full disk.
    if (std::fflush(out.file) != 0 || std::ferror(out.file)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    int closed = std::fclose(out.file);
    // Cleared even if fclose failed, so that the destructor does not close the stream twice.
    out.file = nullptr;
    if (closed != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
