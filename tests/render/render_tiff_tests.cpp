// TIFF compression, CMYK and mono TIFF, and the interpreter's ICC profile,
// held against gs's own tiff24nc, tiff32nc, tiffg4 and jpeg devices: the same
// pixels and the same compression, predictor and profile tags (gs's
// Software, DateTime and PageNumber tags aside).
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "parity_support.h"

using namespace Nerix::Test;

namespace {

// Colour, a CMYK patch, gray and text, on a page of its own size.
const char *const Page =
    "%!PS\n"
    "<< /PageSize [288 216] >> setpagedevice\n"
    "1 0 0 setrgbcolor 10 110 80 90 rectfill 0.1 0.7 0.2 0.05 setcmykcolor 100 110 80 90 rectfill\n"
    "0.35 setgray 190 110 80 90 rectfill 0.8 0.5 0.2 setrgbcolor 10 10 80 90 rectfill\n"
    "/Times-Roman findfont 24 scalefont setfont 0 0 1 setrgbcolor 100 40 moveto (Some text) show\n"
    "showpage\n";

// What of a TIFF page is compared: its tags as read, its samples decoded.
struct TiffPage {
    // Set once the file has opened, and cleared again if a strip fails to decode. The other fields
    // mean nothing until this has been checked.
    bool loaded = false;
    uint32_t width = 0, height = 0;
    // Zero stands for a tag that was not read. The predictor stays 0 for every codec but LZW and
    // deflate, so two uncompressed files agree on it.
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, predictor = 0;
    // The profile is empty when the file has no ICC tag. The pixels are the decoded strips end to
    // end, so two files that put a different number of rows in a strip still compare equal.
    std::vector<unsigned char> profile, pixels;
};

// The first directory of a TIFF file.
TiffPage LoadTiff(const std::string &path) {
    TiffPage page;
    // The handler is global to the process, so libtiff's warnings stay silent for the tests that
    // run afterwards too. Errors are still printed.
    TIFFSetWarningHandler(nullptr);
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return page;
    // The plain getter leaves the field at 0 when the tag is missing. The defaulted one fills in
    // the standard's value, such as one bit or one sample, so a writer that omits a tag matches
    // one that spells out the default.
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &page.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &page.compression);
    // Only the codecs that take a predictor know its tag.
    if (page.compression == COMPRESSION_LZW || page.compression == COMPRESSION_ADOBE_DEFLATE)
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &page.predictor);
    // libtiff owns the memory this pointer will refer to and frees it in TIFFClose, so the bytes
    // are copied into the page while the file is open.
    uint32_t profileSize = 0;
    void *profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profileSize, &profile) && profile != nullptr)
        page.profile.assign(static_cast<unsigned char *>(profile), static_cast<unsigned char *>(profile) + profileSize);
    // This has to come before the strips are read, because a bad strip sets it back to false.
    page.loaded = true;
    // The size is that of a full strip after decoding. The last strip may hold fewer rows, which
    // is why only the count of bytes returned is appended, not the whole buffer.
    std::vector<unsigned char> strip(static_cast<size_t>(TIFFStripSize(tiff)));
    for (uint32_t index = 0; index < TIFFNumberOfStrips(tiff); ++index) {
        tmsize_t count = TIFFReadEncodedStrip(tiff, index, strip.data(), static_cast<tmsize_t>(strip.size()));
        if (count < 0) page.loaded = false;
        else page.pixels.insert(page.pixels.end(), strip.begin(), strip.begin() + count);
    }
    TIFFClose(tiff);
    return page;
}

class RenderTiffTest : public SessionTest {};

