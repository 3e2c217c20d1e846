#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if NERIX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#if NERIX_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace Nerix::Render {

namespace {

// What libpng's writer does, kept here because the files must be its bytes:
// its output buffer, hence the size of every IDAT but the last.
constexpr size_t IdatSize = 8192;
// Images whose filtered rows take at most this many bytes get a narrower
// zlib window from libpng (and a header to match).
constexpr uint64_t LibpngNarrowsWindowUpTo = 16384;
// Rows are filtered and compressed this many bytes at a time: a page's rows
// are never held filtered whole, except by the whole-buffer deflater.
constexpr size_t BlockSize = 256 * 1024;
// The whole-buffer deflater's buffers (a page's filtered rows and its
// compressed bytes) are kept for the next page up to this size each.
constexpr size_t LargestKeptBuffer = 32u << 20;

uint32_t Adler32(uint32_t adler, const unsigned char *bytes, size_t length) {
#if NERIX_HAVE_LIBDEFLATE
    // zlib 1.2's adler32 is a scalar loop, a tenth of a page's encoding.
    return libdeflate_adler32(adler, bytes, length);
#else
    while (length > 0) {
        uInt piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        adler = static_cast<uint32_t>(adler32(adler, bytes, piece));
        bytes += piece;
        length -= piece;
    }
    return adler;
#endif
}

uint32_t Crc32(uint32_t crc, const unsigned char *bytes, size_t length) {
#if NERIX_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, bytes, length);
#else
    return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(length)));
#endif
}

