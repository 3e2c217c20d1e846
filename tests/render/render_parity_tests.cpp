// nerix-render beside gs started with the same resolution, paper and
// anti-aliasing: every pixel equal, at every resolution, on real documents
// and on a page of thin rules and underscores (where a screen or stroke
// adjustment chosen for another resolution shows first); mono as gs's own
// pngmono and pbmraw devices halftone it, gray as its pnggray and pgmraw
// devices convert it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "parity_support.h"

using namespace Nerix::Test;

namespace {


// Rules from a tenth of a point up and underscores, at fractional places.
const char *const ThinRules =
    "%!PS\n"
    "<< /PageSize [288 216] >> setpagedevice\n"
    "/Times-Roman findfont 9 scalefont setfont\n"
    "0 1 17 { /i exch def\n"
    "  i 0.05 mul 0.1 add setlinewidth\n"
    "  10 i 11.3 mul add 10.37 add dup 10 exch moveto 130 exch lineto stroke\n"
    "  140 i 11.3 mul 12.21 add moveto (Under_scored ____ text) show\n"
    "} for\n"
    "0.3 setlinewidth 0 0.5 setgray\n"
    "0 1 30 { 8.7 mul 5.3 add dup 200 moveto 0 -12.6 rlineto stroke } for\n"
    "1 0 0 setrgbcolor 10.4 205.6 120.3 0.45 rectfill\n"
    "showpage\n";

// Pure red, green and blue, a mixed colour, a CMYK one and a gray: each
// gray device of the interpreter converts them through its colour
// management, and rounds to 8 bits in its own way.
const char *const ColourPatches =
    "%!PS\n"
    "<< /PageSize [288 216] >> setpagedevice\n"
    "1 0 0 setrgbcolor 10 110 80 90 rectfill 0 1 0 setrgbcolor 100 110 80 90 rectfill\n"
    "0 0 1 setrgbcolor 190 110 80 90 rectfill 0.8 0.5 0.2 setrgbcolor 10 10 80 90 rectfill\n"
    "0.1 0.7 0.2 0.05 setcmykcolor 100 10 80 90 rectfill 0.35 setgray 190 10 80 90 rectfill\n"
    "/Times-Roman findfont 14 scalefont setfont 0.9 0.1 0.5 setrgbcolor 20 190 moveto (Colour text) show\n"
    "showpage\n";

struct Documents {
    TemporaryFolder folder{"parity"};
    std::string rules, rulesPdf, manual, manualPdf, patches, colourText;

    Documents() {
        rules = folder / "rules.ps";
        WriteFile(rules, ThinRules);
        manual = folder / "ls.ps";
        rulesPdf = folder / "rules.pdf";
        manualPdf = folder / "ls.pdf";
        patches = folder / "patches.ps";
        WriteFile(patches, ColourPatches);
        colourText = folder / "colour.ps";
        EXPECT_TRUE(Shell("zcat /usr/share/man/man1/ls.1.gz | groff -Tps -man > '" + manual + "'"));
        EXPECT_TRUE(Shell("printf '%s\\n' '\\m[red]Red text,\\m[] \\m[green]green,\\m[] \\m[blue]blue\\m[] and "
                          "\\m[magenta]magenta\\m[] words.' | groff -Tps > '" + colourText + "'"));
        for (const auto &[from, to] : {std::pair{rules, rulesPdf}, std::pair{manual, manualPdf}})
            EXPECT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile='" + to + "' '" + from + "'"));
    }
};

// The documents (a groff run and two pdfwrite runs) are made once for all
// the suite's tests.
class RenderParityTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        TestEnvironment();
        made = new Documents;
    }
    static void TearDownTestSuite() {
        delete made;
        made = nullptr;
    }
    static Documents *made;
};
Documents *RenderParityTest::made = nullptr;

// Each page of ours against gs's, by the names ours-N and theirs-N; the
// number of pages compared.
int ComparePages(const std::string &folder, const std::string &extension, Raster (*load)(const std::string &)) {
    int page = 1;
    for (;; ++page) {
        std::string theirs = folder + "/theirs-" + std::to_string(page) + extension;
        if (access(theirs.c_str(), F_OK) != 0) break;
        SCOPED_TRACE("page " + std::to_string(page));
        EXPECT_EQ(PixelsDiffering(load(folder + "/ours-" + std::to_string(page) + extension), load(theirs)), 0);
    }
    EXPECT_NE(access((folder + "/ours-" + std::to_string(page) + extension).c_str(), F_OK), 0) << "a page too many";
    return page - 1;
}

TEST_F(RenderParityTest, PagesEqualGsStartedWithTheSameResolutionAndAntiAliasing) {
    const Documents &documents = *made;
    struct Case {
        const char *name;
        std::string document;
        int lastPage;
        std::vector<int> resolutions;
    };
    // Whole manual pages up to 300 dpi, the small page of rules up to 600.
    const std::vector<Case> cases = {
        {"thin rules", documents.rules, 1, {72, 100, 150, 300, 600}},
        {"thin rules as PDF", documents.rulesPdf, 1, {72, 100, 150, 300, 600}},
        {"ls manual", documents.manual, 2, {72, 100, 150, 300}},
        {"ls manual as PDF", documents.manualPdf, 2, {72, 100, 150, 300}},
    };
    for (const Case &c : cases) {
        for (int resolution : c.resolutions) {
            for (bool antiAliased : {false, true}) {
                std::string dpi = std::to_string(resolution);
                SCOPED_TRACE(std::string(c.name) + " at " + dpi + " dpi" + (antiAliased ? ", anti-aliased" : ""));
                TemporaryFolder out;
                std::string last = std::to_string(c.lastPage);
                ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + " -r " + dpi + (antiAliased ? " -a" : "") + " -l " + last +
                                " -o '" + (out / "ours-%d.ppm") + "' '" + c.document + "'"));
                ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ppmraw -r" + dpi +
                                (antiAliased ? " -dTextAlphaBits=4 -dGraphicsAlphaBits=4" : "") + " -dLastPage=" + last +
                                " -sOutputFile='" + (out / "theirs-%d.ppm") + "' '" + c.document + "'"));
                EXPECT_EQ(ComparePages(out.Path(), ".ppm", LoadNetpbm), c.lastPage);
            }
        }
    }
    // Drawn in bands by the interpreter's own device, the same.
    TemporaryFolder out;
    ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + " --buffer=1M -r 300 -a -o '" + (out / "ours-%d.ppm") + "' '" +
                    documents.rules + "'"));
    ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ppmraw -r300 -dTextAlphaBits=4 -dGraphicsAlphaBits=4 "
                    "-sOutputFile='" + (out / "theirs-%d.ppm") + "' '" + documents.rules + "'"));
    EXPECT_EQ(ComparePages(out.Path(), ".ppm", LoadNetpbm), 1);
}