// Each case draws the same document with both programs at 100 dpi and compares the two files. The
// page of 288 by 216 points becomes 400 by 300 pixels, or 360000 bytes of samples in 24-bit
// colour.
TEST_F(RenderTiffTest, TiffOptionsWriteWhatGsDevicesWrite) {
    TemporaryFolder folder;
    std::string document = folder / "page.ps";
    WriteFile(document, Page);
    struct Case {
        const char *name;
        std::vector<std::string> ours;
        // One string, since it is pasted into a shell command that splits it into switches; ours
        // is passed as a list of arguments.
        std::string theirs;  // gs's device and switches
        uint16_t compression;
        bool profileAsGs;  // else ours carries none where gs embeds its sRGB one
    };
    // The same LZW options expect no profile in the plain case but gs's own in the banded one,
    // where the 360000 bytes of the page far exceed the 64K buffer.
    const std::vector<Case> cases = {
        {"lzw", {"-F", "tiff", "--tiff-compression", "lzw"}, "-sDEVICE=tiff24nc -sCompression=lzw", COMPRESSION_LZW, false},
        {"packbits", {"-F", "tiff", "--tiff-compression", "packbits"}, "-sDEVICE=tiff24nc -sCompression=pack",
         COMPRESSION_PACKBITS, false},
        {"none", {"-F", "tiff", "--tiff-compression", "none"}, "-sDEVICE=tiff24nc", COMPRESSION_NONE, false},
        {"banded lzw", {"-F", "tiff", "--buffer=64K", "--tiff-compression", "lzw"},
         "-sDEVICE=tiff24nc -sCompression=lzw", COMPRESSION_LZW, true},
        {"profile", {"-F", "tiff", "--icc-profile"}, "-sDEVICE=tiff24nc", COMPRESSION_NONE, true},
        {"profile, packbits", {"-F", "tiff", "--icc-profile", "--tiff-compression", "packbits"},
         "-sDEVICE=tiff24nc -sCompression=pack", COMPRESSION_PACKBITS, true},
        {"cmyk", {"-F", "tiff-cmyk"}, "-sDEVICE=tiff32nc", COMPRESSION_NONE, true},
        {"cmyk lzw", {"-F", "tiff-cmyk", "--tiff-compression", "lzw"}, "-sDEVICE=tiff32nc -sCompression=lzw",
         COMPRESSION_LZW, true},
        // gs's mono TIFF carries no profile.
        {"mono", {"-F", "tiff-mono"}, "-sDEVICE=tiffg4", COMPRESSION_CCITTFAX4, true},
        {"mono packbits", {"-F", "tiff-mono", "--tiff-compression", "packbits"}, "-sDEVICE=tiffg4 -sCompression=pack",
         COMPRESSION_PACKBITS, true},
        {"gs's spellings", {"-sDEVICE=tiff32nc", "-sCompression=pack"}, "-sDEVICE=tiff32nc -sCompression=pack",
         COMPRESSION_PACKBITS, true},
        {"pdftoppm's spelling", {"-tiff", "-tiffcompression", "packbits"}, "-sDEVICE=tiff24nc -sCompression=pack",
         COMPRESSION_PACKBITS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a file left by the case before from being read as this
        // one's result.
        TemporaryFolder out;
        std::vector<std::string> command = {NERIX_RENDER, "-r", "100", "-o", out / "ours.tif"};
        command.insert(command.end(), c.ours.begin(), c.ours.end());
        command.push_back(document);
        ProcessResult result = RunProgram(command, out / ".stdout", out / ".stderr");
        // An ASSERT ends the whole test, the JPEG part included, while the EXPECTs below let the
        // remaining cases run.
        ASSERT_EQ(result.exitCode, 0) << ReadFile(out / ".stderr");
        ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -r100 " + c.theirs + " -sOutputFile='" + (out / "theirs.tif") +
                          "' '" + document + "'"));
        TiffPage ours = LoadTiff(out / "ours.tif"), theirs = LoadTiff(out / "theirs.tif");
        // Two pages that both failed to load could have equal, empty fields and pass every
        // comparison below.
        ASSERT_TRUE(ours.loaded && theirs.loaded);
        EXPECT_EQ(ours.compression, c.compression);
        // gs's file is held to the expected codec as well, so a switch that gs did not apply
        // cannot go unnoticed.
        EXPECT_EQ(theirs.compression, c.compression);
        EXPECT_EQ(ours.predictor, theirs.predictor);
        EXPECT_EQ(ours.photometric, theirs.photometric);
        EXPECT_EQ(ours.samples, theirs.samples);
        EXPECT_EQ(ours.bits, theirs.bits);
        EXPECT_EQ(ours.width, theirs.width);
        EXPECT_EQ(ours.height, theirs.height);
        // Comparing inside EXPECT_TRUE keeps the sample bytes out of the failure message.
        EXPECT_TRUE(ours.pixels == theirs.pixels) << "the pixels differ";
        if (c.profileAsGs) {
            EXPECT_TRUE(ours.profile == theirs.profile) << "not gs's profile";
        } else {
            // The difference is only shown if gs really embeds a profile here.
            EXPECT_FALSE(theirs.profile.empty());
            EXPECT_TRUE(ours.profile.empty());
        }
    }

    // JPEG with the profile is gs's jpeg device's file, byte for byte; without
    // it, ours carries none.
    TemporaryFolder out;
    // Both programs get quality 90, as the bytes of a JPEG depend on it.
    ASSERT_EQ(RunProgram({NERIX_RENDER, "-r", "100", "--icc-profile", "-dJPEGQ=90", "-o", out / "ours.jpg", document},
                         out / ".stdout", out / ".stderr")
                  .exitCode,
              0)
        << ReadFile(out / ".stderr");
    ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -r100 -sDEVICE=jpeg -dJPEGQ=90 -sOutputFile='" +
                      (out / "theirs.jpg") + "' '" + document + "'"));
    std::string theirs = ReadFile(out / "theirs.jpg");
    // This text marks the JPEG segment that holds a profile. Finding it in gs's file first means
    // that the equality below proves ours has the profile too.
    EXPECT_NE(theirs.find("ICC_PROFILE"), std::string::npos);
    EXPECT_TRUE(ReadFile(out / "ours.jpg") == theirs);
    ASSERT_EQ(RunProgram({NERIX_RENDER, "-r", "100", "-o", out / "plain.jpg", document}, out / ".stdout", out / ".stderr")
                  .exitCode,
              0);
    EXPECT_EQ(ReadFile(out / "plain.jpg").find("ICC_PROFILE"), std::string::npos);
}

