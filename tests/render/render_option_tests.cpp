// nerix-render's options named as gs's and pdftoppm's users know them, each
// beside gs (the same pixels) or pdftoppm (the same page sizes) on the same
// input; and its failures, each naming its cause with its exit code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nerix/render.h"
#include "options.h"
#include "parity_support.h"
#include "registry_values.h"

using namespace Nerix::Test;

namespace {

using RenderOptionTest = SessionTest;

// A page with a crop box inside its media box and a square annotation
// (printable, so that both gs and pdftoppm show it), and the same page
// encrypted with a user's and an owner's password.
struct PdfFixtures {
    TemporaryFolder folder{"options"};
    std::string annotated, encrypted;

    PdfFixtures() {
        std::string source = folder / "annotated.ps";
        WriteFile(source,
                  "%!PS\n<< /PageSize [300 400] >> setpagedevice\n"
                  "[ /CropBox [36 36 236 336] /PAGE pdfmark\n"
                  "[ /Rect [60 60 160 120] /Subtype /Square /C [1 0 0] /IC [1 1 0] /Border [0 0 6] /F 4\n"
                  "  /Contents (note) /ANN pdfmark\n"
                  "0 0 1 setrgbcolor 20 20 100 300 rectfill\n"
                  "/Helvetica findfont 20 scalefont setfont 0 setgray 40 360 moveto (Outside the crop) show\n"
                  "showpage\n");
        annotated = folder / "annotated.pdf";
        encrypted = folder / "encrypted.pdf";
        EXPECT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile='" + annotated + "' '" +
                          source + "'"));
        EXPECT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=owner "
                          "-sUserPassword=secret -dEncryptionR=3 -dKeyLength=128 -sOutputFile='" +
                          encrypted + "' '" + source + "'"));
    }
};

std::string Quoted(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words) line += " '" + word + "'";
    return line;
}

TEST_F(RenderOptionTest, PdfOptionsDrawWhatGsDrawsWithItsSwitches) {
    PdfFixtures pdf;
    struct Case {
        const char *name;
        std::vector<std::string> ours;
        std::string gs;                    // gs's switches for the same page
        std::string pdftoppm;              // pdftoppm's, when it should agree on the size
        std::string document;
    };
    const std::vector<Case> cases = {
        {"as it is", {}, "", "", pdf.annotated},
        {"the crop box", {"--crop-box"}, "-dUseCropBox", "-cropbox", pdf.annotated},
        {"the crop box, pdftoppm's name", {"-cropbox"}, "-dUseCropBox", "-cropbox", pdf.annotated},
        {"no annotations", {"--hide-annotations"}, "-dShowAnnots=false", "-hide-annotations", pdf.annotated},
        {"no annotations, pdftoppm's name", {"-hide-annotations"}, "-dShowAnnots=false", "", pdf.annotated},
        {"the user's password", {"--password", "secret"}, "-sPDFPassword=secret", "-upw secret", pdf.encrypted},
        {"the user's password as -upw", {"-upw", "secret"}, "-sPDFPassword=secret", "", pdf.encrypted},
        {"the owner's password as -opw", {"-opw", "owner"}, "-sPDFPassword=owner", "-opw owner", pdf.encrypted},
        {"the owner's password as --password", {"--password=owner"}, "-sPDFPassword=owner", "", pdf.encrypted},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        std::vector<std::string> ours = c.ours;
        ours.insert(ours.end(), {"-r", "100", "-o", out / "ours-%d.ppm", c.document});
        ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + Quoted(ours)));
        ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ppmraw -r100 " + c.gs + " -sOutputFile='" +
                          (out / "theirs-%d.ppm") + "' '" + c.document + "'"));
        Raster page = LoadNetpbm(out / "ours-1.ppm");
        EXPECT_EQ(PixelsDiffering(page, LoadNetpbm(out / "theirs-1.ppm")), 0);
        if (c.pdftoppm.empty()) continue;
        ASSERT_TRUE(Shell("pdftoppm -r 100 " + c.pdftoppm + " '" + c.document + "' '" + (out / "poppler") + "'"));
        Raster poppler = LoadNetpbm(out / "poppler-1.ppm");
        ASSERT_TRUE(poppler.loaded);
        EXPECT_EQ(page.width, poppler.width);
        EXPECT_EQ(page.height, poppler.height);
    }
}

