// nerix-render's options named as gs's and pdftoppm's users know them, each
// beside gs (the same pixels) or pdftoppm (the same page sizes) on the same
// input; and its failures, each naming its cause with its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parity_support.h"
#include "registry_values.h"

using namespace Nerix::Test;

namespace {

class RenderOptionTest : public ::testing::Test {
protected:
    void SetUp() override { TestEnvironment(); }
};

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

// Under a cap too small for the interpreter, the server ends as it ends for
// any failure, with exit code 0; the cap is named as the cause.
TEST_F(RenderOptionTest, TheMemoryCapReachedIsNamed) {
#ifdef NERIX_SANITIZED
    GTEST_SKIP() << "a server under an address-space cap cannot start beside the sanitizers' shadow memory";
#endif
    TemporaryFolder out;
    std::string document = out / "page.ps";
    WriteFile(document, "%!PS\nshowpage\n");
    ProcessResult result = RunProgram({NERIX_RENDER, "--memory-limit", "40M", "-o", out / "p-%d.png", document},
                                      out / ".stdout", out / ".stderr");
    std::string errors = ReadFile(out / ".stderr");
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 4) << errors;
    EXPECT_NE(errors.find("it reached the memory cap (--memory-limit 40M)"), std::string::npos) << errors;
}

}  // namespace
