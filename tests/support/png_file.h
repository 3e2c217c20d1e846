// Reading a PNG back, for tests that compare pages: libpng's simplified
// interface, which converts any PNG to the samples asked for.
#ifndef NERIX_TESTS_SUPPORT_PNG_FILE_H
#define NERIX_TESTS_SUPPORT_PNG_FILE_H

#include <png.h>

#include <string>
#include <vector>

namespace Nerix::Test {

// The samples a pixel is decoded into, one byte each.
enum class PngSamples { Gray = 1, Rgb = 3, Rgba = 4 };

// Decodes any PNG into 8-bit rows of the samples asked for; false when the
// file is no PNG it can read.
inline bool ReadPng(const std::string &path, PngSamples kind, unsigned &width, unsigned &height,
                    std::vector<unsigned char> &samples) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = kind == PngSamples::Gray ? PNG_FORMAT_GRAY : kind == PngSamples::Rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
    samples.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, samples.data(), 0, nullptr)) return false;
    width = image.width;
    height = image.height;
    return true;
}

struct Picture {
    bool loaded = false;
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

inline Picture LoadPng(const std::string &path) {
    Picture picture;
    picture.loaded = ReadPng(path, PngSamples::Rgb, picture.width, picture.height, picture.rgb);
    return picture;
}

}  // namespace Nerix::Test

#endif