TEST_F(RenderOptionTest, FailuresNameTheirCause) {
    PdfFixtures pdf;
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        const char *setting;  // an argument setting stored for the run, or null
        const char *value;
        int exitCode;
        std::vector<std::string> inStderr;
    };
    const std::vector<Case> cases = {
        {"an encrypted PDF without its password", {pdf.encrypted}, nullptr, nullptr, 1,
         {"the PDF is encrypted", "--password", "the interpreter: This file requires a password"}},
        {"a wrong password", {"--password", "guess", pdf.encrypted}, nullptr, nullptr, 1,
         {"the password given does not open the encrypted PDF", "the interpreter: "}},
        {"a setting that replaces the server's display choice", {pdf.annotated}, "arg.1", "-dSAFER", 4,
         {"the setting arg.1 (\"-dSAFER\") replaces the server's own interpreter argument -dNODISPLAY"}},
        {"a setting that replaces a harmless one", {pdf.annotated}, "arg.2", "-dNOPAUSE", 0,
         {"the setting arg.2 (\"-dNOPAUSE\") replaces the server's own interpreter argument -dQUIET"}},
        {"an empty setting", {pdf.annotated}, "arg.2", "", 0,
         {"the setting arg.2 is empty: the server leaves out its own interpreter argument -dQUIET"}},
        {"a region of pages the interpreter's device draws", {"-x", "5", "-F", "png-alpha", pdf.annotated}, nullptr,
         nullptr, 2, {"a region (-x, -y, -W, -H) is cut from pages drawn whole"}},
        {"a region beyond the page", {"-x", "5000", "-y", "10", pdf.annotated}, nullptr, nullptr, 2,
         {"the region from pixel 5000,10 (-x, -y) lies wholly outside a page of 300 x 400 pixels"}},
        {"a region beyond a gray page", {"-F", "png-gray", "-y", "400", pdf.annotated}, nullptr, nullptr, 2,
         {"the region from pixel 0,400 (-x, -y) lies wholly outside a page of 300 x 400 pixels"}},
        {"a paper of no size", {"-p", "0x100", pdf.annotated}, nullptr, nullptr, 2,
         {"paper '0x100' is not WIDTHxHEIGHT in whole points"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out;
        if (c.setting != nullptr) {
            ASSERT_TRUE(MakeKey(ProductPath));
            ASSERT_TRUE(Put(ProductPath, c.setting, REG_SZ, std::string(c.value) + '\0'));
        }
        std::vector<std::string> command = {NERIX_RENDER, "-o", out / "p-%d.png"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        ProcessResult result = RunProgram(command, out / ".stdout", out / ".stderr");
        std::string errors = ReadFile(out / ".stderr");
        if (c.setting != nullptr) {
            ASSERT_TRUE(RemoveValue(ProductPath, c.setting));
        }
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, c.exitCode) << errors;
        for (const std::string &text : c.inStderr) EXPECT_NE(errors.find(text), std::string::npos) << errors;
    }
}

// An interpreter that ends as it opens an encrypted PDF (as its AES-256
// decryption does on some wrong passwords) is reported as the password's
// failure, exit status 1; one that ends so on a PDF without encryption is a
// server that ended early. The fault is made by a library preloaded into the
// server by a wrapper.
TEST_F(RenderOptionTest, AnInterpreterEndingAsItOpensAnEncryptedPdfIsThePasswordsFailure) {
#ifdef NERIX_SANITIZED
    GTEST_SKIP() << "a library preloaded into a sanitized server must follow the sanitizers' runtime";
#endif
    PdfFixtures pdf;
    TemporaryFolder out;
    std::string server = out / "server.sh";
    WriteFile(server, std::string("#!/bin/sh\nNERIX_FAULT_ON_OPEN=/document.pdf LD_PRELOAD='") + NERIX_FAULT_ON_OPEN +
                          "' exec '" + NERIX_SERVER + "' \"$@\"\n");
    ASSERT_EQ(chmod(server.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char *inStderr;
    };
    for (const Case &c : std::vector<Case>{
             {{"--password", "guess", pdf.encrypted}, 1,
              "the password given does not open the encrypted PDF: the interpreter ended while it tried it"},
             {{pdf.encrypted}, 1, "the PDF is encrypted: it opens only with its password"},
             {{pdf.annotated}, 4, "the server died"},
         }) {
        SCOPED_TRACE(Quoted(c.arguments));
        std::vector<std::string> command = {NERIX_RENDER, "--server", server, "-o", out / "p-%d.png"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        ProcessResult result = RunProgram(command, out / ".stdout", out / ".stderr");
        std::string errors = ReadFile(out / ".stderr");
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, c.exitCode) << errors;
        EXPECT_NE(errors.find(c.inStderr), std::string::npos) << errors;
    }
}

// Raster crops of gs's own page: the region a pdftoppm user cuts.
Raster Cut(const Raster &page, unsigned x, unsigned y, unsigned width, unsigned height) {
    Raster cut;
    cut.loaded = page.loaded;
    cut.channels = page.channels;
    cut.width = std::min(width, page.width - x);
    cut.height = std::min(height, page.height - y);
    for (unsigned row = y; row < y + cut.height; ++row) {
        auto from = page.samples.begin() + (static_cast<size_t>(row) * page.width + x) * page.channels;
        cut.samples.insert(cut.samples.end(), from, from + static_cast<size_t>(cut.width) * page.channels);
    }
    return cut;
}

// RGBA PNG, as the interpreter's pngalpha device writes it.
Raster LoadRgbaPng(const std::string &path) {
    Raster raster;
    raster.loaded = ReadPng(path, PngSamples::Rgba, raster.width, raster.height, raster.samples);
    if (raster.loaded) raster.channels = 4;
    return raster;
}

TEST_F(RenderOptionTest, ToolOptionsMatchGsAndPdftoppm) {
    PdfFixtures pdf;
    TemporaryFolder out;
    std::string gs = "gs -q -dBATCH -dNOPAUSE -dSAFER ";
    std::string render = NERIX_RENDER;

    // A paper in points, as gs's DEVICEWIDTHPOINTS and DEVICEHEIGHTPOINTS.
    std::string plain = out / "plain.ps";
    WriteFile(plain, "%!PS\n(from the document\\n) print 0 0 1 setrgbcolor 10 10 50 50 rectfill showpage\n");
    ASSERT_TRUE(Shell(render + " -p 200x100 -r 100 -o '" + (out / "paper.ppm") + "' '" + plain + "'"));
    ASSERT_TRUE(Shell(gs + "-sDEVICE=ppmraw -r100 -dDEVICEWIDTHPOINTS=200 -dDEVICEHEIGHTPOINTS=100 -sOutputFile='" +
                      (out / "paper-gs.ppm") + "' '" + plain + "'"));
    EXPECT_EQ(PixelsDiffering(LoadNetpbm(out / "paper.ppm"), LoadNetpbm(out / "paper-gs.ppm")), 0);
    EXPECT_EQ(LoadNetpbm(out / "paper.ppm").width, 278u);
    // -r XxY, as gs's -rXxY, drawn whole and in bands.
    for (const char *buffer : {"256M", "1K"}) {
        SCOPED_TRACE(std::string("-r 100x200 --buffer=") + buffer);
        ASSERT_TRUE(Shell(render + " -r 100x200 -a --buffer=" + buffer + " -o '" + (out / "xy.ppm") + "' '" +
                          pdf.annotated + "'"));
        ASSERT_TRUE(Shell(gs + "-sDEVICE=ppmraw -r100x200 -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sOutputFile='" +
                          (out / "xy-gs.ppm") + "' '" + pdf.annotated + "'"));
        EXPECT_EQ(PixelsDiffering(LoadNetpbm(out / "xy.ppm"), LoadNetpbm(out / "xy-gs.ppm")), 0);
        EXPECT_EQ(LoadNetpbm(out / "xy.ppm").height, 1111u);
    }
    // A name before dimensions: libpaper's 10x14 is in inches.
    ASSERT_TRUE(Shell(render + " -p 10x14 -o '" + (out / "named.ppm") + "' '" + plain + "'"));
    EXPECT_EQ(LoadNetpbm(out / "named.ppm").width, 720u);

    // RGBA on a transparent background, as gs's pngalpha device.
    ASSERT_TRUE(Shell(render + " -F png-alpha -r 100 -a -o '" + (out / "alpha.png") + "' '" + pdf.annotated + "'"));
    ASSERT_TRUE(Shell(gs + "-sDEVICE=pngalpha -r100 -dTextAlphaBits=4 -dGraphicsAlphaBits=4 -sOutputFile='" +
                      (out / "alpha-gs.png") + "' '" + pdf.annotated + "'"));
    Raster alpha = LoadRgbaPng(out / "alpha.png");
    EXPECT_EQ(PixelsDiffering(alpha, LoadRgbaPng(out / "alpha-gs.png")), 0);
    ASSERT_TRUE(alpha.loaded);
    EXPECT_EQ(alpha.samples[3], 0) << "the corner is transparent";

    // A region: gs's page cut there, and pdftoppm's size.
    ASSERT_TRUE(Shell(gs + "-sDEVICE=ppmraw -r100 -sOutputFile='" + (out / "whole-gs.ppm") + "' '" + pdf.annotated + "'"));
    Raster whole = LoadNetpbm(out / "whole-gs.ppm");
    struct Region {
        unsigned x, y, width, height;  // width, height 0: to the edge
    };
    for (const Region &r : {Region{10, 20, 100, 50}, Region{300, 500, 0, 0}, Region{0, 0, 5000, 30}}) {
        std::string args = " -x " + std::to_string(r.x) + " -y " + std::to_string(r.y) + " -W " +
                           std::to_string(r.width) + " -H " + std::to_string(r.height);
        SCOPED_TRACE(args);
        ASSERT_TRUE(Shell(render + args + " -r 100 -o '" + (out / "region.ppm") + "' '" + pdf.annotated + "'"));
        ASSERT_TRUE(Shell("pdftoppm -r 100" + args + " '" + pdf.annotated + "' '" + (out / "region-poppler") + "'"));
        Raster region = LoadNetpbm(out / "region.ppm"), poppler = LoadNetpbm(out / "region-poppler-1.ppm");
        EXPECT_EQ(PixelsDiffering(region, Cut(whole, r.x, r.y, r.width ? r.width : whole.width,
                                             r.height ? r.height : whole.height)),
                  0);
        EXPECT_EQ(region.width, poppler.width);
        EXPECT_EQ(region.height, poppler.height);
    }

    // Gray, from the interpreter's gray devices, cut the same.
    struct Gray {
        const char *format, *device, *extension;
        Raster (*load)(const std::string &);
    };
    for (const Gray &g : {Gray{"png-gray", "pnggray", ".png", LoadGrayPng}, Gray{"pgm", "pgmraw", ".pgm", LoadNetpbm}}) {
        SCOPED_TRACE(g.format);
        std::string theirs = out / (std::string("gray-gs") + g.extension), ours = out / (std::string("gray") + g.extension);
        ASSERT_TRUE(Shell(gs + "-sDEVICE=" + g.device + " -r100 -sOutputFile='" + theirs + "' '" + pdf.annotated + "'"));
        ASSERT_TRUE(Shell(render + " -F " + g.format + " -x 10 -y 20 -W 100 -H 50 -r 100 -o '" + ours + "' '" +
                          pdf.annotated + "'"));
        EXPECT_EQ(PixelsDiffering(g.load(ours), Cut(g.load(theirs), 10, 20, 100, 50)), 0);
    }

    // Standard output: the pages one after the other, as gs writes them
    // to -sOutputFile=-, and the interpreter's text out of their way.
    ASSERT_TRUE(Shell(render + " -F ppm -r 50 -o - '" + plain + "' > '" + (out / "stdout.ppm") + "' 2> '" +
                      (out / "stderr") + "'"));
    ASSERT_TRUE(Shell(gs + "-sDEVICE=ppmraw -r50 -sOutputFile=- '" + plain + "' > '" + (out / "stdout-gs.ppm") + "'"));
    EXPECT_EQ(PixelsDiffering(LoadNetpbm(out / "stdout.ppm"), LoadNetpbm(out / "stdout-gs.ppm")), 0);
    EXPECT_NE(ReadFile(out / "stderr").find("from the document"), std::string::npos);
    // Several pages: each in turn, as the files of -o NAME-%d hold them.
    std::string two = out / "two.ps";
    WriteFile(two, "%!PS\n0.5 setgray 0 0 40 40 rectfill showpage 0 0 1 setrgbcolor 5 5 30 30 rectfill showpage\n");
    ASSERT_TRUE(Shell(render + " -F ppm -r 20 -o - '" + two + "' > '" + (out / "both.ppm") + "'"));
    ASSERT_TRUE(Shell(render + " -F ppm -r 20 -o '" + (out / "each-%d.ppm") + "' '" + two + "'"));
    EXPECT_EQ(ReadFile(out / "both.ppm"), ReadFile(out / "each-1.ppm") + ReadFile(out / "each-2.ppm"));
    EXPECT_NE(ReadFile(out / "each-1.ppm"), ReadFile(out / "each-2.ppm"));
    // One file of every page: a TIFF, and a PDF from the interpreter's writer.
    for (const auto &[format, magic] : {std::pair{"tiff --single-file", "II*"}, std::pair{"pdf", "%PDF-"}}) {
        SCOPED_TRACE(format);
        ASSERT_TRUE(Shell(render + " -F " + format + " -r 20 -o - '" + two + "' > '" + (out / "one-file") + "'"));
        EXPECT_EQ(ReadFile(out / "one-file").substr(0, std::strlen(magic)), magic);
    }

    // -q: no progress and none of the interpreter's text.
    ProcessResult quiet = RunProgram({render, "-q", "-o", out / "q.png", plain}, out / "q.out", out / "q.err");
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(ReadFile(out / "q.out"), "");
    ProcessResult talking = RunProgram({render, "-o", out / "t.png", plain}, out / "t.out", out / "t.err");
    EXPECT_EQ(talking.exitCode, 0);
    EXPECT_EQ(ReadFile(out / "t.out"), "from the document\n");

    // --version names the interpreter the server runs, with gs's version.
    ProcessResult version = RunProgram({render, "--version"}, out / "v.out", out / "v.err");
    EXPECT_EQ(version.exitCode, 0);
    ASSERT_TRUE(Shell("gs --version > '" + (out / "gs-version") + "'"));
    std::string gsVersion = ReadFile(out / "gs-version");
    gsVersion = gsVersion.substr(0, gsVersion.find('\n'));
    EXPECT_NE(ReadFile(out / "v.out").find("interpreter: GPL Ghostscript " + gsVersion), std::string::npos)
        << ReadFile(out / "v.out");
}

// A cap below what the server needs to start (where the loader or the
// interpreter fail in their own ways: a fault, a loader's message) is refused
// as such, on the command line and by the engine alike.
TEST_F(RenderOptionTest, AMemoryCapTooSmallToStartIsNamed) {
#ifdef NERIX_SANITIZED
    GTEST_SKIP() << "a server under an address-space cap cannot start beside the sanitizers' shadow memory";
#endif
    TemporaryFolder out;
    std::string document = out / "page.ps";
    WriteFile(document, "%!PS\nshowpage\n");
    for (const char *cap : {"1", "1M", "40M", "63M"}) {
        SCOPED_TRACE(cap);
        ProcessResult result = RunProgram({NERIX_RENDER, "--memory-limit", cap, "-o", out / "p-%d.png", document},
                                          out / ".stdout", out / ".stderr");
        std::string errors = ReadFile(out / ".stderr");
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 2) << errors;
        EXPECT_NE(errors.find(std::string("--memory-limit: '") + cap + "' is below the 64M the server needs to start"),
                  std::string::npos)
            << errors;
    }
    for (uint64_t cap : {uint64_t{1}, uint64_t{1} << 20, uint64_t{40} << 20}) {
        SCOPED_TRACE(cap);
        nerix::Renderer renderer;
        nerix::RenderOptions options;
        std::string error;
        ASSERT_TRUE(options.Set("server", NERIX_SERVER, &error)) << error;
        // Below what Set takes: the engine's own check is what is tried.
        nerix::detail::FieldsOf(options).memoryLimitBytes = cap;
        nerix::RenderResult result = renderer.Render(document, options, out / "e-%d.png", nullptr);
        EXPECT_EQ(result.Status(), nerix::RenderStatus::ServerFault) << result.Message();
        EXPECT_NE(result.Message().find(") is below the 64M the server needs to start"), std::string::npos)
            << result.Message();
    }
    // At the least cap allowed the server starts and draws.
    ProcessResult least = RunProgram({NERIX_RENDER, "--memory-limit", "64M", "-o", out / "p-%d.png", document},
                                     out / ".stdout", out / ".stderr");
    EXPECT_EQ(least.exitCode, 0) << ReadFile(out / ".stderr");
}

// A page bigger than the room left where the server makes its rasters (a
// small runtime folder) names that room as the limit, not the 4 GiB a
// raster's size can say: known before the run, or met in it, for a format
// whose pages are encoded whole. PNG's are drawn in bands within that room.
TEST_F(RenderOptionTest, APageBeyondTheRuntimeFoldersRoomNamesIt) {
    TemporaryFolder out;
    std::string runtime = out / "runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    std::string page = out / "page.ps", huge = out / "huge.ps";
    WriteFile(page, "%!PS\nshowpage\n");
    WriteFile(huge, "%!PS\n<< /PageSize [30000 30000] >> setpagedevice showpage\n");
    struct Case {
        const char *name;
        std::string arguments;
        int exitCode;
        std::string inStderr;
    };
    const std::vector<Case> cases = {
        {"a paper known before", "-F jpeg --paper a4 -r 300 --buffer 1G '" + page + "'", 2,
         "needs a raster of 24 MiB; the folder of shared rasters, " + runtime + "/nerix, has 16 MiB free"},
        {"a page of the document's own", "-F jpeg '" + huge + "'", 1,
         "1 page was too big to draw: the folder of shared rasters, " + runtime + "/nerix, has 16 MiB free"},
        {"a paper known before, in bands", "--paper a4 -r 300 --buffer 1G '" + page + "'", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A small file system of its own in a mount namespace of the tool's
        // own (a user namespace's, when not run as root).
        std::string script = "mount --make-rprivate / && mount -t tmpfs -o size=16m,mode=0700 tmpfs '" + runtime +
                             "' || exit 77; XDG_RUNTIME_DIR='" + runtime + "' exec '" + NERIX_RENDER + "' -o '" +
                             (out / "p-%d.png") + "' " + c.arguments;
        std::vector<std::string> command = {"unshare", "-m"};
        if (geteuid() != 0) command.insert(command.begin() + 1, "-r");
        command.insert(command.end(), {"/bin/sh", "-c", script});
        ProcessResult result = RunProgram(command, out / ".stdout", out / ".stderr");
        std::string errors = ReadFile(out / ".stderr");
        if (result.exitCode == 77 || errors.rfind("unshare:", 0) == 0)
            GTEST_SKIP() << "no file system of its own can be mounted: " << errors;
        EXPECT_EQ(result.exitCode, c.exitCode) << errors;
        EXPECT_NE(errors.find(c.inStderr), std::string::npos) << errors;
        EXPECT_EQ(errors.find("4 GiB"), std::string::npos) << errors;
    }
}

// Pages of several sizes fitted as pdftoppm fits them: the same size for
// every page (the side given by the page as shown, turned by /Rotate, which
// pdftoppm's -scale-dimension-before-rotation takes; the other side by the
// page's proportions, its -1), and gs's own pixels at the resolutions
// that give that size.
// Seven pages, each with a crop, trim, bleed and art box of its own size.
std::string BoxedPages(const TemporaryFolder &folder) {
    std::string source = folder / "boxes.ps", pdf = folder / "boxes.pdf";
    WriteFile(source,
              "%!PS\n<< /PageSize [300 400] >> setpagedevice\n"
              "/pg { [ /CropBox [20 20 280 380] /TrimBox [40 50 240 330] /BleedBox [30 30 260 360]\n"
              "        /ArtBox [60 70 200 300] /PAGE pdfmark\n"
              "  0 0 1 setrgbcolor 0 0 300 400 rectfill 1 0 0 setrgbcolor 50 60 100 100 rectfill\n"
              "  /Helvetica 30 selectfont 1 setgray 60 200 moveto show showpage } def\n"
              "(one) pg (two) pg (three) pg (four) pg (five) pg (six) pg (seven) pg\n");
    EXPECT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile='" + pdf + "' '" + source + "'"));
    return pdf;
}

// The files a run writes into its folder, by name and content.
std::map<std::string, std::string> RunFiles(const std::vector<std::string> &arguments, const std::string &folder,
                                            int *exitCode, std::string *errors) {
    std::vector<std::string> command = {"/bin/sh", "-c", "cd '" + folder + "' && exec '" + NERIX_RENDER + "'" +
                                                             Quoted(arguments) + " 2> .stderr"};
    ProcessResult result = RunProgram(command, folder + "/.stdout", "/dev/null");
    *exitCode = result.exited ? result.exitCode : -1;
    *errors = ReadFile(folder + "/.stderr");
    std::map<std::string, std::string> files;
    for (const std::string &name : FolderEntries(folder))
        if (name != ".stderr" && name != ".stdout") files[name] = ReadFile(folder + "/" + name);
    return files;
}

TEST_F(RenderOptionTest, GsAndPdftoppmSpellingsAreTakenAsTheirs) {
    TemporaryFolder folder;
    std::string pdf = BoxedPages(folder);
    struct Case {
        std::vector<std::string> theirs;  // as gs or pdftoppm spells it
        std::vector<std::string> ours;    // the same run in our spelling
    };
    const std::vector<Case> cases = {
        {{"-png"}, {"-F", "png"}},
        {{"-jpeg"}, {"-F", "jpeg"}},
        {{"-tiff"}, {"-F", "tiff"}},
        {{"-gray"}, {"-F", "png-gray"}},
        {{"-mono"}, {"-F", "png-mono"}},
        {{"-png", "-gray"}, {"-F", "png-gray"}},
        {{"-gray", "-o", "p-%d.ppm"}, {"-F", "pgm", "-o", "p-%d.ppm"}},
        {{"-mono", "-o", "p-%d.pnm"}, {"-F", "pbm", "-o", "p-%d.pnm"}},
        {{"-singlefile"}, {"-l", "1", "-o", "page.png"}},
        {{"-tiff", "-singlefile", "-f", "3"}, {"-F", "tiff", "-f", "3", "-l", "3", "-o", "page.tif"}},
        {{"-rx", "40", "-ry", "30"}, {"-r", "40x30"}},
        {{"-ry", "30"}, {"-r", "20x30"}},
        {{"-overprint"}, {"--overprint"}},
        {{"-odd"}, {"--pages=odd"}},
        {{"-even"}, {"--pages=even"}},
        {{"-l", "0"}, {}},
        {{"-cropbox"}, {"--box=crop"}},
        {{"-dUseCropBox"}, {"--crop-box"}},
        {{"-dUseTrimBox"}, {"--box=trim"}},
        {{"-dUseBleedBox"}, {"--box=bleed"}},
        {{"-dUseArtBox"}, {"--box=art"}},
        {{"-sPageList=1,3,5-7"}, {"--pages=1,3,5-7"}},
        {{"-dFirstPage=2", "-dLastPage=3"}, {"-f", "2", "-l", "3"}},
        {{"-sDEVICE=pnggray"}, {"-F", "png-gray"}},
        {{"-sDEVICE=ppmraw", "-sOutputFile=g-%d.ppm"}, {"-F", "ppm", "-o", "g-%d.ppm"}},
        {{"-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET"}, {}},
        {{"-dTextAlphaBits=4", "-dGraphicsAlphaBits=4"}, {"-a"}},
        {{"-dDEVICEWIDTHPOINTS=200", "-dDEVICEHEIGHTPOINTS=100"}, {"-p", "200x100"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Quoted(c.theirs));
        TemporaryFolder theirs, ours;
        std::vector<std::string> theirArguments = {"-r", "20"}, ourArguments = {"-r", "20"};
        theirArguments.insert(theirArguments.end(), c.theirs.begin(), c.theirs.end());
        ourArguments.insert(ourArguments.end(), c.ours.begin(), c.ours.end());
        theirArguments.push_back(pdf);
        ourArguments.push_back(pdf);
        int theirExit = -1, ourExit = -1;
        std::string theirErrors, ourErrors;
        auto theirFiles = RunFiles(theirArguments, theirs.Path(), &theirExit, &theirErrors);
        auto ourFiles = RunFiles(ourArguments, ours.Path(), &ourExit, &ourErrors);
        EXPECT_EQ(theirExit, 0) << theirErrors;
        EXPECT_EQ(ourExit, 0) << ourErrors;
        EXPECT_FALSE(theirFiles.empty());
        std::string names;
        for (const auto &[name, content] : theirFiles) names += " " + name;
        EXPECT_TRUE(theirFiles == ourFiles) << "theirs:" << names;
    }
    // What has no meaning here is refused, naming what does.
    struct Refused {
        std::vector<std::string> arguments;
        const char *inStderr;
    };
    for (const Refused &r : std::vector<Refused>{
             {{"-dNumRenderingThreads=4"}, "here -j (threads that encode pages) and --servers"},
             {{"-dNOSAFER"}, "SAFER) stays on"},
             {{"-dFooBar"}, "gs's switch -dFooBar has no equivalent here (gs's switches taken: -dUseCropBox"},
             {{"-sDEVICE=bmp16m"}, "the devices taken are png16m"},
             {{"-gray", "-jpeg"}, "no gray jpeg is written here"},
             {{"-ry", "fast"}, "-ry: 'fast' is not a number from 0.01 to 10000"},
             {{"-sPageList=3-1"}, "is not a page list"},
         }) {
        SCOPED_TRACE(Quoted(r.arguments));
        TemporaryFolder out;
        std::vector<std::string> arguments = r.arguments;
        arguments.push_back(pdf);
        int exitCode = -1;
        std::string errors;
        EXPECT_TRUE(RunFiles(arguments, out.Path(), &exitCode, &errors).empty());
        EXPECT_EQ(exitCode, 2);
        EXPECT_NE(errors.find(r.inStderr), std::string::npos) << errors;
    }
}

// What the spellings ask for, beside gs's own pages: fractional resolutions
// (a side of a fractional number of pixels rounded as gs rounds it, where
// pdftoppm takes one more), page lists and the boxes.
TEST_F(RenderOptionTest, FractionalResolutionsPageListsAndBoxesDrawWhatGsDraws) {
    TemporaryFolder folder;
    std::string pdf = BoxedPages(folder);
    struct Case {
        std::vector<std::string> ours;
        std::string gs;
        std::vector<int> pages;  // ours, by the document's numbers; gs numbers its files from 1
    };
    const std::vector<Case> cases = {
        {{"-r", "72.5", "-l", "1"}, "-r72.5 -dLastPage=1", {1}},
        {{"-r", "50.5x100.25", "-l", "1"}, "-r50.5x100.25 -dLastPage=1", {1}},
        {{"--pages", "2,5-6"}, "-sPageList=2,5-6", {2, 5, 6}},
        {{"--pages", "even"}, "-sPageList=even", {2, 4, 6}},
        {{"--pages", "6-"}, "-sPageList=6-", {6, 7}},
        {{"--box", "trim", "-l", "1"}, "-dUseTrimBox -dLastPage=1", {1}},
        {{"--box", "bleed", "-l", "1"}, "-dUseBleedBox -dLastPage=1", {1}},
        {{"--box", "art", "-l", "1"}, "-dUseArtBox -dLastPage=1", {1}},
        {{"--box", "art", "--buffer=1K", "-l", "1"}, "-dUseArtBox -dLastPage=1", {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Quoted(c.ours));
        TemporaryFolder out;
        std::vector<std::string> ours = c.ours;
        ours.insert(ours.end(), {"-o", out / "ours-%d.ppm", pdf});
        ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + Quoted(ours)));
        ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ppmraw " + c.gs + " -sOutputFile='" +
                          (out / "theirs-%d.ppm") + "' '" + pdf + "'"));
        std::set<std::string> expected;
        for (size_t index = 0; index < c.pages.size(); ++index) {
            expected.insert("ours-" + std::to_string(c.pages[index]) + ".ppm");
            expected.insert("theirs-" + std::to_string(index + 1) + ".ppm");
            EXPECT_EQ(PixelsDiffering(LoadNetpbm(out / ("ours-" + std::to_string(c.pages[index]) + ".ppm")),
                                      LoadNetpbm(out / ("theirs-" + std::to_string(index + 1) + ".ppm"))),
                      0);
        }
        EXPECT_EQ(FolderEntries(out.Path()), expected);
    }
}

