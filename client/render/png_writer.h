// Writes 24-bit RGB pages as PNG without libpng: our own pass of the "up"
// filter and one deflater, chosen by --png-level, whose state each encoder
// thread keeps from page to page. With zlib (the default) the files are the
// bytes libpng writes with the same settings: the same chunks, IDATs of
// 8192 bytes, the same zlib stream; only the work around zlib is ours.
#ifndef NERIX_RENDER_PNG_WRITER_H
#define NERIX_RENDER_PNG_WRITER_H

#include <cstdio>
#include <memory>
#include <string>

#include "image_writers.h"

namespace Nerix::Render {

// False for what only libpng writes as it would: images whose filtered rows
// take at most 16 KiB, for which libpng narrows zlib's window to fit.
bool PngWriterTakes(const PageImage &page, const EncoderSettings &settings);

bool WriteRgbPng(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error);

// An encoder thread keeps WriteRgbPng's state (the deflater's tables and
// windows, the buffers) from page to page between these two calls; any other
// thread makes it for each page. The state hangs on a plain thread-local
// pointer that the thread lets go of itself: under mingw-w64 a thread-local
// object with a destructor is destroyed after its thread's storage has gone,
// and freed whatever that storage then held.
void KeepPngStateOnThisThread();
void ReleasePngStateOfThisThread();

class PngStream;

// One page's PNG from its rows as they come, top to bottom (a page drawn in
// bands): the same bytes as WriteRgbPng writes for the page whole. Each
// writer keeps its deflater's state from page to page.
//
// With EncoderSettings::pngStrips above 1 the rows go in strips to threads
// of the writer's own, each strip filtered and deflated on its own and ended
// on a byte boundary (the last one ending the stream), and the strips are
// written in order as one zlib stream with the combined Adler-32 sum. Rows
// given with a hold are read on those threads after AddRows returns, until
// their strip is deflated: a few strips are in flight at a time.
class PngRows {
public:
    PngRows();
    ~PngRows();
    PngRows(const PngRows &) = delete;
    PngRows &operator=(const PngRows &) = delete;

    // Whether the settings' deflater streams (libdeflate takes a page whole).
    static bool Streams(const EncoderSettings &settings);
    bool Begin(int width, int height, const EncoderSettings &settings, FILE *file, std::string *error);
    bool AddRows(const unsigned char *rgb, size_t stride, int rows, std::string *error,
                 const std::shared_ptr<const void> &hold = nullptr);
    // False, with *error, also for a page whose rows did not all come.
    bool Finish(std::string *error);
    // Gives up the page: waits for its strips in flight, lets go of their holds.
    void Abandon();

private:
    std::unique_ptr<PngStream> stream;
};

// Whether this build has the deflater that a --png-level value names.
bool PngDeflaterBuiltIn(int pngLevel);

}  // namespace Nerix::Render

#endif