void PutBigEndian(unsigned char *at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// One row filtered "up": the filter's byte, then each byte less the one
// above it (nothing above the first row). Sixteen bytes at a time in the
// compiler's vector type, which is plain code where there is no vector unit.
void FilterUp(const unsigned char *row, const unsigned char *above, size_t length, unsigned char *out) {
    out[0] = 2;
    ++out;
    if (above == nullptr) {
        std::memcpy(out, row, length);
        return;
    }
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
    size_t at = 0;
    for (; at + 16 <= length; at += 16) {
        Bytes16 now, before;
        std::memcpy(&now, row + at, 16);
        std::memcpy(&before, above + at, 16);
        Bytes16 difference = now - before;
        std::memcpy(out + at, &difference, 16);
    }
    for (; at < length; ++at) out[at] = static_cast<unsigned char>(row[at] - above[at]);
}

enum class Deflater { Zlib, Libdeflate, Isal };

Deflater DeflaterOf(int pngLevel) {
    if (pngLevel >= PngIsal) return Deflater::Isal;
    if (pngLevel > PngLibdeflate) return Deflater::Libdeflate;
    return Deflater::Zlib;
}

// zlib's own two header bytes for a 32 KiB window at this level and strategy.
unsigned ZlibHeader(int level, int strategy) {
    unsigned levelFlags = strategy >= Z_HUFFMAN_ONLY || level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | levelFlags << 6;
    return header + 31 - header % 31;
}

// libpng's zlib settings for a --png-level of zlib's: run lengths when
// asked, the filtered strategy otherwise.
int ZlibLevel(int pngLevel) { return pngLevel == 0 ? 1 : pngLevel; }
int ZlibStrategy(int pngLevel) { return pngLevel == 0 ? Z_RLE : Z_FILTERED; }

// Strips are cut at about a page's height over the threads, but no smaller
// than this (each costs its deflater a fresh window and a flush) ...
constexpr size_t SmallestStrip = 256 * 1024;
// ... nor larger than this, so that a large page keeps every thread busy
// and its strips in flight hold little.
constexpr size_t LargestStrip = 4u << 20;

// Rows of a page deflated on their own, as a part of the page's stream.
struct Strip {
    const unsigned char *rgb = nullptr;
    size_t stride = 0;
    size_t rowLength = 0;
    int rows = 0;
    std::vector<unsigned char> above;  // the row above the strip's first; empty on the page's first
    bool last = false;                 // the strip that ends the stream
    int pngLevel = 0;
    const std::atomic<bool> *cancelled = nullptr;
    std::shared_ptr<const void> hold;  // keeps rgb valid; let go of once deflated
    // Made by the thread that deflates it.
    std::vector<unsigned char> compressed;  // kept for the strips after, as a spare
    size_t compressedLength = 0;
    uint32_t adler = 1;         // of the strip's filtered rows
    size_t filteredLength = 0;  // their bytes
    bool done = false;          // under the pool's lock
    bool deflated = false;
};

// One strip thread's deflater, kept from strip to strip.
class StripDeflater {
public:
    StripDeflater() = default;
    ~StripDeflater() {
        if (zlibReady) deflateEnd(&zlib);
    }
    StripDeflater(const StripDeflater &) = delete;
    StripDeflater &operator=(const StripDeflater &) = delete;

    bool Deflate(Strip &strip) {
        strip.compressedLength = 0;
        strip.adler = 1;
        strip.filteredLength = 0;
        Deflater kind = DeflaterOf(strip.pngLevel);
        if (kind == Deflater::Zlib && !BeginZlib(strip.pngLevel)) return false;
        if (kind == Deflater::Isal && !BeginIsal(strip.pngLevel)) return false;
        if (kind == Deflater::Libdeflate) return false;
        size_t filteredRow = strip.rowLength + 1;
        int rowsABlock = static_cast<int>(std::max<size_t>(1, BlockSize / filteredRow));
        if (filtered.size() < static_cast<size_t>(rowsABlock) * filteredRow)
            filtered.resize(static_cast<size_t>(rowsABlock) * filteredRow);
        for (int y = 0; y < strip.rows;) {
            if (strip.cancelled != nullptr && strip.cancelled->load(std::memory_order_relaxed)) return false;
            int rows = std::min(rowsABlock, strip.rows - y);
            for (int i = 0; i < rows; ++i) {
                const unsigned char *row = strip.rgb + static_cast<size_t>(y + i) * strip.stride;
                const unsigned char *above = y + i > 0              ? row - strip.stride
                                             : strip.above.empty() ? nullptr
                                                                   : strip.above.data();
                FilterUp(row, above, strip.rowLength, filtered.data() + static_cast<size_t>(i) * filteredRow);
            }
            size_t length = static_cast<size_t>(rows) * filteredRow;
            strip.adler = Adler32(strip.adler, filtered.data(), length);
            strip.filteredLength += length;
            y += rows;
            bool end = y == strip.rows;
            bool taken = kind == Deflater::Zlib ? DeflateZlib(strip, length, end) : DeflateIsal(strip, length, end);
            if (!taken) return false;
        }
        return true;
    }

private:
    // Room for at least this much more output in the strip's buffer.
    static unsigned char *Room(Strip &strip, size_t *room) {
        constexpr size_t Least = 64 * 1024;
        if (strip.compressed.size() - strip.compressedLength < Least)
            strip.compressed.resize(std::max(strip.compressed.size() * 2, strip.compressedLength + Least));
        *room = strip.compressed.size() - strip.compressedLength;
        return strip.compressed.data() + strip.compressedLength;
    }

    bool BeginZlib(int pngLevel) {
        int level = ZlibLevel(pngLevel);
        int strategy = ZlibStrategy(pngLevel);
        if (zlibReady && (level != zlibLevel || strategy != zlibStrategy)) {
            deflateEnd(&zlib);
            zlibReady = false;
        }
        if (zlibReady) return deflateReset(&zlib) == Z_OK;
        std::memset(&zlib, 0, sizeof zlib);
        if (deflateInit2(&zlib, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
        zlibReady = true;
        zlibLevel = level;
        zlibStrategy = strategy;
        return true;
    }

    // A strip but the last ends with a full flush: byte-aligned, and the
    // next strip's deflater, which starts without a window, follows it.
    bool DeflateZlib(Strip &strip, size_t length, bool end) {
        int flush = !end ? Z_NO_FLUSH : strip.last ? Z_FINISH : Z_FULL_FLUSH;
        zlib.next_in = filtered.data();
        zlib.avail_in = static_cast<uInt>(length);
        for (;;) {
            size_t room = 0;
            zlib.next_out = Room(strip, &room);
            zlib.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
            uInt offered = zlib.avail_out;
            int status = deflate(&zlib, flush);
            strip.compressedLength += offered - zlib.avail_out;
            if (status == Z_STREAM_END) return true;
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
            if (flush != Z_FINISH && zlib.avail_in == 0 && zlib.avail_out > 0) return true;
        }
    }

    bool BeginIsal(int pngLevel) {
#if NERIX_HAVE_ISAL
        static const uint32_t LevelBufferSizes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                                    ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
        uint32_t level = static_cast<uint32_t>(pngLevel - PngIsal);
        if (isalLevelBuffer.size() < LevelBufferSizes[level]) isalLevelBuffer.resize(LevelBufferSizes[level]);
        isal_deflate_init(&isal);
        isal.level = level;
        isal.level_buf = isalLevelBuffer.data();
        isal.level_buf_size = LevelBufferSizes[level];
        isal.gzip_flag = IGZIP_DEFLATE;
        return true;
#else
        (void)pngLevel;
        return false;
#endif
    }

    bool DeflateIsal(Strip &strip, size_t length, bool end) {
#if NERIX_HAVE_ISAL
        isal.next_in = filtered.data();
        isal.avail_in = static_cast<uint32_t>(length);
        isal.flush = end && !strip.last ? FULL_FLUSH : NO_FLUSH;
        isal.end_of_stream = end && strip.last;
        do {
            size_t room = 0;
            isal.next_out = Room(strip, &room);
            isal.avail_out = static_cast<uint32_t>(std::min<size_t>(room, 1u << 30));
            uint32_t offered = isal.avail_out;
            if (isal_deflate(&isal) != COMP_OK) return false;
            strip.compressedLength += offered - isal.avail_out;
        } while (isal.avail_in > 0 || isal.avail_out == 0 ||
                 (isal.end_of_stream && isal.internal_state.state != ZSTATE_END));
        return true;
#else
        (void)strip;
        (void)length;
        (void)end;
        return false;
#endif
    }

    std::vector<unsigned char> filtered;
    z_stream zlib;
    bool zlibReady = false;
    int zlibLevel = 0, zlibStrategy = 0;
#if NERIX_HAVE_ISAL
    isal_zstream isal;
    std::vector<unsigned char> isalLevelBuffer;
#endif
};

// A writer's strip threads: strips are deflated in the order given, each
// on the first thread free.
class StripPool {
public:
    explicit StripPool(int threadCount) {
        for (int i = 0; i < threadCount; ++i) threads.emplace_back(&StripPool::Run, this);
    }
    ~StripPool() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        queued.notify_all();
        for (std::thread &thread : threads) thread.join();
    }
    StripPool(const StripPool &) = delete;
    StripPool &operator=(const StripPool &) = delete;

    int Threads() const { return static_cast<int>(threads.size()); }

    void Submit(Strip *strip) {
        {
            std::lock_guard<std::mutex> guard(lock);
            strip->done = false;
            waiting.push_back(strip);
        }
        queued.notify_one();
    }

    // Waits until the strip is deflated (or failed); whether it was.
    bool WaitFor(Strip *strip) {
        std::unique_lock<std::mutex> guard(lock);
        finished.wait(guard, [strip] { return strip->done; });
        return strip->deflated;
    }

    bool Done(Strip *strip) {
        std::lock_guard<std::mutex> guard(lock);
        return strip->done;
    }

private:
    void Run() {
        StripDeflater deflater;
        for (;;) {
            Strip *strip = nullptr;
            {
                std::unique_lock<std::mutex> guard(lock);
                queued.wait(guard, [this] { return stopping || !waiting.empty(); });
                if (waiting.empty()) return;
                strip = waiting.front();
                waiting.pop_front();
            }
            bool deflated = deflater.Deflate(*strip);
            // A band's buffer goes back to the server now, not when the
            // strip is written: the writer may be waiting for the next band.
            strip->hold.reset();
            {
                std::lock_guard<std::mutex> guard(lock);
                strip->deflated = deflated;
                strip->done = true;
            }
            // The writer is the only one that waits.
            finished.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable queued;
    std::condition_variable finished;
    std::deque<Strip *> waiting;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace

// An encoder thread's state, kept from page to page: zlib's (or another
// deflater's) tables and windows, the filtered rows, the IDAT being filled.
class PngStream {
public:
    PngStream() = default;
    ~PngStream() {
        Abandon();
        pool.reset();
        if (zlibReady) deflateEnd(&zlib);
#if NERIX_HAVE_LIBDEFLATE
        if (libdeflate != nullptr) libdeflate_free_compressor(libdeflate);
#endif
    }
    PngStream(const PngStream &) = delete;
    PngStream &operator=(const PngStream &) = delete;

    // A page's file from its rows as they come: Begin, then AddRows for the
    // rows from the top down, then Finish. The rows are filtered and handed
    // to the deflater in the same blocks whatever the bands they come in, so
    // a page written band by band is the same bytes as the page written whole.
    bool Begin(int width, int height, const EncoderSettings &settings, FILE *file, std::string *error) {
        Abandon();
        out = file;
        settings_ = settings;
        pageWidth = width;
        pageHeight = height;
        rowsIn = 0;
        blockRows = 0;
        blockFill = 0;
        deflater = DeflaterOf(settings.pngLevel);
        rowLength = static_cast<size_t>(width) * 3;
        previousRow.resize(rowLength);
        WriteHeader(width, height, settings);
        chunkFill = 0;
        stripsAtOnce = settings.pngStrips > 1 && deflater != Deflater::Libdeflate ? settings.pngStrips : 0;
        if (stripsAtOnce > 0) return BeginStrips();
        switch (deflater) {
            case Deflater::Zlib:
                return BeginZlib(error);
            case Deflater::Libdeflate:
                return BeginLibdeflate(error);
            case Deflater::Isal:
                return BeginIsal(error);
        }
        return false;
    }

    bool AddRows(const unsigned char *rgb, size_t stride, int rows, std::string *error,
                 const std::shared_ptr<const void> &hold = nullptr) {
        if (stripsAtOnce > 0) return AddStrips(rgb, stride, rows, hold, error);
        // The whole-buffer deflater takes the page's filtered rows in one block.
        int rowsABlock = deflater == Deflater::Libdeflate ? pageHeight : RowsABlock();
        size_t filteredRow = rowLength + 1;
        if (filtered.size() < static_cast<size_t>(rowsABlock) * filteredRow)
            filtered.resize(static_cast<size_t>(rowsABlock) * filteredRow);
        for (int y = 0; y < rows && rowsIn < pageHeight; ++y) {
            if (blockRows == 0 && settings_.Cancelled()) {
                *error = "interrupted";
                return false;
            }
            const unsigned char *row = rgb + static_cast<size_t>(y) * stride;
            const unsigned char *above = rowsIn == 0 ? nullptr : y == 0 ? previousRow.data() : row - stride;
            FilterUp(row, above, rowLength, filtered.data() + blockFill);
            blockFill += filteredRow;
            ++blockRows;
            ++rowsIn;
            if (blockRows == rowsABlock || rowsIn == pageHeight) {
                if (!TakeBlock(rowsIn == pageHeight, error)) return false;
                blockRows = 0;
                blockFill = 0;
            }
        }
        // The up filter of the next band's first row needs this band's last.
        if (rows > 0) std::memcpy(previousRow.data(), rgb + static_cast<size_t>(rows - 1) * stride, rowLength);
        return true;
    }

    bool Finish(std::string *error) {
        if (rowsIn != pageHeight) {
            Abandon();
            *error = "the page's rows stopped at row " + std::to_string(rowsIn);
            return false;
        }
        if (stripsAtOnce > 0 && !WriteStrips(0, true, error)) return false;
        if (deflater == Deflater::Zlib || stripsAtOnce > 0) {
            unsigned char sum[4];
            PutBigEndian(sum, adler);
            Append(sum, 4);
        }
        if (chunkFill > 0) WriteChunk("IDAT", chunk, chunkFill);
        WriteChunk("IEND", nullptr, 0);
        // A huge page's buffers are not kept for the pages after it.
        if (filtered.size() > LargestKeptBuffer) std::vector<unsigned char>().swap(filtered);
        if (compressed.size() > LargestKeptBuffer) std::vector<unsigned char>().swap(compressed);
        return true;
    }

    bool Write(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error) {
        return Begin(page.width, page.height, settings, file, error) &&
               AddRows(page.rgb, page.stride, page.height, error) && Finish(error);
    }

    FILE *File() const { return out; }

    // The strips in flight are waited for and dropped, their holds let go of.
    void Abandon() {
        for (std::unique_ptr<Strip> &strip : inFlight) {
            pool->WaitFor(strip.get());
            Recycle(std::move(strip));
        }
        inFlight.clear();
    }

private:
    bool BeginStrips() {
        if (pool == nullptr || pool->Threads() != stripsAtOnce) {
            pool.reset();
            pool = std::make_unique<StripPool>(stripsAtOnce);
        }
        // One zlib header whatever the deflater of the strips.
        unsigned header = deflater == Deflater::Zlib
                              ? ZlibHeader(ZlibLevel(settings_.pngLevel), ZlibStrategy(settings_.pngLevel))
                              : ZlibHeader(1, Z_DEFAULT_STRATEGY);
        const unsigned char head[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
        Append(head, 2);
        adler = 1;
        size_t filteredRow = rowLength + 1;
        size_t pageBytes = filteredRow * static_cast<size_t>(pageHeight);
        size_t stripBytes = std::clamp((pageBytes + stripsAtOnce - 1) / stripsAtOnce, SmallestStrip, LargestStrip);
        stripRows = static_cast<int>(std::max<size_t>(1, stripBytes / filteredRow));
        return true;
    }

    // The rows cut into strips, each deflated on a strip thread. Rows with a
    // hold may still be read after the call; the others are done with by
    // its end.
    bool AddStrips(const unsigned char *rgb, size_t stride, int rows, const std::shared_ptr<const void> &hold,
                   std::string *error) {
        rows = std::min(rows, pageHeight - rowsIn);
        for (int y = 0; y < rows;) {
            if (settings_.Cancelled()) {
                Abandon();
                *error = "interrupted";
                return false;
            }
            std::unique_ptr<Strip> strip = TakeStrip();
            strip->rgb = rgb + static_cast<size_t>(y) * stride;
            strip->stride = stride;
            strip->rowLength = rowLength;
            strip->rows = std::min(stripRows, rows - y);
            if (rowsIn == 0) strip->above.clear();
            else if (y == 0) strip->above = previousRow;
            else strip->above.assign(strip->rgb - stride, strip->rgb - stride + rowLength);
            y += strip->rows;
            rowsIn += strip->rows;
            strip->last = rowsIn == pageHeight;
            strip->pngLevel = settings_.pngLevel;
            strip->cancelled = settings_.cancelled;
            strip->hold = hold;
            pool->Submit(strip.get());
            inFlight.push_back(std::move(strip));
            // Those done are written at once; beyond a strip a thread and
            // one more queued, the writer waits for the oldest.
            if (!WriteStrips(static_cast<size_t>(stripsAtOnce) + 1, false, error)) return false;
        }
        if (rows > 0) std::memcpy(previousRow.data(), rgb + static_cast<size_t>(rows - 1) * stride, rowLength);
        return WriteStrips(hold == nullptr ? 0 : static_cast<size_t>(stripsAtOnce) + 1, false, error);
    }

    // Writes the strips in flight in order, as they are done, until at most
    // `leftInFlight` are: waiting for them when more are, or, with `all`, for
    // every one.
    bool WriteStrips(size_t leftInFlight, bool all, std::string *error) {
        while (!inFlight.empty()) {
            Strip *front = inFlight.front().get();
            bool waitForIt = all || inFlight.size() > leftInFlight;
            if (!waitForIt && !pool->Done(front)) return true;
            if (!pool->WaitFor(front)) {
                Abandon();
                *error = settings_.Cancelled() ? "interrupted" : "the PNG encoder failed";
                return false;
            }
            Append(front->compressed.data(), front->compressedLength);
            adler = CombineAdler32(adler, front->adler, front->filteredLength);
            std::unique_ptr<Strip> written = std::move(inFlight.front());
            inFlight.pop_front();
            Recycle(std::move(written));
        }
        return true;
    }

    static uint32_t CombineAdler32(uint32_t first, uint32_t second, size_t secondLength) {
        // zlib's combination takes a z_off_t, 32 bits on some systems: the
        // strips are far shorter.
        return static_cast<uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
    }

    std::unique_ptr<Strip> TakeStrip() {
        if (spareStrips.empty()) return std::make_unique<Strip>();
        std::unique_ptr<Strip> strip = std::move(spareStrips.back());
        spareStrips.pop_back();
        return strip;
    }

    void Recycle(std::unique_ptr<Strip> strip) {
        strip->hold.reset();
        // A huge page's strips do not keep their buffers for the pages after it.
        if (strip->compressed.size() > LargestStrip * 2) std::vector<unsigned char>().swap(strip->compressed);
        spareStrips.push_back(std::move(strip));
    }


    void WriteChunk(const char *type, const unsigned char *data, size_t length) {
        unsigned char head[8];
        PutBigEndian(head, static_cast<uint32_t>(length));
        std::memcpy(head + 4, type, 4);
        uint32_t crc = Crc32(0, head + 4, 4);
        // libdeflate takes a null buffer for a new sum.
        if (length > 0) crc = Crc32(crc, data, length);
        unsigned char tail[4];
        PutBigEndian(tail, crc);
        std::fwrite(head, 1, sizeof head, out);
        if (length > 0) std::fwrite(data, 1, length, out);
        std::fwrite(tail, 1, sizeof tail, out);
    }

    void WriteHeader(int width, int height, const EncoderSettings &settings) {
        static const unsigned char Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::fwrite(Signature, 1, sizeof Signature, out);
        unsigned char header[13];
        PutBigEndian(header, static_cast<uint32_t>(width));
        PutBigEndian(header + 4, static_cast<uint32_t>(height));
        header[8] = 8;   // bits a sample
        header[9] = 2;   // RGB
        header[10] = 0;  // deflate
        header[11] = 0;  // adaptive filtering, one filter a row
        header[12] = 0;  // not interlaced
        WriteChunk("IHDR", header, sizeof header);
        // As libpng rounds them.
        unsigned char physical[9];
        PutBigEndian(physical, static_cast<uint32_t>(settings.resolution / 0.0254 + 0.5));
        PutBigEndian(physical + 4, static_cast<uint32_t>(settings.resolutionY / 0.0254 + 0.5));
        physical[8] = 1;  // per metre
        WriteChunk("pHYs", physical, sizeof physical);
    }

    // Compressed bytes into IDATs of IdatSize.
    void Append(const unsigned char *bytes, size_t length) {
        while (length > 0) {
            size_t piece = std::min(length, IdatSize - chunkFill);
            std::memcpy(chunk + chunkFill, bytes, piece);
            chunkFill += piece;
            bytes += piece;
            length -= piece;
            if (chunkFill == IdatSize) {
                WriteChunk("IDAT", chunk, IdatSize);
                chunkFill = 0;
            }
        }
    }

    int RowsABlock() const { return static_cast<int>(std::max<size_t>(1, BlockSize / (rowLength + 1))); }

    // One block of filtered rows to the deflater; `last` ends the stream.
    bool TakeBlock(bool last, std::string *error) {
        bool taken = false;
        switch (deflater) {
            case Deflater::Zlib:
                adler = Adler32(adler, filtered.data(), blockFill);
                taken = Deflate(filtered.data(), blockFill, last ? Z_FINISH : Z_NO_FLUSH);
                break;
            case Deflater::Libdeflate:
                taken = CompressWithLibdeflate(error);
                if (!taken) return false;
                break;
            case Deflater::Isal:
                taken = DeflateWithIsal(last);
                break;
        }
        if (!taken) *error = "the PNG encoder failed";
        return taken;
    }

    // libpng's zlib stream, in the strategy and level it is given, written
    // as raw deflate with the header and Adler-32 sum made here.
    bool BeginZlib(std::string *error) {
        int level = ZlibLevel(settings_.pngLevel);
        int strategy = ZlibStrategy(settings_.pngLevel);
        if (zlibReady && (level != zlibLevel || strategy != zlibStrategy)) {
            deflateEnd(&zlib);
            zlibReady = false;
        }
        if (zlibReady) {
            deflateReset(&zlib);
        } else {
            std::memset(&zlib, 0, sizeof zlib);
            if (deflateInit2(&zlib, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
                *error = "cannot prepare the PNG encoder";
                return false;
            }
            zlibReady = true;
            zlibLevel = level;
            zlibStrategy = strategy;
        }
        unsigned header = ZlibHeader(level, strategy);
        const unsigned char head[2] = {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
        Append(head, 2);
        adler = 1;
        return true;
    }

    bool Deflate(unsigned char *bytes, size_t length, int flush) {
        zlib.next_in = bytes;
        zlib.avail_in = static_cast<uInt>(length);
        for (;;) {
            zlib.next_out = chunk + chunkFill;
            zlib.avail_out = static_cast<uInt>(IdatSize - chunkFill);
            int status = deflate(&zlib, flush);
            chunkFill = IdatSize - zlib.avail_out;
            if (chunkFill == IdatSize) {
                WriteChunk("IDAT", chunk, IdatSize);
                chunkFill = 0;
            }
            if (status == Z_STREAM_END) return true;
            if (status != Z_OK && status != Z_BUF_ERROR) return false;
            if (flush != Z_FINISH && zlib.avail_in == 0 && zlib.avail_out > 0) return true;
        }
    }

    // A whole-buffer deflater: the page's rows filtered whole, compressed in
    // one call.
    bool BeginLibdeflate(std::string *error) {
#if NERIX_HAVE_LIBDEFLATE
        int level = settings_.pngLevel - PngLibdeflate;
        if (libdeflate != nullptr && libdeflateLevel != level) {
            libdeflate_free_compressor(libdeflate);
            libdeflate = nullptr;
        }
        if (libdeflate == nullptr) libdeflate = libdeflate_alloc_compressor(level);
        if (libdeflate == nullptr) {
            *error = "cannot prepare the PNG encoder";
            return false;
        }
        libdeflateLevel = level;
        return true;
#else
        *error = "this build has no libdeflate";
        return false;
#endif
    }

    bool CompressWithLibdeflate(std::string *error) {
#if NERIX_HAVE_LIBDEFLATE
        if (settings_.Cancelled()) {
            *error = "interrupted";
            return false;
        }
        size_t bound = libdeflate_zlib_compress_bound(libdeflate, blockFill);
        if (compressed.size() < bound) compressed.resize(bound);
        size_t made = libdeflate_zlib_compress(libdeflate, filtered.data(), blockFill, compressed.data(), bound);
        if (made == 0) {
            *error = "the PNG encoder failed";
            return false;
        }
        Append(compressed.data(), made);
        return true;
#else
        *error = "this build has no libdeflate";
        return false;
#endif
    }

    bool BeginIsal(std::string *error) {
#if NERIX_HAVE_ISAL
        (void)error;
        static const uint32_t LevelBufferSizes[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                                    ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
        uint32_t level = static_cast<uint32_t>(settings_.pngLevel - PngIsal);
        if (isalLevelBuffer.size() < LevelBufferSizes[level]) isalLevelBuffer.resize(LevelBufferSizes[level]);
        isal_deflate_init(&isal);
        isal.level = level;
        isal.level_buf = isalLevelBuffer.data();
        isal.level_buf_size = LevelBufferSizes[level];
        isal.gzip_flag = IGZIP_ZLIB;
        return true;
#else
        *error = "this build has no isa-l";
        return false;
#endif
    }

    bool DeflateWithIsal(bool last) {
#if NERIX_HAVE_ISAL
        isal.next_in = filtered.data();
        isal.avail_in = static_cast<uint32_t>(blockFill);
        isal.end_of_stream = last;
        do {
            isal.next_out = chunk + chunkFill;
            isal.avail_out = static_cast<uint32_t>(IdatSize - chunkFill);
            if (isal_deflate(&isal) != COMP_OK) return false;
            chunkFill = IdatSize - isal.avail_out;
            if (chunkFill == IdatSize) {
                WriteChunk("IDAT", chunk, IdatSize);
                chunkFill = 0;
            }
        } while (isal.avail_in > 0 || (isal.end_of_stream && isal.internal_state.state != ZSTATE_END));
        return true;
#else
        (void)last;
        return false;
#endif
    }

    FILE *out = nullptr;
    EncoderSettings settings_;
    // Strips: how many are deflated at once (0: one stream), of how many rows.
    int stripsAtOnce = 0;
    int stripRows = 0;
    std::unique_ptr<StripPool> pool;
    std::deque<std::unique_ptr<Strip>> inFlight;  // in page order
    std::vector<std::unique_ptr<Strip>> spareStrips;
    Deflater deflater = Deflater::Zlib;
    int pageWidth = 0, pageHeight = 0;
    size_t rowLength = 0;
    int rowsIn = 0;        // rows of the page taken so far
    int blockRows = 0;     // of them, filtered into the block not yet deflated
    size_t blockFill = 0;  // the block's bytes
    std::vector<unsigned char> previousRow;
    uint32_t adler = 1;
    unsigned char chunk[IdatSize];
    size_t chunkFill = 0;
    std::vector<unsigned char> filtered;
    std::vector<unsigned char> compressed;
    z_stream zlib;
    bool zlibReady = false;
    int zlibLevel = 0, zlibStrategy = 0;
#if NERIX_HAVE_LIBDEFLATE
    libdeflate_compressor *libdeflate = nullptr;
    int libdeflateLevel = 0;
#endif
#if NERIX_HAVE_ISAL
    isal_zstream isal;
    std::vector<unsigned char> isalLevelBuffer;
#endif
};

bool PngWriterTakes(const PageImage &page, const EncoderSettings &settings) {
    if (settings.format != ImageFormat::Png) return false;
    if (DeflaterOf(settings.pngLevel) != Deflater::Zlib) return true;
    uint64_t filteredSize = (static_cast<uint64_t>(page.width) * 3 + 1) * static_cast<uint64_t>(page.height);
    return filteredSize > LibpngNarrowsWindowUpTo;
}

namespace {
// Trivially destructible, so that no destructor runs at the thread's end.
thread_local bool keepingPngState = false;
thread_local PngStream *keptPngState = nullptr;
}  // namespace

void KeepPngStateOnThisThread() { keepingPngState = true; }

void ReleasePngStateOfThisThread() {
    delete keptPngState;
    keptPngState = nullptr;
    keepingPngState = false;
}

bool WriteRgbPng(const PageImage &page, const EncoderSettings &settings, FILE *file, std::string *error) {
    // Each encoder thread keeps its own, for the pages it encodes.
    std::unique_ptr<PngStream> forThisPage;
    PngStream *stream = keptPngState;
    if (stream == nullptr) {
        forThisPage = std::make_unique<PngStream>();
        stream = forThisPage.get();
        if (keepingPngState) keptPngState = forThisPage.release();
    }
    if (!stream->Write(page, settings, file, error)) return false;
    if (std::fflush(file) != 0 || std::ferror(file)) {
        *error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

PngRows::PngRows() : stream(std::make_unique<PngStream>()) {}
PngRows::~PngRows() = default;

bool PngRows::Streams(const EncoderSettings &settings) {
    return settings.format == ImageFormat::Png && DeflaterOf(settings.pngLevel) != Deflater::Libdeflate;
}

bool PngRows::Begin(int width, int height, const EncoderSettings &settings, FILE *file, std::string *error) {
    return stream->Begin(width, height, settings, file, error);
}

bool PngRows::AddRows(const unsigned char *rgb, size_t stride, int rows, std::string *error,
                      const std::shared_ptr<const void> &hold) {
    return stream->AddRows(rgb, stride, rows, error, hold);
}

void PngRows::Abandon() { stream->Abandon(); }

bool PngRows::Finish(std::string *error) {
    if (!stream->Finish(error)) return false;
    if (std::fflush(stream->File()) != 0 || std::ferror(stream->File())) {
        *error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool PngDeflaterBuiltIn(int pngLevel) {
    switch (DeflaterOf(pngLevel)) {
        case Deflater::Zlib:
            return true;
        case Deflater::Libdeflate:
            return NERIX_HAVE_LIBDEFLATE != 0;
        case Deflater::Isal:
            return NERIX_HAVE_ISAL != 0;
    }
    return false;
}

}  // namespace Nerix::Render
