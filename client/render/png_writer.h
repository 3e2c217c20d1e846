// Writes 24-bit RGB pages as PNG without libpng: our own pass of the "up"
// filter and one deflater, chosen by --png-level, whose state each encoder
// thread keeps from page to page. With zlib (the default) the files are the
// bytes libpng writes with the same settings: the same chunks, IDATs of
// 8192 bytes, the same zlib stream; only the work around zlib is ours.
#ifndef NERIX_RENDER_PNG_WRITER_H
#define NERIX_RENDER_PNG_WRITER_H

#include <cstdio>
#include <string>

#include "image_writers.h"

namespace Nerix::Render {

// False for what only libpng writes as it would: images whose filtered rows
// take at most 16 KiB, for which libpng narrows zlib's window to fit.
bool PngWriterTakes(const PageImage &page, const EncoderSettings &settings);

bool WriteRgbPng(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error);

// Whether this build has the deflater that a --png-level value names.
bool PngDeflaterBuiltIn(int pngLevel);

}  // namespace Nerix::Render

#endif