// A refused command must exit with 2, name the reason and leave no output file behind.
TEST_F(RenderTiffTest, TiffOptionsThatCannotBeWrittenAreRefused) {
    TemporaryFolder folder;
    std::string document = folder / "page.ps";
    WriteFile(document, Page);
    struct Case {
        std::vector<std::string> arguments;
        // Looked for anywhere in the error output, so a case may give just a part of the message.
        const char *message;
    };
    // Deflate is refused where the messages say the interpreter does the drawing: for CMYK, with a
    // profile, or on paper bigger than the buffer. LZW passes under the same conditions in the
    // test above.
    const std::vector<Case> cases = {
        {{"-F", "tiff", "--tiff-compression", "zip"},
         "--tiff-compression: 'zip' is not one of deflate, none, lzw, packbits, g4 (tiff-mono)"},
        {{"-F", "tiff", "--tiff-compression", "g4"}, "g4 compresses pages of one bit a pixel (tiff-mono), not tiff"},
        {{"-F", "tiff-cmyk", "--tiff-compression", "g4"}, "g4 compresses pages of one bit a pixel"},
        {{"-F", "tiff-cmyk", "--tiff-compression", "deflate"},
         "tiff-cmyk is drawn by the interpreter's tiff32nc, which writes none, lzw or packbits"},
        {{"-F", "tiff", "--icc-profile", "--tiff-compression", "deflate"},
         "--icc-profile has them drawn by the interpreter's tiff24nc"},
        {{"-F", "tiff", "--buffer=64K", "--tiff-compression", "deflate"}, "a paper bigger than --buffer"},
        {{"-F", "png", "--tiff-compression", "lzw"}, "--tiff-compression: png is no TIFF"},
        {{"-F", "png", "--icc-profile"}, "--icc-profile: the profile is embedded in jpeg and tiff, not in png"},
        {{"-F", "tiff-mono", "--mono-threshold"}, "tiff-mono is halftoned by the interpreter's tiffg4 device"},
        {{"-sDEVICE=tiffg4", "-sCompression=zip"}, "--tiff-compression: 'zip' is not one of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TemporaryFolder out;
        std::vector<std::string> command = {NERIX_RENDER, "-o", out / "p.tif"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        command.push_back(document);
        ProcessResult result = RunProgram(command, out / ".stdout", out / ".stderr");
        std::string errors = ReadFile(out / ".stderr");
        // Exactly 2, so that a crash or another kind of failure does not count as a refusal.
        EXPECT_EQ(result.exitCode, 2) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        // access gives -1 when the file does not exist, so the options must be refused before any
        // output is left at that path.
        EXPECT_EQ(access((out / "p.tif").c_str(), F_OK), -1);
    }
}

}  // namespace
