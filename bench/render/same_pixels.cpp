// Compares PNG pages pixel by pixel, in pairs, and prints how many pairs
// differ (in size or in any pixel); for the benchmarks' check that two
// renderers drew the same pages.
//
//   same_pixels A1.png B1.png [A2.png B2.png ...]
#include <png.h>

#include <cstdio>
#include <vector>

namespace {

bool Load(const char *path, png_image *image, std::vector<unsigned char> *rgb) {
    *image = {};
    image->version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(image, path)) return false;
    image->format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(*image));
    return png_image_finish_read(image, nullptr, rgb->data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: same_pixels A1.png B1.png [A2.png B2.png ...]\n");
        return 2;
    }
    int differing = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        png_image a, b;
        std::vector<unsigned char> rgbA, rgbB;
        if (!Load(argv[i], &a, &rgbA) || !Load(argv[i + 1], &b, &rgbB)) {
            std::fprintf(stderr, "cannot read %s or %s\n", argv[i], argv[i + 1]);
            return 1;
        }
        if (a.width != b.width || a.height != b.height || rgbA != rgbB) ++differing;
    }
    std::printf("%d\n", differing);
    return 0;
}
