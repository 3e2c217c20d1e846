// nerix-render's pieces that need no server: output names, what a document
// is, an EPS file's bounding box, formats by extension, the interpreter's
// halftoned pages written as PNG.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <cstring>
#include <vector>

#include <sys/resource.h>

#include "band_output.h"
#include "document_kind.h"
#include "image_writers.h"
#include "memory_file.h"
#include "png_writer.h"
#include "row_copier.h"
#include "output_name.h"
#include "files.h"
#include "png_file.h"
#include "temporary_folder.h"

using namespace Nerix::Render;

namespace {

// Each row runs Parse once and then, if the pattern is accepted, asks the same object for one
// page's name. A refused row must also leave an error that mentions the pattern.
TEST(OutputNameTest, ExpandsThePageNumberAndRefusesEverythingElse) {
    struct Case {
        std::string pattern;
        int page;
        std::string expected;  // empty: refused
    };
    // A width is a minimum, not a limit: %03d turns 7 into 007 but leaves 12345 whole. A doubled
    // percent sign becomes one and does not count as the page number. Refused are other
    // conversions, flags such as the minus, length letters, a precision, a percent sign at the
    // very end, a second page number and a width as large as 999.
    const std::vector<Case> cases = {
        {"page-%d.png", 7, "page-7.png"},
        {"page-%03d.png", 7, "page-007.png"},
        {"page-%03d.png", 12345, "page-12345.png"},
        {"page-%3d.png", 7, "page-  7.png"},
        {"%d", 1, "1"},
        {"100%%-%d.png", 2, "100%-2.png"},
        {"single.png", 5, "single.png"},
        {"page-%s.png", 1, ""},
        {"page-%x.png", 1, ""},
        {"page-%n.png", 1, ""},
        {"page-%-3d.png", 1, ""},
        {"page-%ld.png", 1, ""},
        {"page-%.3d.png", 1, ""},
        {"page-%", 1, ""},
        {"page-%d-%d.png", 1, ""},
        {"page-%999d.png", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        OutputName name;
        std::string error;
        bool parsed = name.Parse(c.pattern, &error);
        if (c.expected.empty()) {
            EXPECT_FALSE(parsed);
            EXPECT_NE(error.find("pattern"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(parsed) << error;
            EXPECT_EQ(name.ForPage(c.page), c.expected);
            // The expected answer is worked out from the three spellings that the accepted rows
            // use, so an accepted row with another width, say %04d, needs its spelling added here
            // as well.
            EXPECT_EQ(name.HasPageNumber(), c.pattern.find("%d") != std::string::npos ||
                                                c.pattern.find("%03d") != std::string::npos ||
                                                c.pattern.find("%3d") != std::string::npos);
        }
    }
}

TEST(OutputNameTest, FormatFollowsTheExtension) {
    struct Case {
        std::string path;
        const char *format;  // null: none
    };
    // The dot must belong to the last part of the path: in a.d/b it sits in the folder's name, so
    // there is no extension. Two spellings may share one format, as jpg and jpeg do.
    const std::vector<Case> cases = {
        {"a/b.png", "png"},  {"b.PNG", "png"},   {"b.ppm", "ppm"},   {"b.pgm", "pgm"},   {"b.pbm", "pbm"},
        {"b.jpg", "jpeg"},   {"b.jpeg", "jpeg"}, {"b.tif", "tiff"},  {"b.tiff", "tiff"}, {"b.pdf", "pdf"},
        {"b.gif", nullptr},  {"b", nullptr},     {"a.d/b", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const FormatInfo *format = FormatForExtension(LowerCaseExtension(c.path));
        if (c.format == nullptr) {
            EXPECT_EQ(format, nullptr);
        } else {
            // A null here has to end the test, because the next line reads through the pointer.
            ASSERT_NE(format, nullptr);
            EXPECT_STREQ(format->name, c.format);
        }
    }
}

TEST(DocumentKindTest, ToldFromTheFirstBytes) {
    struct Case {
        std::string head;
        DocumentKind kind;
    };
    // PostScript is also the answer when nothing is recognised, which covers garbage and an empty
    // file. In the row of 1020 blanks the five characters %PDF- take offsets 1020 to 1024, so the
    // last one falls just outside the first 1024 bytes. The row with zero bytes gives its length,
    // 8, because a string built from the literal alone would stop at the first zero.
    const std::vector<Case> cases = {
        {"%!PS-Adobe-3.0\n%%Pages: 1\n", DocumentKind::PostScript},
        {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n", DocumentKind::Eps},
        {"%!\nshowpage\n", DocumentKind::PostScript},
        {"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", DocumentKind::Pdf},
        {"junk before\n%PDF-1.7\n", DocumentKind::Pdf},
        // A PostScript header comes first: the PDF header further on is text.
        {"%!PS-Adobe-3.0\n% writes a %PDF-1.4 file\n", DocumentKind::PostScript},
        {"%!\n(%PDF-1.7) print\n", DocumentKind::PostScript},
        {"junk %!PS\n%PDF-1.7\n", DocumentKind::PostScript},
        // Past the interpreter's allowance of 1024 bytes it is no header.
        {std::string(1020, ' ') + "%PDF-1.7\n", DocumentKind::PostScript},
        {std::string("\xc5\xd0\xd3\xc6\x1e\0\0\0", 8), DocumentKind::DosEps},
        {"\x01\x02 binary garbage", DocumentKind::PostScript},
        {"", DocumentKind::PostScript},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(KindOf(reinterpret_cast<const unsigned char *>(c.head.data()), c.head.size()), c.kind);
    }
}

TEST(DocumentKindTest, BoundingBoxPrefersTheHighResolutionOne) {
    struct Case {
        const char *name;
        std::string header;
        bool found;
        BoundingBox box;
    };
    // The high resolution box wins whether it stands before or after the plain one. A box counts
    // as missing when its values are deferred to the end, when it comes after the end of the
    // comments, or when it has no area: 0 0 0 5 is zero wide. A lone carriage return ends a line
    // too.
    const std::vector<Case> cases = {
        {"plain", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 70\n%%EndComments\n", true, {10, 20, 110, 70}},
        {"high resolution after", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 70\n"
                                  "%%HiResBoundingBox: 10.5 20.25 110 70.5\n", true, {10.5, 20.25, 110, 70.5}},
        {"high resolution first", "%!PS-Adobe-3.0 EPSF-3.0\n%%HiResBoundingBox: 1.5 2 3 4\n%%BoundingBox: 1 2 3 4\n",
         true, {1.5, 2, 3, 4}},
        {"at the end", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\n%%EndComments\n", false, {}},
        {"after the comments", "%!PS-Adobe-3.0 EPSF-3.0\n%%EndComments\n%%BoundingBox: 0 0 5 5\n", false, {}},
        {"empty box", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 0 5\n", false, {}},
        {"carriage returns", "%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: 0 0 5 6\r", true, {0, 0, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoundingBox box;
        ASSERT_EQ(FindBoundingBox(c.header.data(), c.header.size(), &box), c.found);
        if (!c.found) continue;
        // Exact comparison works because the table's fractions, such as 10.5 and 20.25, have exact
        // binary forms.
        EXPECT_EQ(box.llx, c.box.llx);
        EXPECT_EQ(box.lly, c.box.lly);
        EXPECT_EQ(box.urx, c.box.urx);
        EXPECT_EQ(box.ury, c.box.ury);
    }
}

// The interpreter's halftoned page arrives as a raw PBM; the bits past the
// last pixel of each row hold whatever its band memory held, so the PNG must
// not depend on them: the same pixels give the same file.
// The PNG files as libpng wrote them with nerix-render's settings before
// the encoder had its own writer: the reference the writer must match.
std::vector<unsigned char> LibpngReference(const PageImage &page, const EncoderSettings &settings) {
    std::vector<unsigned char> bytes;
    std::string error;
    WriteIntoMemory(
        [&](FILE *file, std::string *) {
            png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
            png_infop info = png_create_info_struct(png);
            if (setjmp(png_jmpbuf(png))) {
                png_destroy_write_struct(&png, &info);
                return false;
            }
            png_init_io(png, file);
            png_set_IHDR(png, info, page.width, page.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            if (settings.pngLevel == 0) {
                png_set_compression_level(png, 1);
                png_set_compression_strategy(png, Z_RLE);
            } else {
                png_set_compression_level(png, settings.pngLevel);
            }
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
            png_set_pHYs(png, info, static_cast<png_uint_32>(settings.resolution / 0.0254 + 0.5),
                         static_cast<png_uint_32>(settings.resolutionY / 0.0254 + 0.5), PNG_RESOLUTION_METER);
            png_write_info(png, info);
            for (int y = 0; y < page.height; ++y)
                png_write_row(png, const_cast<png_bytep>(page.rgb + static_cast<size_t>(y) * page.stride));
            png_write_end(png, info);
            png_destroy_write_struct(&png, &info);
            return std::fflush(file) == 0;
        },
        &bytes, &error);
    return bytes;
}

// Rasters of the kinds pages are made of, rows padded beyond their pixels:
// flat paper with text-like specks, noise (incompressible: many IDATs and
// stored blocks), bands of rows alike, and sizes either side of the 16 KiB
// of filtered rows below which libpng narrows zlib's window.
struct TestRaster {
    int width, height;
    size_t stride;
    std::vector<unsigned char> bytes;

    // Page 1, these bytes; valid while the raster lives.
    PageImage Page() const {
        PageImage page;
        page.number = 1;
        page.width = width;
        page.height = height;
        page.stride = stride;
        page.rgb = bytes.data();
        return page;
    }
};

std::vector<TestRaster> TestRasters() {
    std::mt19937 random(12345);
    std::vector<TestRaster> rasters;
    auto make = [&](int width, int height, int kind) {
        TestRaster raster{width, height, static_cast<size_t>(width) * 3 + 5, {}};
        raster.bytes.assign(raster.stride * height, 0xAB);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * 3; ++x) {
                unsigned char &byte = raster.bytes[y * raster.stride + x];
                if (kind == 0) byte = random() % 97 == 0 ? static_cast<unsigned char>(random()) : 255;
                else if (kind == 1) byte = static_cast<unsigned char>(random());
                else byte = static_cast<unsigned char>((y / 7) * 31 + (x / 3 % 5) * 40);
            }
        rasters.push_back(std::move(raster));
    };
    make(850, 1100, 0);
    make(611, 397, 1);
    make(1000, 300, 2);
    make(1, 5000, 0);
    make(64, 84, 2);   // 16212 bytes filtered: libpng narrows the window
    make(64, 85, 2);   // 16405: it does not
    make(7, 3, 1);
    return rasters;
}

// The default and every zlib level give libpng's bytes, page after page on
// one thread (whose deflater state goes from page to page and from level to
// level); the other deflaters give files that decode to the same pixels.
TEST(PngWriterTest, ZlibGivesLibpngsBytesAndEveryDeflaterThePixels) {
    std::vector<TestRaster> rasters = TestRasters();
    std::vector<int> levels = {0, 1, 6, 0, 9, 2};
    for (int level : {PngLibdeflate + 1, PngLibdeflate + 6, PngLibdeflate + 12, PngIsal + 0, PngIsal + 1, PngIsal + 3})
        if (PngDeflaterBuiltIn(level)) levels.push_back(level);
    levels.push_back(0);
    Nerix::Test::TemporaryFolder folder;
    for (int level : levels) {
        for (const TestRaster &raster : rasters) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(raster.width) + " x " +
                         std::to_string(raster.height));
            PageImage page = raster.Page();
            EncoderSettings settings;
            settings.format = ImageFormat::Png;
            settings.resolution = 150;
            settings.resolutionY = 97;
            settings.pngLevel = level;
            std::vector<unsigned char> ours;
            std::string error;
            ASSERT_TRUE(WriteIntoMemory([&](FILE *file, std::string *why) { return WritePageFile(page, settings, file, why); },
                                        &ours, &error))
                << error;
            if (level < PngLibdeflate) {
                EXPECT_TRUE(ours == LibpngReference(page, settings));
                continue;
            }
            std::string path = folder / "page.png";
            Nerix::Test::WriteFile(path, std::string(ours.begin(), ours.end()));
            unsigned width = 0, height = 0;
            std::vector<unsigned char> rgb;
            ASSERT_TRUE(Nerix::Test::ReadPng(path, Nerix::Test::PngSamples::Rgb, width, height, rgb));
            ASSERT_EQ(width, static_cast<unsigned>(raster.width));
            ASSERT_EQ(height, static_cast<unsigned>(raster.height));
            for (int y = 0; y < raster.height; ++y)
                ASSERT_EQ(std::memcmp(rgb.data() + static_cast<size_t>(y) * width * 3,
                                      raster.bytes.data() + y * raster.stride, width * 3),
                          0)
                    << "row " << y;
        }
    }
}

// A page fed to the streamed writer band by band, in bands of any height
// (one row, a few, more than the writer's own blocks, uneven), gives the file
// that the page written whole gives, for every format that streams (a page
// small enough for libpng's narrower window is gathered and written whole);
// a page whose rows stop short is no file.
TEST(StreamedPageFileTest, APageWrittenInBandsIsTheFileOfThePageWrittenWhole) {
    std::vector<TestRaster> rasters = TestRasters();
    struct Format {
        ImageFormat format;
        int pngLevel;
    };
    std::vector<Format> formats = {{ImageFormat::Png, 0}, {ImageFormat::Png, 6}, {ImageFormat::Ppm, 0},
                                   {ImageFormat::Pam, 0}, {ImageFormat::Pbm, 0}};
    for (int level : {PngIsal + 1, PngIsal + 3})
        if (PngDeflaterBuiltIn(level)) formats.push_back({ImageFormat::Png, level});
    StreamedPageFile streamed;  // kept from page to page, as the band route keeps it
    for (const Format &format : formats) {
        EncoderSettings settings;
        settings.format = format.format;
        settings.resolution = 300;
        settings.resolutionY = 300;
        settings.pngLevel = format.pngLevel;
        ASSERT_TRUE(StreamedPageFile::Streams(settings));
        for (const TestRaster &raster : rasters) {
            PageImage page = raster.Page();
            std::vector<unsigned char> whole;
            std::string error;
            ASSERT_TRUE(WriteIntoMemory(
                [&](FILE *file, std::string *why) { return WritePageFile(page, settings, file, why); }, &whole,
                &error))
                << error;
            for (int bandRows : {1, 7, 100, 3000}) {
                SCOPED_TRACE(std::string(InfoFor(format.format).name) + " level " + std::to_string(format.pngLevel) +
                             ", " + std::to_string(raster.width) + " x " + std::to_string(raster.height) +
                             ", bands of " + std::to_string(bandRows));
                std::vector<unsigned char> banded;
                ASSERT_TRUE(WriteIntoMemory(
                    [&](FILE *file, std::string *why) {
                        if (!streamed.Begin(raster.width, raster.height, settings, file, why)) return false;
                        // Uneven bands: each a row more than the one before.
                        int rows = bandRows;
                        for (int y = 0; y < raster.height; y += rows, ++rows)
                            if (!streamed.AddRows(raster.bytes.data() + y * raster.stride, raster.stride,
                                                  std::min(rows, raster.height - y), why))
                                return false;
                        return streamed.Finish(why);
                    },
                    &banded, &error))
                    << error;
                EXPECT_TRUE(banded == whole);
            }
        }
    }
    EncoderSettings settings;
    const TestRaster &raster = rasters.front();
    std::vector<unsigned char> cut;
    std::string error;
    EXPECT_FALSE(WriteIntoMemory(
        [&](FILE *file, std::string *why) {
            return streamed.Begin(raster.width, raster.height, settings, file, why) &&
                   streamed.AddRows(raster.bytes.data(), raster.stride, raster.height - 1, why) && streamed.Finish(why);
        },
        &cut, &error));
    EXPECT_NE(error.find("stopped at row"), std::string::npos) << error;
}

// The zlib stream of a PNG's IDATs, inflated by zlib itself, which checks
// its header and Adler-32 sum: the filtered rows, or nothing.
std::vector<unsigned char> InflatedIdats(const std::vector<unsigned char> &png, size_t rowBytes) {
    std::vector<unsigned char> stream;
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = static_cast<size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            stream.insert(stream.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
        at += 12 + length;
    }
    // A byte of room more than the rows: a longer stream is no page's.
    std::vector<unsigned char> rows(rowBytes + 1);
    uLongf made = rows.size();
    if (uncompress(rows.data(), &made, stream.data(), stream.size()) != Z_OK) return {};
    rows.resize(made);
    return rows;
}

// The PNG's pixels as the raster's, row by row.
::testing::AssertionResult HoldsThePixels(const std::vector<unsigned char> &png, const TestRaster &raster,
                                          const std::string &path) {
    Nerix::Test::WriteFile(path, std::string(png.begin(), png.end()));
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgb;
    if (!Nerix::Test::ReadPng(path, Nerix::Test::PngSamples::Rgb, width, height, rgb))
        return ::testing::AssertionFailure() << "not a PNG that libpng reads";
    if (width != static_cast<unsigned>(raster.width) || height != static_cast<unsigned>(raster.height))
        return ::testing::AssertionFailure() << width << " x " << height;
    for (int y = 0; y < raster.height; ++y)
        if (std::memcmp(rgb.data() + static_cast<size_t>(y) * width * 3, raster.bytes.data() + y * raster.stride,
                        width * 3) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    size_t rowBytes = (static_cast<size_t>(raster.width) * 3 + 1) * raster.height;
    if (InflatedIdats(png, rowBytes).size() != rowBytes)
        return ::testing::AssertionFailure() << "the zlib stream does not inflate whole (header or sum)";
    return ::testing::AssertionSuccess();
}

// Holds that count the copies still alive, as the band ring's do (let go
// of on the writer's threads).
struct HoldCounter {
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<const void> Make() {
        ++*alive;
        std::shared_ptr<std::atomic<int>> count = alive;
        return std::shared_ptr<const void>(new int(0), [count](const void *hold) {
            --*count;
            delete static_cast<const int *>(hold);
        });
    }
};

// A page deflated in strips, whole or fed in bands with their holds (the
// band route), decodes to the pixels of the one-stream file at every strip
// count and level, its zlib stream whole with the right sum; one strip, or
// none asked for, is the one-stream file byte for byte; every band's hold
// has gone by the page's end.
TEST(PngStripsTest, EveryStripCountGivesThePixelsOfTheOneStreamFile) {
    std::vector<TestRaster> rasters = TestRasters();
    {
        // A page of many strips, and a one-row page above libpng's narrow window.
        std::mt19937 random(7);
        TestRaster tall{1500, 2000, 1500 * 3 + 2, {}};
        tall.bytes.assign(tall.stride * tall.height, 255);
        for (size_t at = 0; at < tall.bytes.size(); at += 1 + random() % 5000) tall.bytes[at] = random();
        rasters.push_back(std::move(tall));
        TestRaster row{6000, 1, 6000 * 3, {}};
        row.bytes.resize(row.stride);
        for (unsigned char &byte : row.bytes) byte = random() % 3 == 0 ? random() : 0;
        rasters.push_back(std::move(row));
    }
    std::vector<int> levels = {0, 9};
    for (int level : {PngIsal + 1, PngIsal + 3})
        if (PngDeflaterBuiltIn(level)) levels.push_back(level);
    Nerix::Test::TemporaryFolder folder;
    StreamedPageFile streamed;  // kept from page to page, as the band route keeps it
    for (int level : levels) {
        for (const TestRaster &raster : rasters) {
            PageImage page = raster.Page();
            EncoderSettings settings;
            settings.format = ImageFormat::Png;
            settings.resolution = settings.resolutionY = 300;
            settings.pngLevel = level;
            std::vector<unsigned char> oneStream;
            std::string error;
            ASSERT_TRUE(WriteIntoMemory(
                [&](FILE *file, std::string *why) { return WritePageFile(page, settings, file, why); }, &oneStream,
                &error))
                << error;
            for (int strips : {1, 2, 3, 4, 16}) {
                settings.pngStrips = strips;
                std::string trace = "level " + std::to_string(level) + ", " + std::to_string(raster.width) + " x " +
                                    std::to_string(raster.height) + ", " + std::to_string(strips) + " strips";
                SCOPED_TRACE(trace);
                std::vector<unsigned char> whole, banded;
                ASSERT_TRUE(WriteIntoMemory(
                    [&](FILE *file, std::string *why) { return WritePageFile(page, settings, file, why); }, &whole,
                    &error))
                    << error;
                HoldCounter holds;
                ASSERT_TRUE(WriteIntoMemory(
                    [&](FILE *file, std::string *why) {
                        if (!streamed.Begin(raster.width, raster.height, settings, file, why)) return false;
                        // Uneven bands, each a few rows more than the one before, each held.
                        int rows = 5;
                        for (int y = 0; y < raster.height; y += rows, rows += 37)
                            if (!streamed.AddRows(raster.bytes.data() + y * raster.stride, raster.stride,
                                                  std::min(rows, raster.height - y), why, holds.Make()))
                                return false;
                        return streamed.Finish(why);
                    },
                    &banded, &error))
                    << error;
                EXPECT_EQ(holds.alive->load(), 0);
                if (strips == 1) {
                    EXPECT_TRUE(whole == oneStream);
                    EXPECT_TRUE(banded == oneStream);
                    continue;
                }
                // A page of a few strips' rows is cut: other bytes.
                if ((static_cast<size_t>(raster.width) * 3 + 1) * raster.height > 1u << 20) {
                    EXPECT_FALSE(whole == oneStream);
                }
                EXPECT_TRUE(HoldsThePixels(whole, raster, folder / "whole.png"));
                EXPECT_TRUE(HoldsThePixels(banded, raster, folder / "banded.png"));
            }
        }
    }
}

// Pages in bands through the band route deflated in strips: a page whose
// bands all come is its file; one whose bands break off, one cancelled
// midway and one whose file cannot be written leave no file, and every
// band's hold has gone by the end, also from strips still in flight.
TEST(PngStripsTest, ABrokenPageInStripsLeavesNoFileAndNoHold) {
    std::mt19937 random(3);
    TestRaster raster{1200, 900, 1200 * 3, {}};
    raster.bytes.resize(raster.stride * raster.height);
    for (unsigned char &byte : raster.bytes) byte = static_cast<unsigned char>(random());  // 3 MB deflated
    Nerix::Test::TemporaryFolder folder;
    HoldCounter holds;
    auto band = [&](int page, int firstRow, int rows) {
        return nerix::Band{page, raster.width, raster.height, firstRow, rows, static_cast<int>(raster.stride),
                           raster.bytes.data() + firstRow * raster.stride, holds.Make()};
    };
    constexpr int BandRows = 100;
    auto plan = [&](const std::string &name) {
        OutputPlan made;
        std::string error;
        EXPECT_TRUE(made.name.Parse(folder / name, &error)) << error;
        made.settings.format = ImageFormat::Png;
        made.settings.pngStrips = 4;
        return made;
    };
    {
        // Page 2 breaks off after two bands (the server gave it up).
        BandOutput output(plan("b-%d.png"), nullptr, nullptr);
        for (int page : {1, 2, 3})
            for (int row = 0; row < (page == 2 ? 2 * BandRows : raster.height); row += BandRows)
                output.Take(page, band(page, row, BandRows));
        EXPECT_TRUE(output.Finish()) << output.FailureText();
        EXPECT_EQ(output.PagesWritten(), 2);
    }
    EXPECT_EQ(holds.alive->load(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "b-2.png"));
    for (const char *name : {"b-1.png", "b-3.png"}) {
        std::string bytes = Nerix::Test::ReadFile(folder / name);
        EXPECT_TRUE(HoldsThePixels(std::vector<unsigned char>(bytes.begin(), bytes.end()), raster, folder / "x.png"))
            << name;
    }
    {
        // Cancelled after three bands.
        std::atomic<bool> cancelled{false};
        BandOutput output(plan("c-%d.png"), nullptr, &cancelled);
        for (int row = 0; row < raster.height; row += BandRows) {
            if (row == 3 * BandRows) cancelled = true;
            output.Take(1, band(1, row, BandRows));
        }
        output.Finish();
        EXPECT_EQ(output.PagesWritten(), 0);
    }
    EXPECT_EQ(holds.alive->load(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "c-1.png"));
    {
        // The file may not grow beyond 64 KiB: its writes fail.
        auto ignored = std::signal(SIGXFSZ, SIG_IGN);
        rlimit before;
        getrlimit(RLIMIT_FSIZE, &before);
        rlimit small = before;
        small.rlim_cur = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        BandOutput output(plan("w-%d.png"), nullptr, nullptr);
        for (int row = 0; row < raster.height; row += BandRows) output.Take(1, band(1, row, BandRows));
        EXPECT_FALSE(output.Finish());
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, ignored);
        EXPECT_EQ(output.Failure(), EncodeFailure::File);
        EXPECT_NE(output.FailureText().find("cannot write"), std::string::npos) << output.FailureText();
    }
    EXPECT_EQ(holds.alive->load(), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), std::filesystem::directory_iterator()),
              3);  // b-1, b-3 and x.png
}

// The interpreter's halftoned page arrives as a raw PBM; the bits past the
// last pixel of each row hold whatever its band memory held, so the PNG must
// not depend on them: the same pixels give the same file.
TEST(PbmAsPngTest, TheSamePixelsGiveTheSameFileWhateverThePaddingBitsHold) {
    Nerix::Test::TemporaryFolder folder;
    // 10 pixels a row, two bytes: 6 bits of padding, each variant its own.
    const int width = 10, height = 3;
    // Row 0 has only pixels 0 and 9 black, the two ends of the row; row 1 has none and row 2 has
    // all ten. The low six bits of each second byte are clear, so that the loop below can put any
    // padding there.
    const unsigned char rows[height][2] = {{0x80, 0x40}, {0x00, 0x00}, {0xff, 0xc0}};
    EncoderSettings settings;
    settings.format = ImageFormat::PngMono;
    settings.resolution = 100;
    std::vector<std::string> files;
    // No padding, all six bits set, and every other bit set. The values stay below 0x40, the bit
    // of pixel 9, so they cannot change a pixel.
    for (unsigned char padding : {0x00, 0x3f, 0x15}) {
        std::string pbm = folder / ("in-" + std::to_string(padding) + ".pbm");
        std::string png = folder / ("out-" + std::to_string(padding) + ".png");
        FILE *in = std::fopen(pbm.c_str(), "w+b");
        ASSERT_NE(in, nullptr);
        std::fprintf(in, "P4\n# a comment\n%d %d\n", width, height);
        for (const auto &row : rows) {
            std::fputc(row[0], in);
            std::fputc(row[1] | padding, in);
        }
        // The writer gets the bare descriptor, so the bytes still in the stream's buffer must
        // reach the file and the offset must return to the start. Rewinding does both.
        std::rewind(in);
        FILE *out = std::fopen(png.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::string error;
        EXPECT_TRUE(WritePbmAsPng(fileno(in), settings, out, &error)) << error;
        // Closing flushes the PNG, which is read back just below.
        std::fclose(out);
        std::fclose(in);
        files.push_back(Nerix::Test::ReadFile(png));
    }
    EXPECT_TRUE(files[1] == files[0]);
    EXPECT_TRUE(files[2] == files[0]);

    // And the pixels are the PBM's, black where it has a one.
    unsigned decodedWidth = 0, decodedHeight = 0;
    std::vector<unsigned char> gray;
    ASSERT_TRUE(Nerix::Test::ReadPng(folder / "out-0.png", Nerix::Test::PngSamples::Gray, decodedWidth, decodedHeight, gray));
    ASSERT_EQ(decodedWidth, static_cast<unsigned>(width));
    ASSERT_EQ(decodedHeight, static_cast<unsigned>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The leftmost pixel is the highest bit of its byte. For x = 9 that is byte 1 shifted
            // right by 6, so 0x40 gives 1, black.
            bool black = (rows[y][x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(gray[static_cast<size_t>(y) * width + x], black ? 0 : 255) << "row " << y << " pixel " << x;
        }
}

TEST(PbmAsPngTest, AFileThatIsNoRawPbmOrEndsEarlyIsRefused) {
    Nerix::Test::TemporaryFolder folder;
    EncoderSettings settings;
    settings.format = ImageFormat::PngMono;
    // In turn: another magic number, two bytes where three rows of one byte are due, a width of
    // zero, and a header that stops before the height.
    for (const char *text : {"P5\n2 2\n255\n....", "P4\n8 3\n\x01\x02", "P4\n0 3\n", "P4 8"}) {
        SCOPED_TRACE(text);
        std::string pbm = folder / "in.pbm";
        Nerix::Test::WriteFile(pbm, text);
        FILE *in = std::fopen(pbm.c_str(), "rb");
        FILE *out = std::fopen((folder / "out.png").c_str(), "wb");
        ASSERT_TRUE(in != nullptr && out != nullptr);
        std::string error;
        EXPECT_FALSE(WritePbmAsPng(fileno(in), settings, out, &error));
        // A refusal has to come with a message, not just a false result.
        EXPECT_FALSE(error.empty());
        std::fclose(out);
        std::fclose(in);
    }
}

}  // namespace

// The rows of a page copied by the caller and its helpers: every row whole,
// nothing written into the target's padding, whatever the share-out; the
// helpers start only at the second copy large enough to share.
TEST(RowCopierTest, EveryRowArrivesWholeAndThePaddingStaysAlone) {
    struct Case {
        int helpers;
        size_t rowBytes;
        int rows;
    };
    const std::vector<Case> cases = {
        {3, 3825, 1650},      // a 150-dpi letter page
        {3, 1u << 20, 2},     // fewer rows than parts
        {1, 4099, 513},       // rows that do not divide evenly
        {0, 3825, 400},       // no helpers
        {3, 100, 7},          // too small to share
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + std::to_string(c.rows) + " rows of " +
                     std::to_string(c.rowBytes));
        const size_t sourceStride = c.rowBytes + 7, targetStride = c.rowBytes + 5;
        std::vector<unsigned char> source(sourceStride * c.rows);
        std::mt19937 random(static_cast<unsigned>(c.rows));
        for (unsigned char &byte : source) byte = static_cast<unsigned char>(random());
        Nerix::Render::RowCopier copier(c.helpers);
        bool shared = static_cast<uint64_t>(c.rowBytes) * c.rows >= (1u << 20) && c.helpers > 0;
        for (int copy = 0; copy < 3; ++copy) {
            std::vector<unsigned char> target(targetStride * c.rows, 0xA5);
            copier.Copy(target.data(), targetStride, source.data(), sourceStride, c.rowBytes, c.rows);
            int wrongRows = 0, touchedPadding = 0;
            for (int y = 0; y < c.rows; ++y) {
                const unsigned char *got = target.data() + y * targetStride;
                if (std::memcmp(got, source.data() + y * sourceStride, c.rowBytes) != 0) ++wrongRows;
                for (size_t x = c.rowBytes; x < targetStride; ++x) touchedPadding += got[x] != 0xA5;
            }
            EXPECT_EQ(wrongRows, 0) << "copy " << copy;
            EXPECT_EQ(touchedPadding, 0) << "copy " << copy;
            EXPECT_EQ(copier.HelpersStarted(), shared && copy > 0 ? c.helpers : 0) << "copy " << copy;
        }
    }
}