TEST_F(RenderOptionTest, ScaleToFitsEachPageAsPdftoppm) {
    TemporaryFolder out;
    struct Page {
        double width, height;  // as shown
        const char *setup;
    };
    const std::vector<Page> pages = {
        {612, 792, "<< /PageSize [612 792] >> setpagedevice"},
        {842, 595, "<< /PageSize [842 595] >> setpagedevice"},
        {333, 517, "<< /PageSize [333 517] >> setpagedevice [ /CropBox [20 30 251 401] /PAGE pdfmark"},
        {200, 300, "<< /PageSize [300 200] >> setpagedevice [ /Rotate 90 /PAGE pdfmark"},
        {101, 703, "<< /PageSize [101 703] >> setpagedevice"},
    };
    std::string source = "%!PS\n";
    for (const Page &page : pages)
        source += std::string(page.setup) + " 0 0 1 setrgbcolor 10 10 60 80 rectfill 0 setgray 0 0 moveto " +
                  std::to_string(page.width) + " 100 lineto stroke showpage\n";
    WriteFile(out / "mixed.ps", source);
    std::string mixed = out / "mixed.pdf";
    ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile='" + mixed + "' '" +
                      (out / "mixed.ps") + "'"));
    struct Case {
        std::vector<std::string> ours;
        std::string pdftoppm;
    };
    const std::vector<Case> cases = {
        {{"--scale-to", "800"}, "-scale-to 800"},
        {{"-scale-to", "123"}, "-scale-to 123"},
        {{"--crop-box", "--scale-to=800"}, "-cropbox -scale-to 800"},
        {{"--scale-to-x", "500"}, "-scale-dimension-before-rotation -scale-to-x 500 -scale-to-y -1"},
        {{"-scale-to-y", "333", "--buffer", "1K"}, "-scale-dimension-before-rotation -scale-to-x -1 -scale-to-y 333"},
        {{"--scale-to-x=500", "--scale-to-y=300"}, "-scale-dimension-before-rotation -scale-to-x 500 -scale-to-y 300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Quoted(c.ours));
        TemporaryFolder run;
        std::vector<std::string> ours = {NERIX_RENDER, "-q"};
        ours.insert(ours.end(), c.ours.begin(), c.ours.end());
        ours.insert(ours.end(), {"-o", run / "ours-%d.ppm", mixed});
        ASSERT_TRUE(Shell(Quoted(ours)));
        ASSERT_TRUE(Shell("pdftoppm " + c.pdftoppm + " '" + mixed + "' '" + (run / "poppler") + "'"));
        for (size_t index = 1; index <= pages.size(); ++index) {
            SCOPED_TRACE("page " + std::to_string(index));
            Raster page = LoadNetpbm(run / ("ours-" + std::to_string(index) + ".ppm"));
            Raster poppler = LoadNetpbm(run / ("poppler-" + std::to_string(index) + ".ppm"));
            ASSERT_TRUE(page.loaded && poppler.loaded);
            EXPECT_EQ(page.width, poppler.width);
            EXPECT_EQ(page.height, poppler.height);
        }
    }

    // The turned page fitted in 800 x 800 is 534 x 800: gs's pixels at the
    // resolutions across and down that make it so.
    ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + " -q --scale-to 800 -f 4 -l 4 -o '" + (out / "turned.ppm") + "' '" +
                      mixed + "'"));
    ASSERT_TRUE(Shell("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=ppmraw -r" + std::to_string(534 * 72.0 / 200) + "x" +
                      std::to_string(800 * 72.0 / 300) + " -dFirstPage=4 -dLastPage=4 -sOutputFile='" +
                      (out / "turned-gs.ppm") + "' '" + mixed + "'"));
    Raster turned = LoadNetpbm(out / "turned.ppm");
    EXPECT_EQ(turned.width, 534u);
    EXPECT_EQ(PixelsDiffering(turned, LoadNetpbm(out / "turned-gs.ppm")), 0);

    // PostScript cannot be sized page by page: the paper is fitted, here
    // Letter as pdftoppm fits the Letter page.
    WriteFile(out / "letter.ps", "%!PS\n0 0 1 setrgbcolor 10 10 60 80 rectfill showpage\n");
    ASSERT_TRUE(Shell(std::string(NERIX_RENDER) + " -q -p letter --scale-to 800 -o '" + (out / "letter.ppm") + "' '" +
                      (out / "letter.ps") + "'"));
    Raster letter = LoadNetpbm(out / "letter.ppm");
    EXPECT_EQ(letter.width, 619u);
    EXPECT_EQ(letter.height, 800u);
}

}  // namespace