TEST_F(RenderParityTest, GrayIsConvertedAsGsGrayDevicesConvertIt) {
    const Documents &documents = *made;
    struct Case {
        const char *name;
        std::string document;
        std::vector<int> resolutions;
    };
    const std::vector<Case> cases = {
        {"colour patches", documents.patches, {72, 150, 300, 1200}},
        {"groff colour text", documents.colourText, {72, 300}},
    };
    for (const Case &c : cases) {
        for (int resolution : c.resolutions) {
            // Whole, and in bands of a small buffer.
            for (const char *buffer : {"", " --buffer=1M"}) {
                std::string dpi = std::to_string(resolution);
                SCOPED_TRACE(std::string(c.name) + " at " + dpi + " dpi" + buffer);
                TemporaryFolder out;
                ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + buffer + " -r " + dpi + " -a -l 1 -F png-gray -o '" +
                                  (out / "ours-%d.png") + "' '" + c.document + "'"));
                ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + buffer + " -r " + dpi + " -a -l 1 -o '" +
                                  (out / "ours-%d.pgm") + "' '" + c.document + "'"));
                for (const char *device : {"pnggray", "pgmraw"})
                    ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=" + std::string(device) + " -r" + dpi +
                                      " -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -dLastPage=1 -sOutputFile='" +
                                      (out / (std::string("theirs-%d.") + (device[1] == 'n' ? "png" : "pgm"))) + "' '" +
                                      c.document + "'"));
                EXPECT_EQ(ComparePages(out.Path(), ".png", LoadGrayPng), 1);
                EXPECT_EQ(ComparePages(out.Path(), ".pgm", LoadNetpbm), 1);
            }
        }
    }
}

TEST_F(RenderParityTest, MonoIsHalftonedAsGsDrawsItOrThresholdedOnRequest) {
    const Documents &documents = *made;
    struct Case {
        const char *name;
        std::string document;
        std::string format;      // ours
        std::string gsDevice;    // theirs
        std::string extension;
        Raster (*load)(const std::string &);
        int resolution;
    };
    // Below 150 dpi the interpreter halftones with its ordered dither, from
    // 150 on with a spot screen.
    const std::vector<Case> cases = {
        {"a text page as PNG", documents.manual, "png-mono", "pngmono", ".png", LoadGrayPng, 100},
        {"a text page from a PDF as PBM", documents.manualPdf, "pbm", "pbmraw", ".pbm", LoadNetpbm, 100},
        {"gray rules as PNG", documents.rules, "png-mono", "pngmono", ".png", LoadGrayPng, 300},
        {"gray rules as PBM", documents.rules, "pbm", "pbmraw", ".pbm", LoadNetpbm, 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::string dpi = std::to_string(c.resolution);
        ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + " -F " + c.format + " -r " + dpi + " -l 1 -o '" +
                        (out / ("ours-%d" + c.extension)) + "' '" + c.document + "'"));
        ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=" + c.gsDevice + " -r" + dpi + " -dLastPage=1 " +
                        "-sOutputFile='" + (out / ("theirs-%d" + c.extension)) + "' '" + c.document + "'"));
        EXPECT_EQ(ComparePages(out.Path(), c.extension, c.load), 1);
    }

    // --mono-threshold: black exactly where gs's gray page is darker than
    // half gray, as PNG and as PBM.
    TemporaryFolder out;
    ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pgmraw -r100 -dLastPage=1 -sOutputFile='" +
                    (out / "gray.pgm") + "' '" + documents.manual + "'"));
    Raster gray = LoadNetpbm(out / "gray.pgm");
    ASSERT_TRUE(gray.loaded);
    Raster expectPng = gray, expectPbm = gray;
    long black = 0;
    for (size_t pixel = 0; pixel < gray.samples.size(); ++pixel) {
        bool dark = gray.samples[pixel] < 128;
        black += dark;
        expectPng.samples[pixel] = dark ? 0 : 255;
        expectPbm.samples[pixel] = dark ? 1 : 0;
    }
    // A page of text: black is the few pixels of the letters.
    EXPECT_GT(black, 0);
    EXPECT_LT(black, static_cast<long>(gray.samples.size() / 10));
    for (const std::string name : {"t.png", "t.pbm"})
        ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + " --mono-threshold -r 100 -l 1" +
                        (name == "t.png" ? " -F png-mono" : "") + " -o '" + (out / name) + "' '" + documents.manual + "'"));
    EXPECT_EQ(PixelsDiffering(LoadGrayPng(out / "t.png"), expectPng), 0);
    EXPECT_EQ(PixelsDiffering(LoadNetpbm(out / "t.pbm"), expectPbm), 0);
}

}  // namespace
