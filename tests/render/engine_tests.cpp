// The render engine through its C++ and C interfaces, against real servers
// and nerix-render's own files: what a program that embeds the engine sees.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nerix/client.h"
#include "nerix/render.h"
#include "nerix/render_c.h"
#include "pdf_document.h"
#include "png_file.h"
#include "render_c_cases.h"
#include "session_support.h"
#include "three_pages.h"

using namespace Nerix::Test;

namespace {

// Every session folder of this test process lives here, so that the test can
// see that none is left.
class EngineTest : public ::testing::Test {
protected:
    // The two folders are members, so they exist before this runs and outlive TearDown: the path
    // put into TMPDIR is valid for the whole test body. Programs the test starts inherit the
    // variable, which puts their temporary files under the same folder as the engine's.
    void SetUp() override {
        TestEnvironment();
        setenv("TMPDIR", temporary.Path().c_str(), 1);
    }
    // Runs after a failed ASSERT too, so the next test of the process does not find TMPDIR naming
    // the folder of a fixture that is gone.
    void TearDown() override { unsetenv("TMPDIR"); }

    // Looks at the folder as it stands at the moment of the call. Callers therefore ask after the
    // run has ended, and where a renderer could still hold a session, after a block, a reset or a
    // free call has ended it.
    bool NoSessionFolderLeft() const { return HoldsNoSessionFolder(temporary.Path()); }

    TemporaryFolder temporary{"engine-tmp"};
    TemporaryFolder folder{"engine"};
};

// Puts the program, -q and the server before what the caller passes, so callers give options and
// documents alone. The streams go to .out and .err in the folder, which is why the callers print
// .err when the exit code is not 0.
ProcessResult RunTool(const TemporaryFolder &folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {NERIX_RENDER, "-q", "--server", ServerPath()});
    return RunProgram(arguments, folder / ".out", folder / ".err");
}

// The folder's files but the tool's own .out and .err.
std::set<std::string> FilesIn(const std::string &path) {
    std::set<std::string> names = FolderEntries(path);
    // Drops every name that begins with a dot, so a page written under such a name would go unseen
    // here. An empty name does no harm: name[0] of an empty std::string is the null character.
    std::erase_if(names, [](const std::string &name) { return name[0] == '.'; });
    return names;
}

// Signal 0 sends nothing and just asks whether the process exists; ESRCH is the one answer that
// counts as gone. A zombie still exists for kill, so true also means that the process was reaped.
// Ids of 0 and below are turned away first, because kill takes them for process groups: an unknown
// server id is thus not "gone".
bool ProcessGone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Copies the pages' bytes, because the tests compare them after the render has returned. Pages are
// kept by their number, not by arrival: asking for a page that never came yields an empty string,
// which then differs from the file it is compared with.
class CollectingSink : public nerix::PageSink {
public:
    bool Page(const nerix::RenderedPage &page) override {
        pages[page.number] = std::string(reinterpret_cast<const char *>(page.data), page.size);
        formats.push_back(page.format);
        return true;
    }
    // Appends by length: the text may come in several pieces, and nothing here relies on a
    // terminating null.
    void Text(const char *text, size_t length) override { text_.append(text, length); }

    std::map<int, std::string> pages;
    std::vector<std::string> formats;
    std::string text_;
};

// The server comes first, then the settings in the order given. A flag is passed with an empty
// value, {"anti-alias", ""} say. The checks are EXPECT and not ASSERT because ASSERT returns
// without a value, which a function that returns the options cannot do.
nerix::RenderOptions WithServer(std::vector<std::pair<std::string, std::string>> settings) {
    nerix::RenderOptions options;
    std::string error;
    EXPECT_TRUE(options.Set("server", ServerPath().c_str(), &error)) << error;
    for (const auto &[name, value] : settings) EXPECT_TRUE(options.Set(name, value.c_str(), &error)) << error;
    return options;
}

// ---- pages ------------------------------------------------------------------

TEST_F(EngineTest, PagesAreByteForByteTheToolsFiles) {
    std::string postScript = folder / "three.ps", pdf = folder / "three.pdf";
    WriteFile(postScript, ThreePages);
    // The PDF is made from the same PostScript, so the PDF cases below have the same three pages
    // to draw from. No format is passed; the name's extension asks for a PDF.
    ASSERT_EQ(RunTool(folder, {"-o", pdf, postScript}).exitCode, 0) << ReadFile(folder / ".err");
    struct Case {
        const char *name;
        std::string document;
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<int> pages;
    };
    // The numbers in the last field are those of the document, not a count from 1: first 2 and
    // last 3 give pages 2 and 3. First 3 without a last runs to the document's end, which here is
    // page 3 alone.
    const std::vector<Case> cases = {
        {"PostScript as PNG", postScript, {{"resolution", "60"}}, {1, 2, 3}},
        {"PostScript as JPEG, anti-aliased", postScript, {{"format", "jpeg"}, {"anti-alias", ""}}, {1, 2, 3}},
        {"a PDF page range as gray PNG", pdf, {{"first", "2"}, {"last", "3"}, {"format", "png-gray"}}, {2, 3}},
        {"a PDF page as TIFF", pdf, {{"first", "3"}, {"format", "tiff"}, {"resolution", "40"}}, {3}},
        // Drawn in bands by the interpreter's own device.
        {"a PDF page range in bands", pdf, {{"first", "1"}, {"last", "2"}, {"buffer", "100K"}}, {1, 2}},
    };
    // One list of options drives three routes: the tool's files, the C++ sink and the C interface.
    // The tool's files are the reference for the other two, so an option that one route dropped
    // would show as differing bytes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder out("engine-out");
        // The name has no extension and so cannot ask for a format: the case's format option
        // decides, or the default. The folder is new for each case, which the file count at the
        // end needs.
        std::vector<std::string> arguments = {"-o", out / "p-%d"};
        for (const auto &[name, value] : c.options) {
            // A flag's empty value becomes a bare "--anti-alias", since "--anti-alias=" would hand
            // a value to an option that takes none; {"resolution", "60"} becomes
            // "--resolution=60".
            arguments.push_back("--" + name + (value.empty() ? "" : "=" + value));
        }
        arguments.push_back(c.document);
        ASSERT_EQ(RunTool(folder, arguments).exitCode, 0) << ReadFile(folder / ".err");

        nerix::Renderer renderer;
        CollectingSink sink;
        nerix::RenderResult result = renderer.RenderToSink(c.document, WithServer(c.options), &sink);
        ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
        EXPECT_EQ(result.Pages(), static_cast<int>(c.pages.size()));

        // The C interface gets bare pointers into c.options, so these strings have to stay
        // unchanged until c_render has returned.
        std::vector<const char *> names, values;
        for (const auto &[name, value] : c.options) {
            names.push_back(name.c_str());
            values.push_back(value.c_str());
        }
        // A named string, so that the pointer put into values below still holds during c_render,
        // even if ServerPath returns its string by value.
        const std::string server = ServerPath();
        names.push_back("server");
        values.push_back(server.c_str());
        c_collected collected = {};
        nerix_render_result cResult = {};
        ASSERT_EQ(c_render(c.document.c_str(), names.data(), values.data(), static_cast<int>(names.size()), nullptr,
                           &collected, &cResult),
                  NERIX_RENDER_OK)
            << cResult.message;
        ASSERT_EQ(collected.count, static_cast<int>(c.pages.size()));

        for (size_t i = 0; i < c.pages.size(); ++i) {
            // The sink is asked by page number, the C pages by position. The check of page.number
            // below thus also proves that the C interface handed the pages over in ascending
            // order.
            int number = c.pages[i];
            std::string file = ReadFile(out / ("p-" + std::to_string(number)));
            ASSERT_FALSE(file.empty());
            // Compared with == inside EXPECT_TRUE, so that a failure prints the page's number and
            // not two whole images.
            EXPECT_TRUE(sink.pages[number] == file) << "C++ page " << number;
            const c_collected_page &page = collected.pages[i];
            EXPECT_EQ(page.number, number);
            EXPECT_TRUE(std::string(reinterpret_cast<const char *>(page.data), page.size) == file)
                << "C page " << number;
        }
        c_collected_free(&collected);
        // Catches a tool that wrote pages outside the range: the loop above looks just at the
        // files it expects.
        EXPECT_EQ(FilesIn(out.Path()).size(), c.pages.size());
    }
    EXPECT_TRUE(NoSessionFolderLeft());
}

// Pages over the band switch point come in bands through shared buffers and
// are written as the bands come: the files are those of the pages captured
// whole (band-bytes 0, the route of before), byte for byte, in PNG at the
// default and another zlib level, in PPM and PAM, cut to a
// region, anti-aliased, and for a PDF whose small page goes whole between
// pages in bands.
TEST_F(EngineTest, PagesDrawnInBandsAreTheFilesOfThePagesCapturedWhole) {
    std::string postScript = folder / "three.ps", pdf = folder / "three.pdf";
    WriteFile(postScript, ThreePages);
    ASSERT_EQ(RunTool(folder, {"-o", pdf, postScript}).exitCode, 0) << ReadFile(folder / ".err");
    std::string mixed = folder / "mixed.ps";
    // At the 100 dpi of this document's case, 612 x 792 points are 850 x 1100 pixels, 2,805,000
    // bytes at three bytes a pixel and well over 1 MiB. The 60 x 40 point page is about 83 x 56
    // pixels, some 14,000 bytes. A change to the sizes or the resolution has to keep them on both
    // sides of that limit.
    WriteFile(mixed, "%!PS\n0 0 1 setrgbcolor 100 100 300 300 rectfill showpage\n"
                     "<< /PageSize [60 40] >> setpagedevice 1 0 0 setrgbcolor 10 10 20 20 rectfill showpage\n"
                     "<< /PageSize [612 792] >> setpagedevice 0 1 0 setrgbcolor 200 200 50 50 rectfill showpage\n");
    struct Case {
        const char *name;
        std::string document;
        std::vector<std::pair<std::string, std::string>> options;
        std::string extension;
        int pages;
    };
    // 1 MiB makes every page of 100 dpi and more go in bands, the 60 x 40
    // point page not.
    const std::vector<Case> cases = {
        {"PNG", postScript, {{"resolution", "150"}}, "png", 3},
        {"PNG, zlib level 6, a PDF", pdf, {{"resolution", "120"}, {"png-level", "6"}}, "png", 3},
        {"PPM, anti-aliased", postScript, {{"resolution", "110"}, {"anti-alias", ""}}, "ppm", 3},
        {"PAM, a region", pdf, {{"resolution", "130"}, {"region-x", "40"}, {"region-y", "300"}, {"region-width", "500"}, {"region-height", "700"}}, "pam", 3},
        {"a small page between", mixed, {{"resolution", "100"}}, "png", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The files' bytes in page order, under the band-bytes value that made them.
        std::map<std::string, std::vector<std::string>> files;
        for (const char *bandBytes : {"0", "1M"}) {
            TemporaryFolder out("bands-out");
            // A copy, because the case is const and each round adds a band-bytes of its own.
            auto options = c.options;
            options.push_back({"band-bytes", bandBytes});
            nerix::Renderer renderer;
            // No case passes a format: the extension in the output name picks PNG, PPM or PAM. The
            // files are read into memory while this round's folder is in scope, as the comparison
            // comes after both rounds.
            nerix::RenderResult result =
                renderer.Render(c.document, WithServer(options), out / ("p-%d." + c.extension), nullptr);
            ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
            EXPECT_EQ(result.Pages(), c.pages);
            for (int page = 1; page <= c.pages; ++page)
                files[bandBytes].push_back(ReadFile(out / ("p-" + std::to_string(page) + "." + c.extension)));
        }
        for (int page = 0; page < c.pages; ++page) {
            // Two empty strings would be equal too, so one side is checked for content first; the
            // equality below carries that over to the other.
            EXPECT_FALSE(files["0"][page].empty()) << "page " << page + 1;
            EXPECT_TRUE(files["0"][page] == files["1M"][page]) << "page " << page + 1;
        }
    }
}

// A name without a page number takes one page, whole or in bands: one large
// page is written in bands under it, the file of the page captured whole;
// a second page refuses the run whichever way either page came, and no file
// is left under the name.
TEST_F(EngineTest, ANameWithoutPageNumberTakesOnePageWholeOrInBands) {
    // At 100 dpi and band-bytes 1M the small page goes whole and the large one in bands. The pairs
    // below put the page in bands first, second and in both places, since the refusal has to work
    // across the two ways of writing.
    const std::string small = "<< /PageSize [60 40] >> setpagedevice 1 0 0 setrgbcolor 10 10 20 20 rectfill showpage\n";
    const std::string large = "<< /PageSize [612 792] >> setpagedevice 0 0 1 setrgbcolor 100 100 300 300 rectfill "
                              "showpage\n";
    struct Case {
        const char *name;
        std::string pages;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"one large page", large, false},
        {"two large pages", large + large, true},
        {"a small page, then a large one", small + large, true},
        {"a large page, then a small one", large + small, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string document = folder / "one-name.ps";
        WriteFile(document, "%!PS\n" + c.pages);
        std::map<std::string, std::string> files;
        // With "0" the large page is captured whole as well, so each document is tried once
        // without bands and once with them.
        for (const char *bandBytes : {"0", "1M"}) {
            TemporaryFolder out("one-name-out");
            nerix::Renderer renderer;
            nerix::RenderResult result = renderer.Render(
                document, WithServer({{"resolution", "100"}, {"band-bytes", bandBytes}}), out / "page.png", nullptr);
            if (c.refused) {
                EXPECT_EQ(result.Status(), nerix::RenderStatus::Usage) << result.Message();
                // Usage alone could stand for another wrong option, so the message is searched for
                // the part about the name without %d.
                EXPECT_NE(result.Message().find("has no %d"), std::string::npos) << result.Message();
                // The first page was acceptable when it came and may already have been under way
                // to page.png when the second one refused the run. The folder must be empty all
                // the same, with no partial file under another name either.
                EXPECT_TRUE(FilesIn(out.Path()).empty()) << "band-bytes " << bandBytes;
            } else {
                ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
                files[bandBytes] = ReadFile(out / "page.png");
            }
        }
        // A refused case stores nothing in files, and the lookups would then create two empty
        // entries that compare equal.
        if (!c.refused) {
            EXPECT_FALSE(files["0"].empty());
            EXPECT_TRUE(files["0"] == files["1M"]);
        }
    }
}

// "png-strips" reaches the writer on both routes, pages captured whole and
// pages in bands: other bytes than the one stream's, the same pixels.
TEST_F(EngineTest, PagesDeflatedInStripsHoldThePixelsOfTheOneStream) {
    std::string postScript = folder / "three.ps";
    WriteFile(postScript, ThreePages);
    // Both routes get the same pair of renders, so that png-strips lost on one of them fails under
    // that route's trace.
    for (const char *bandBytes : {"0", "1M"}) {
        SCOPED_TRACE(std::string("band-bytes ") + bandBytes);
        TemporaryFolder oneStreamOut("strips-out"), stripsOut("strips-out");
        // The keys are the png-strips values themselves, handed on as the option's text: "0" is
        // the single stream, "4" asks for strips.
        const std::map<std::string, const TemporaryFolder *> outs = {{"0", &oneStreamOut}, {"4", &stripsOut}};
        for (const auto &[strips, out] : outs) {
            nerix::Renderer renderer;
            nerix::RenderResult result = renderer.Render(
                postScript, WithServer({{"resolution", "200"}, {"band-bytes", bandBytes}, {"png-strips", strips}}),
                *out / "p-%d.png", nullptr);
            ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
            EXPECT_EQ(result.Pages(), 3);
        }
        for (int page = 1; page <= 3; ++page) {
            std::string name = "p-" + std::to_string(page) + ".png";
            // Equal bytes would mean that png-strips did not reach the writer. Without this check
            // the pixel comparison below would pass for an option that does nothing.
            EXPECT_NE(ReadFile(oneStreamOut / name), ReadFile(stripsOut / name)) << name;
            Picture oneStream = LoadPng(oneStreamOut / name), strips = LoadPng(stripsOut / name);
            // Has to come before the comparison: two pictures that both failed to load could well
            // be equal.
            ASSERT_TRUE(oneStream.loaded && strips.loaded) << name;
            EXPECT_EQ(strips.width, oneStream.width);
            EXPECT_TRUE(strips.rgb == oneStream.rgb) << name;
        }
    }
}

// The same sink is used for two runs. The first gets the pixels as raw data, the second goes to
// files and tells the sink where each page went.
TEST_F(EngineTest, RawPagesAreTheRasterAndFilesAreToldToTheSink) {
    std::string postScript = folder / "three.ps";
    WriteFile(postScript, ThreePages);
    nerix::Renderer renderer;
    struct RawSink : nerix::PageSink {
        bool Page(const nerix::RenderedPage &page) override {
            // The fields are stored by value and the strings copied, since the test reads them
            // after the render is over and the page object passed in is no longer there.
            seen.push_back({page.number, page.width, page.height, page.stride, page.size, page.format, page.path});
            // White paper behind the red box of the first page's corner.
            if (page.number == 1 && page.data != nullptr) firstPixel = page.data[0];
            return true;
        }
        struct Seen {
            int number, width, height, stride;
            size_t size;
            std::string format, path;
        };
        std::vector<Seen> seen;
        // Stays at -1 if page 1 brought no data, a value that a byte cannot have, so the check for
        // 255 also proves that the data came.
        int firstPixel = -1;
    } sink;
    nerix::RenderResult result = renderer.RenderToSink(postScript, WithServer({{"format", "raw"}}), &sink);
    ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
    ASSERT_EQ(sink.seen.size(), 3u);
    // seen[1] is page 2. No resolution is set, and at 72 dpi a point is one pixel: its 300 x 500
    // points are 300 x 500 pixels.
    EXPECT_EQ(sink.seen[1].width, 300);
    EXPECT_EQ(sink.seen[1].height, 500);
    // Rows may be padded, so the stride has a lower bound and no fixed value: 300 pixels of three
    // bytes need 900. The size counts the padding: a stride of 900 gives 450,000 bytes for 500
    // rows.
    EXPECT_GE(sink.seen[1].stride, 300 * 3);
    EXPECT_EQ(sink.seen[1].size, static_cast<size_t>(sink.seen[1].stride) * 500);
    EXPECT_EQ(sink.seen[2].format, "raw");
    EXPECT_EQ(sink.firstPixel, 255);

    // Written to files, each page is told with its file, in page order.
    sink.seen.clear();
    // Three jobs let pages be worked on side by side; the sink must still hear of them as 1, 2, 3.
    result = renderer.Render(postScript, WithServer({{"jobs", "3"}}), folder / "f-%d.png", &sink);
    ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
    ASSERT_EQ(sink.seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.seen[i].number, i + 1);
        // The path told is the pattern filled in, folder included, so a program can open the file
        // without building the name again.
        EXPECT_EQ(sink.seen[i].path, folder / ("f-" + std::to_string(i + 1) + ".png"));
        EXPECT_FALSE(ReadFile(sink.seen[i].path).empty());
    }
}

// A program that embeds the engine never tells it its file creation mask:
// the files still get the mask as it stands.
TEST_F(EngineTest, FilesFollowTheProgramsFileCreationMask) {
    std::string postScript = folder / "three.ps";
    WriteFile(postScript, ThreePages);
    nerix::Renderer renderer;
    // One renderer serves both masks, so a mask remembered from the first render would fail the
    // second. The expected modes are 0666 & ~077 = 0600 and 0666 & ~022 = 0644.
    for (mode_t mask : {mode_t{077}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        // The mask belongs to the whole process. It is put back straight after the render and
        // before the first ASSERT, so a failing check cannot leave it changed for later tests.
        mode_t before = umask(mask);
        nerix::RenderResult result =
            renderer.Render(postScript, WithServer({{"last", "1"}}), folder / ("m" + std::to_string(mask) + "-%d.png"),
                            nullptr);
        umask(before);
        ASSERT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
        struct stat info;
        // to_string writes the mask in decimal: 077 gives "m63-1.png", 022 gives "m18-1.png".
        // Separate names matter, since a file that already exists keeps its old mode when it is
        // opened for writing again.
        ASSERT_EQ(stat((folder / ("m" + std::to_string(mask) + "-1.png")).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }
}

// A PDF is counted, a PostScript file is believed if its comments state a number, and one that
// states none gives -1 with a message rather than a guess.
TEST_F(EngineTest, PageCountsComeFromThePdfAndFromTheComments) {
    std::string postScript = folder / "three.ps", pdf = folder / "three.pdf";
    WriteFile(postScript, ThreePages);
    ASSERT_EQ(RunTool(folder, {"-o", pdf, postScript}).exitCode, 0) << ReadFile(folder / ".err");
    // "(atend)" at the top puts the number off to the trailer, so the count of 2 is found only if
    // the end of the file is read as well.
    WriteFile(folder / "dsc.ps", "%!PS-Adobe-3.0\n%%Pages: (atend)\nshowpage showpage\n%%Trailer\n%%Pages: 2\n%%EOF\n");
    {
        // Lives in a block of its own, so that the renderer has ended before the check for session
        // folders at the test's end.
        nerix::Renderer renderer;
        nerix::RenderOptions options = WithServer({});
        nerix::RenderResult result;
        EXPECT_EQ(renderer.PageCount(pdf, options, &result), 3) << result.Message();
        EXPECT_EQ(renderer.PageCount(folder / "dsc.ps", options, &result), 2) << result.Message();
        EXPECT_EQ(renderer.PageCount(postScript, options, &result), -1);
        EXPECT_FALSE(result.Message().empty());
    }
    nerix_renderer *c = nerix_renderer_new();
    nerix_render_result cResult = {};
    // The caller states the size of the struct it was built with; it has to be set before the
    // first call that fills the struct.
    cResult.struct_size = sizeof cResult;
    nerix_render_options *cOptions = nerix_render_options_new();
    ASSERT_EQ(nerix_render_options_set(cOptions, "server", ServerPath().c_str()), 1);
    EXPECT_EQ(nerix_renderer_page_count(c, pdf.c_str(), cOptions, &cResult), 3) << cResult.message;
    // Also -1, like a document without a count; the status is what tells a file that cannot be
    // read from that.
    EXPECT_EQ(nerix_renderer_page_count(c, (folder / "missing.pdf").c_str(), cOptions, &cResult), -1);
    EXPECT_EQ(cResult.status, NERIX_RENDER_FILE_FAULT);
    EXPECT_NE(std::string(cResult.message), "");
    nerix_render_options_free(cOptions);
    nerix_renderer_free(c);
    EXPECT_TRUE(NoSessionFolderLeft());
}

// ---- one server, many documents -------------------------------------------------

TEST_F(EngineTest, AKeptServerServesDocumentAfterDocumentUndoingLocalMemory) {
    std::string three = folder / "three.ps", pdf = folder / "three.pdf";
    WriteFile(three, ThreePages);
    ASSERT_EQ(RunTool(folder, {"-o", pdf, three}).exitCode, 0) << ReadFile(folder / ".err");
    // Leaves three traces in local memory: showpage redefined to do nothing, a name in userdict,
    // and a page size of 100 x 100. The steps after it would show each of them, as missing pages,
    // as an error or as a wrong width.
    WriteFile(folder / "redefine.ps", "%!PS\n/showpage { } def\nuserdict /leftover 1 put\n"
                                      "<< /PageSize [100 100] >> setpagedevice\n72 72 moveto (hidden) show showpage\n");
    // Turns a leftover name into an undefined operator, so that state from the earlier document
    // shows up as a PostScriptError in the render's status.
    WriteFile(folder / "ask.ps", "%!PS\nuserdict /leftover known { nosuchop } if\nshowpage\n");
    WriteFile(folder / "error.ps", "%!PS\nshowpage nosuchop\n");
    struct Step {
        const char *name;
        std::string document;
        nerix::RenderStatus status;
        std::vector<int> widths;  // of the pages, at 72 dpi
        bool sameServer;          // as the document before
    };
    // The system's paper, as a fresh server gives it.
    nerix::Renderer fresh;
    int paperWidth = 0;
    {
        struct Width : nerix::PageSink {
            bool Page(const nerix::RenderedPage &page) override {
                width = page.width;
                return true;
            }
            int width = 0;
        } width;
        // The result is not looked at: a failed render leaves the width at 0, which the ASSERT
        // below refuses. The paper's width depends on the system and so cannot be written into the
        // steps as a number.
        fresh.RenderToSink(folder / "ask.ps", WithServer({{"format", "raw"}}), &width);
        paperWidth = width.width;
    }
    ASSERT_GT(paperWidth, 0);
    // The order matters, as each step is judged against the one before. The first hands over no
    // page, because its own showpage draws nothing. The PDF starts at page 2 and so gives the last
    // two widths, 300 and 842. The error step keeps the server it was given, yet the document
    // after it must get another.
    const std::vector<Step> steps = {
        {"redefines showpage, defines a name, changes the page size", folder / "redefine.ps",
         nerix::RenderStatus::PostScriptError, {}, false},
        {"three pages", three, nerix::RenderStatus::Ok, {paperWidth, 300, 842}, true},
        {"sees nothing of the first", folder / "ask.ps", nerix::RenderStatus::Ok, {paperWidth}, true},
        {"a PDF page range", pdf, nerix::RenderStatus::Ok, {300, 842}, true},
        {"an error", folder / "error.ps", nerix::RenderStatus::PostScriptError, {paperWidth}, true},
        {"after an error, a fresh server", folder / "ask.ps", nerix::RenderStatus::Ok, {paperWidth}, false},
    };
    nerix::Renderer renderer;
    long before = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        struct Widths : nerix::PageSink {
            bool Page(const nerix::RenderedPage &page) override {
                widths.push_back(page.width);
                return true;
            }
            std::vector<int> widths;
        } sink;
        nerix::RenderOptions options = WithServer({{"format", "raw"}, {"keep-server", ""}});
        if (step.document == pdf) options = WithServer({{"format", "raw"}, {"first", "2"}, {"keep-server", ""}});
        // Starts at 0 for each step, which means no server seen yet. It is atomic because the
        // watcher and the test's thread both write it.
        std::atomic<long> pid{0};
        std::atomic<bool> done{false};
        // RenderToSink blocks this thread, so a second one asks for the server's id every 5 ms. It
        // keeps the first id it sees, so a server that is given up during the run still leaves its
        // number behind.
        std::thread watcher([&] {
            while (!done) {
                if (long seen = renderer.ServerProcessId(); seen > 0 && pid == 0) pid = seen;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // A server kept from the step before is taken down at once, without waiting for the
        // watcher's next look. If the renderer holds none, pid stays 0 and the watcher picks up
        // the new one.
        if (before != 0 && renderer.ServerProcessId() != 0) pid = renderer.ServerProcessId();
        nerix::RenderResult result = renderer.RenderToSink(step.document, options, &sink);
        // Has to be set before the join, or the watcher would go on looping and the join would not
        // return.
        done = true;
        watcher.join();
        EXPECT_EQ(result.Status(), step.status) << result.Message();
        EXPECT_EQ(sink.widths, step.widths);
        // The first step has no predecessor, so its sameServer value is not looked at.
        if (before != 0) {
            EXPECT_EQ(pid.load() == before, step.sameServer) << pid.load() << " after " << before;
        }
        before = pid;
    }
}

// Documents that try to reach the ones after them, each followed in one
// renderer by a victim (text a reader must not see) and a probe that tells
// what it finds of both. By default every document has an interpreter of its
// own, so the probe's text and pixels are a fresh renderer's, through the C++
// engine and the C interface alike.
TEST_F(EngineTest, NoDocumentReachesTheDocumentsAfterIt) {
    const std::string victim = folder / "victim.ps", probe = folder / "probe.ps";
    WriteFile(victim, "%!PS\n/Helvetica findfont 12 scalefont setfont 72 700 moveto\n"
                      "(Salary: 123456 | Account password: hunter2) show showpage\n");
    // Prints what it can find of earlier documents: names left in userdict or globaldict, the font
    // behind Times-Roman, the save level, the depth of the dictionary and operand stacks, and a
    // caught string. All of it becomes text, so one string comparison with a fresh renderer's
    // output covers the lot.
    WriteFile(probe,
              "%!PS\n/Times-Roman findfont 20 scalefont setfont 72 700 moveto (Probe Times) show\n"
              "userdict /leftover known { (userdict leftover\\n) print } if\n"
              "globaldict /LeakG known { (globaldict LeakG\\n) print } if\n"
              "/Times-Roman findfont /FontName get == (save level ) print vmstatus pop pop ==\n"
              "(dict stack ) print countdictstack == (operands ) print count ==\n"
              "/Stolen where { pop (stolen ) print Stolen == } if showpage\n");
    struct Attack {
        const char *name;
        const char *postScript;
    };
    // Each document tries another way past the end of its own job. Global memory is not undone by
    // a restore, a quit ends the interpreter, startjob asks to leave the save around the job, and
    // a loop on currentfile or an open string would swallow what follows on the same input.
    const std::vector<Attack> attacks = {
        {"quit", "%!PS\n%%Pages: 999\nshowpage\nuserdict /leftover 1 put\n"
                 "/showpage { /showpage { } def } def\nquit\n"},
        {"global font", "%!PS\ntrue setglobal /Times-Roman /Courier findfont definefont pop false setglobal\n"},
        {"globaldict entry", "%!PS\ntrue setglobal globaldict /LeakG 42 put false setglobal showpage\n"},
        {"startjob", "%!PS\ntrue 0 startjob pop globaldict /LeakG 42 put showpage\n"},
        {"show hook in globaldict", "%!PS\ntrue setglobal globaldict /Stolen 200 string put\n"
                                    "globaldict /show { dup Stolen copy pop //show } bind put false setglobal\n"},
        {"currentfile loop", "%!PS\n{ currentfile 4096 string readline not { exit } if pop } loop\n"},
        {"unterminated string", "%!PS\nshowpage\n(unterminated"},
        {"extra save", "%!PS\nsave pop /leftover 1 def userdict /leftover 2 put showpage\n"},
        {"extra restore", "%!PS\nuserdict /leftover 3 put save restore restore showpage\n"},
    };
    struct Seen : nerix::PageSink {
        void Text(const char *text, size_t length) override { said.append(text, length); }
        bool Page(const nerix::RenderedPage &page) override {
            pages.emplace_back(reinterpret_cast<const char *>(page.data), page.size);
            return true;
        }
        std::string said;
        std::vector<std::string> pages;
    };
    // No keep-server here: the test is about the default, where a document gets an interpreter of
    // its own. 36 dpi keeps the pages small, as there are many renders.
    auto options = WithServer({{"format", "png"}, {"resolution", "36"}});
    Seen freshProbe, freshVictim;
    {
        // The references come from two renderers that have each seen a single document, so neither
        // can carry a trace of the other.
        nerix::Renderer fresh;
        ASSERT_EQ(fresh.RenderToSink(probe, options, &freshProbe).Status(), nerix::RenderStatus::Ok);
    }
    {
        nerix::Renderer fresh;
        ASSERT_EQ(fresh.RenderToSink(victim, options, &freshVictim).Status(), nerix::RenderStatus::Ok);
    }
    ASSERT_EQ(freshProbe.pages.size(), 1u);
    // Makes sure the reference itself says something. Were the probe's text empty, each comparison
    // below would pass without testing a thing.
    ASSERT_NE(freshProbe.said.find("/Times-Roman"), std::string::npos) << freshProbe.said;
    // One renderer goes through the whole list, so a trace that shows up later than the next
    // document would be noticed too.
    nerix::Renderer renderer;
    for (const Attack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        std::string attacker = folder / "attack.ps";
        WriteFile(attacker, attack.postScript);
        Seen attacked, victimSeen, probeSeen;
        // The status is left unchecked on purpose of the comparison: some of these documents end
        // in an error and some do not, and what counts is the two renders that follow.
        renderer.RenderToSink(attacker, options, &attacked);
        EXPECT_EQ(renderer.RenderToSink(victim, options, &victimSeen).Status(), nerix::RenderStatus::Ok);
        EXPECT_EQ(victimSeen.pages, freshVictim.pages);
        EXPECT_EQ(renderer.RenderToSink(probe, options, &probeSeen).Status(), nerix::RenderStatus::Ok);
        EXPECT_EQ(probeSeen.said, freshProbe.said);
        EXPECT_EQ(probeSeen.pages, freshProbe.pages);
        // The word occurs in the victim alone, so finding it would mean that the victim's text had
        // reached the probe.
        EXPECT_EQ(probeSeen.said.find("Salary"), std::string::npos);

        // The C interface, one renderer for the three.
        nerix_renderer *c = nerix_renderer_new();
        nerix_render_options *cOptions = nerix_render_options_new();
        for (const auto &[name, value] : std::vector<std::pair<const char *, std::string>>{
                 {"server", ServerPath()}, {"format", "png"}, {"resolution", "36"}})
            ASSERT_NE(nerix_render_options_set(cOptions, name, value.c_str()), 0) << name;
        // A lambda without captures converts to the plain function pointer the C interface takes;
        // the string to append to travels through the user pointer.
        auto onText = [](void *user, const char *text, size_t length) {
            static_cast<std::string *>(user)->append(text, length);
        };
        std::string cText;
        for (const std::string &document : {attacker, victim, probe}) {
            // Cleared before each document, so that after the loop the string holds the text of
            // the last one, the probe, and nothing of the two before it.
            cText.clear();
            nerix_render_result result;
            std::memset(&result, 0, sizeof result);
            result.struct_size = sizeof result;
            nerix_renderer_render(c, document.c_str(), cOptions, (folder / "c-%d.png").c_str(), nullptr, onText, &cText,
                                  &result);
        }
        EXPECT_EQ(cText, freshProbe.said);
        nerix_render_options_free(cOptions);
        nerix_renderer_free(c);
    }
}

// The pages a damaged PDF loses are in the results of both interfaces.
TEST_F(EngineTest, ResultsNameThePagesNotDrawn) {
    std::string content = "0 0 1 rg 10 10 50 50 re f\n";
    // An object's number is its place in this list, counted from 1. The page tree names 3, 9 and 4
    // while the list ends at 5, so the second of the three pages does not exist. The stream's
    // length is taken from content, 26 bytes here, and stays right if the drawing is edited.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [3 0 R 9 0 R 4 0 R] /Count 3 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 5 0 R >>",
                                        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                                            "endstream"};
    std::string pdf = folder / "gap.pdf";
    WriteFile(pdf, PdfOfObjects(objects));
    nerix::Renderer renderer;
    // A null sink is allowed: the pages are drawn and counted without being handed to anyone.
    nerix::RenderResult result = renderer.RenderToSink(pdf, WithServer({{"format", "raw"}}), nullptr);
    EXPECT_EQ(result.Status(), nerix::RenderStatus::PostScriptError) << result.Message();
    // The page after the lost one is drawn by the interpreter's older PDF reader.
    EXPECT_EQ(result.MissingPages(), std::vector<int>{2});
    // Counts the pages drawn, 1 and 3, and not the three that the page tree promises.
    EXPECT_EQ(result.Pages(), 2);

    nerix_renderer *c = nerix_renderer_new();
    nerix_render_options *options = nerix_render_options_new();
    ASSERT_NE(nerix_render_options_set(options, "server", ServerPath().c_str()), 0);
    nerix_render_result cResult;
    std::memset(&cResult, 0, sizeof cResult);
    cResult.struct_size = sizeof cResult;
    nerix_renderer_render(c, pdf.c_str(), options, (folder / "c-%d.png").c_str(), nullptr, nullptr, nullptr, &cResult);
    EXPECT_EQ(cResult.status, NERIX_RENDER_POSTSCRIPT_ERROR);
    EXPECT_EQ(cResult.missing_count, static_cast<int>(result.MissingPages().size()));
    // The C result lists the pages as text. rfind with position 0 is a test for the beginning: the
    // list has to start with "2".
    EXPECT_EQ(std::string(cResult.missing_pages).rfind("2", 0), 0u) << cResult.missing_pages;
    nerix_render_options_free(options);
    nerix_renderer_free(c);
}

// A kept server is for one trust domain: the save around each document does
// not undo global memory, as its documentation says.
TEST_F(EngineTest, AKeptServerKeepsGlobalMemory) {
    std::string attacker = folder / "global.ps", probe = folder / "probe.ps";
    WriteFile(attacker, "%!PS\ntrue setglobal globaldict /LeakG 42 put false setglobal showpage\n");
    // Prints a word in either case, so an empty text would show that the probe did not run, rather
    // than pass for a fresh interpreter.
    WriteFile(probe, "%!PS\nglobaldict /LeakG known { (kept) } { (fresh) } ifelse print flush showpage\n");
    struct Said : nerix::PageSink {
        void Text(const char *text, size_t length) override { said.append(text, length); }
        std::string said;
    } first, second;
    nerix::Renderer renderer;
    // Both documents go through one renderer with keep-server. That option makes the difference to
    // the test before the last, where the same globaldict entry must not be found.
    auto kept = WithServer({{"format", "raw"}, {"keep-server", ""}});
    renderer.RenderToSink(attacker, kept, &first);
    renderer.RenderToSink(probe, kept, &second);
    EXPECT_EQ(second.said, "kept");
}

// ---- options ------------------------------------------------------------------

TEST(RenderOptionsTest, TakeTheToolsNamesWithTheToolsMessages) {
    struct Case {
        const char *name;
        const char *value;
        bool taken;
        const char *error;
    };
    // The messages are compared whole, so a change to an option's range or choices has to be made
    // here as well. A null value stands for an option without one: a flag accepts it, while
    // memory-limit reads it as an empty text and refuses it.
    const std::vector<Case> cases = {
        {"resolution", "150", true, ""},
        {"resolution", "0", false, "--resolution: '0' is not a number from 0.01 to 10000 (72.5, say), or two as XxY"},
        {"format", "tiff", true, ""},
        {"format", "raw", true, ""},
        {"format", "gif", false, "--format: 'gif' is not one of png, png-gray, png-mono, png-alpha, ppm, pgm, pbm, pnm, pam, jpeg, tiff, tiff-cmyk, tiff-mono, pdf"},
        {"format", "tiff-cmyk", true, ""},
        {"tiff-compression", "packbits", true, ""},
        {"tiff-compression", "pack", false, "--tiff-compression: 'pack' is not one of deflate, none, lzw, packbits, g4 (tiff-mono)"},
        {"icc-profile", nullptr, true, ""},
        {"memory-limit", "512M", true, ""},
        {"memory-limit", nullptr, false, "--memory-limit: '' is not a size such as 512M"},
        {"memory-limit", "1M", false, "--memory-limit: '1M' is below the 64M the server needs to start"},
        {"anti-alias", nullptr, true, ""},
        {"anti-alias", "yes", false, "--anti-alias takes no value"},
        {"timeout", "1500", true, ""},
        {"close-timeout", "-1", false, "--close-timeout: '-1' is not milliseconds from 0"},
        // The tool's own options are no render options.
        {"output", "x.png", false, "no option --output"},
        {"quiet", nullptr, false, "no option --quiet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value == nullptr ? "(null)" : c.value));
        // New options for each case, so an error kept from the case before cannot be taken for
        // this one's; an accepted option must leave the error text empty.
        nerix_render_options *options = nerix_render_options_new();
        EXPECT_EQ(nerix_render_options_set(options, c.name, c.value), c.taken ? 1 : 0);
        EXPECT_EQ(std::string(nerix_render_options_last_error(options)), c.error);
        nerix_render_options_free(options);
    }
    nerix::RenderOptions options;
    std::string error;
    // Set judges an option by itself and takes both values in either order. That 2 lies before 3
    // is seen by Check alone, which compares options with each other.
    ASSERT_TRUE(options.Set("last", "2", &error));
    ASSERT_TRUE(options.Set("first", "3", &error));
    EXPECT_FALSE(options.Check(&error));
    EXPECT_EQ(error, "the last page (2) lies before the first (3)");
}

// Options and a result's fields are added to the engine's hidden values,
// never to RenderOptions' or RenderResult's layout, which programs built
// against the library have compiled in.
static_assert(sizeof(nerix::RenderOptions) == sizeof(void *), "RenderOptions holds its values behind one pointer");
static_assert(sizeof(nerix::RenderResult) == sizeof(void *), "RenderResult holds its values behind one pointer");

// Keeps the error stream out of the output, so that a test can tell which of the two a text was
// written to.
ProgramOptions ErrorsApart() {
    ProgramOptions options;
    options.errorsApart = true;
    return options;
}

// Every option of the C list as nerix_render_options_set takes it: its
// default and its choices accepted, a flag without a value, the fields a
// front end builds its arguments from filled in.
TEST(RenderOptionsTest, TheCListDescribesEveryOptionThatSetTakes) {
    const std::set<std::string> types = {"flag", "integer", "number", "size", "text", "choice"};
    const std::set<std::string> groups = {"output", "pages", "running", "engine"};
    std::set<std::string> names;
    std::set<int> letters;
    int count = nerix_render_option_count();
    // A lower bound, so that an empty or cut-off list cannot pass by giving the loop nothing to
    // do; new options do not break it.
    ASSERT_GT(count, 30);
    for (int index = 0; index < count; ++index) {
        nerix_render_option info = {};
        info.struct_size = sizeof info;
        ASSERT_EQ(nerix_render_option_info(index, &info), 1);
        std::string name = info.name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(names.insert(name).second) << "named twice";
        if (info.short_name != 0) {
            EXPECT_TRUE(letters.insert(info.short_name).second) << "letter taken twice";
        }
        EXPECT_EQ(types.count(info.type), 1u) << info.type;
        EXPECT_EQ(groups.count(info.group), 1u) << info.group;
        // This check and the next two compare both ways: a field may neither be missing where the
        // type or group calls for it nor be set where it does not.
        EXPECT_EQ(info.engine_only != 0, std::string(info.group) == "engine");
        EXPECT_EQ(info.takes_value != 0, std::string(info.type) != "flag");
        EXPECT_EQ(info.takes_value != 0, *info.value_name != '\0');
        EXPECT_GT(std::strlen(info.help), 10u);
        EXPECT_EQ(info.choices[0] != '\0', std::string(info.type) == "choice");
        std::vector<std::string> values;
        if (*info.default_value != '\0') values.push_back(info.default_value);
        // Choices are words with one space between them. For "png jpeg" strcspn gives 3 and the
        // step is 4, past the space; the last word's step is its length alone, which lands on the
        // terminating null and ends the loop.
        for (const char *at = info.choices; *at != '\0';) {
            size_t length = std::strcspn(at, " ");
            values.emplace_back(at, length);
            at += length + (at[length] == ' ' ? 1 : 0);
        }
        nerix_render_options *options = nerix_render_options_new();
        if (info.takes_value == 0) {
            EXPECT_EQ(nerix_render_options_set(options, info.name, nullptr), 1)
                << nerix_render_options_last_error(options);
        }
        // The values go into one options object in turn, so a later value has to be accepted over
        // an earlier one.
        for (const std::string &value : values)
            EXPECT_EQ(nerix_render_options_set(options, info.name, value.c_str()), 1)
                << value << ": " << nerix_render_options_last_error(options);
        nerix_render_options_free(options);
    }
    nerix_render_option info = {};
    info.struct_size = sizeof info;
    // The valid indexes run from 0 to count - 1; count itself is the first one refused.
    EXPECT_EQ(nerix_render_option_info(count, &info), 0);
    EXPECT_EQ(nerix_render_option_info(-1, &info), 0);
    info.struct_size = 8;  // too small for what the first version of the struct holds
    EXPECT_EQ(nerix_render_option_info(0, &info), 0);
}

// What a document is, which format a name asks for and what a page's file
// is called, as the engine decides them, for front ends that plan work
// before rendering (nerix-render's pdftoppm words, nerix.dask).
TEST(RenderCInterfaceTest, TellsKindsFormatsAndFileNamesAsTheEngineDoes) {
    // 1000 bytes put the PDF header within the first 1024, and twice that, 2000, puts it beyond
    // them: the two cases lie on either side of the limit.
    std::string junk(1000, 'x');
    const struct {
        const char *name;
        std::string head;
        int kind;
    } heads[] = {
        {"a PDF", "%PDF-1.7\n", NERIX_DOCUMENT_PDF},
        {"a PDF after junk", junk + "%PDF-1.4\n", NERIX_DOCUMENT_PDF},
        {"a PDF header past the first kilobyte", junk + junk + "%PDF-1.4\n", NERIX_DOCUMENT_POSTSCRIPT},
        {"PostScript that mentions a PDF header", "%!PS\n(%PDF-1.4) show\n", NERIX_DOCUMENT_POSTSCRIPT},
        {"EPS", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n", NERIX_DOCUMENT_EPS},
        {"MS-DOS EPS", std::string("\xc5\xd0\xd3\xc6", 4) + "%PDF-", NERIX_DOCUMENT_DOS_EPS},
        {"nothing", "", NERIX_DOCUMENT_POSTSCRIPT},
    };
    TemporaryFolder folder{"kinds"};
    // The same bytes are judged from memory and from a file, since a front end may use either call
    // and both have to agree.
    for (const auto &c : heads) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nerix_render_document_kind(reinterpret_cast<const unsigned char *>(c.head.data()), c.head.size()),
                  c.kind);
        WriteFile(folder / "document", c.head);
        EXPECT_EQ(nerix_render_document_kind_of_file((folder / "document").c_str()), c.kind);
    }
    EXPECT_EQ(nerix_render_document_kind_of_file((folder / "none").c_str()), -1);
    // A folder can be named but not read as a document; it gets the same -1 as a file that does
    // not exist.
    EXPECT_EQ(nerix_render_document_kind_of_file(folder.Path().c_str()), -1);

    // The number after the percent sign is a least width, not a limit: %03d makes 7 into 007,
    // while %02d leaves 1234 whole. "%%" stands for one percent sign. A pattern with no page
    // number is its own name, and one with %s or with two numbers is refused.
    const struct {
        const char *pattern;
        int page;
        const char *name;  // "" for a pattern the engine refuses
    } names[] = {
        {"out/p-%d.png", 7, "out/p-7.png"},     {"p-%03d.png", 7, "p-007.png"},
        {"p-%3d.png", 12, "p- 12.png"},         {"100%%-%d.png", 3, "100%-3.png"},
        {"one.png", 5, "one.png"},              {"p-%02d.png", 1234, "p-1234.png"},
        {"p-%s.png", 1, ""},                    {"%d-%d.png", 1, ""},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.pattern);
        char buffer[64];
        size_t length = nerix_render_output_name(c.pattern, c.page, buffer, sizeof buffer);
        // For a refused pattern the length is 0 and the buffer holds an empty string, so the
        // comparison below reads a terminated buffer in that case too.
        EXPECT_EQ(length, std::strlen(c.name));
        EXPECT_EQ(std::string(buffer), c.name);
    }
    // The extension counts in capitals as well. In "x.png/page" the dot belongs to the folder's
    // name and the file has no extension, so no format is found.
    const struct {
        const char *name;
        const char *format;  // null: no format written here
    } formats[] = {{"x.TIF", "tiff"}, {"x.tiff", "tiff"}, {"out/p-%d.jpeg", "jpeg"}, {"x.jpg", "jpeg"},
                   {"x.pgm", "pgm"},  {"x.bmp", nullptr}, {"x.png/page", nullptr}, {"page", nullptr}};
    for (const auto &c : formats) {
        const char *format = nerix_render_format_of_name(c.name);
        EXPECT_EQ(format == nullptr ? "(none)" : std::string(format), c.format == nullptr ? "(none)" : c.format)
            << c.name;
    }
    EXPECT_STREQ(nerix_render_format_extension("png-gray"), "png");
    EXPECT_STREQ(nerix_render_format_extension("jpeg"), "jpg");
    EXPECT_STREQ(nerix_render_format_extension("tiff-mono"), "tif");
    EXPECT_EQ(nerix_render_format_extension("raw"), nullptr);  // the sink's raster, no file's format

    // Too small a buffer: the length, and as much of the name as fits.
    char small[4];
    // The return value is the full length, 10 for "page-1.png", which tells a caller how large a
    // buffer to bring. Four bytes hold three characters and the terminating null.
    EXPECT_EQ(nerix_render_output_name("page-%d.png", 1, small, sizeof small), 10u);
    EXPECT_EQ(std::string(small), "pag");
}

// nerix-render's --help is written from the table: every option of the
// command line is in it, and the engine's own are not.
TEST(RenderOptionsTest, TheToolsHelpShowsEveryOptionOfTheCommandLine) {
    ProcessResult help = RunProgram({NERIX_RENDER, "--help"}, ErrorsApart());
    ASSERT_EQ(help.exitCode, 0) << help.errors;
    for (int index = 0; index < nerix_render_option_count(); ++index) {
        nerix_render_option info = {};
        info.struct_size = sizeof info;
        ASSERT_EQ(nerix_render_option_info(index, &info), 1);
        // The label is searched with a space or line end behind it, so that an option whose name
        // begins another's is not found inside the longer one. Comparing with engine_only checks
        // both directions: a shown option must be there, an engine option must not.
        std::string label = std::string("--") + info.name + (info.takes_value ? std::string("=") + info.value_name : "");
        EXPECT_EQ(help.output.find(label + " ") != std::string::npos ||
                      help.output.find(label + "\n") != std::string::npos,
                  info.engine_only == 0)
            << label;
    }
    // Lines wrapped to a terminal's width.
    size_t start = 0;
    // The step moves start behind the line end just measured before it looks for the next one, so
    // end - start is the line's length without its line end.
    for (size_t end = help.output.find('\n'); end != std::string::npos; end = help.output.find('\n', start = end + 1))
        EXPECT_LE(end - start, 80u) << help.output.substr(start, end - start);
}

#ifdef NERIX_RENDER_TEST_ROW
// One row added to the table (the test build's "test-row", with gs's
// -dTestRow) and nothing else: the command line, its messages, --help and
// gs's spelling have it.
TEST(RenderOptionsTest, ARowAddedToTheTableIsTheToolsWithoutAnotherEdit) {
    ProcessResult help = RunProgram({NERIX_RENDER_TEST_ROW, "--help"}, ErrorsApart());
    ASSERT_EQ(help.exitCode, 0) << help.errors;
    // The whole line with its spaces is compared, so the test also holds the help's column layout
    // in place.
    EXPECT_NE(help.output.find("      --test-row=N          a row of the option table's test build\n"),
              std::string::npos)
        << help.output;
    // The value apart, the value joined with an equals sign, and the gs spelling. 12 lies outside
    // the row's 0 to 9, so a refusal that names the value proves that the option was recognised
    // and its argument read.
    for (const std::vector<std::string> &line :
         {std::vector<std::string>{"--test-row", "12", "x.ps"}, {"--test-row=12", "x.ps"}, {"-dTestRow=12", "x.ps"}}) {
        std::vector<std::string> arguments = {NERIX_RENDER_TEST_ROW};
        arguments.insert(arguments.end(), line.begin(), line.end());
        ProcessResult run = RunProgram(arguments, ErrorsApart());
        SCOPED_TRACE(line.front());
        EXPECT_EQ(run.exitCode, 2);
        // The message gives the long name for the three spellings alike, the gs one included.
        EXPECT_NE(run.errors.find("nerix-render: --test-row: '12' is not a whole number from 0 to 9"), std::string::npos)
            << run.errors;
    }
    // The tool of the real table has no such option.
    ProcessResult plain = RunProgram({NERIX_RENDER, "--test-row", "1", "x.ps"}, ErrorsApart());
    EXPECT_EQ(plain.exitCode, 2);
    EXPECT_NE(plain.errors.find("unrecognized option '--test-row'"), std::string::npos) << plain.errors;
}
#endif

// ---- errors, time-outs, cancel ---------------------------------------------------

TEST_F(EngineTest, APostScriptErrorReportsItsNameOperatorAndPage) {
    std::string document = folder / "error.ps";
    // The first page is complete before the error, and the error falls after text was drawn on the
    // second. That is why one page is counted and collected below while the error names page 2.
    WriteFile(document,
              "/Helvetica findfont 20 scalefont setfont 72 700 moveto (one) show showpage\n"
              "72 700 moveto (two) show nosuchop showpage\n");
    const std::string server = ServerPath();
    const char *names[] = {"server"};
    const char *values[] = {server.c_str()};
    c_collected collected = {};
    nerix_render_result result = {};
    EXPECT_EQ(c_render(document.c_str(), names, values, 1, nullptr, &collected, &result),
              NERIX_RENDER_POSTSCRIPT_ERROR);
    EXPECT_EQ(result.status, NERIX_RENDER_POSTSCRIPT_ERROR);
    EXPECT_EQ(std::string(result.error_name), "undefined");
    EXPECT_EQ(std::string(result.error_operator), "nosuchop");
    EXPECT_EQ(result.error_page, 2);
    EXPECT_EQ(result.pages, 1);
    EXPECT_EQ(collected.count, 1);
    EXPECT_NE(std::string(result.message).find("/undefined in nosuchop"), std::string::npos) << result.message;
    c_collected_free(&collected);
    EXPECT_TRUE(NoSessionFolderLeft());
}

// A document that ran to its end lets its server end while its last page is
// still being encoded and handed over: the server's own end (the
// interpreter's, its library's) waits for no page.
TEST_F(EngineTest, TheServerEndsWhileTheLastPageIsStillHandedOver) {
    std::string document = folder / "one.ps";
    WriteFile(document, "%!PS\n0 0 1 setrgbcolor 72 72 144 144 rectfill showpage\n");
    // Held by pointer, so that the renderer can be ended before the check for session folders
    // while the sink, which refers to it, is still in scope. The sink must not be used after that.
    auto renderer = std::make_unique<nerix::Renderer>();
    class WaitingSink : public nerix::PageSink {
    public:
        explicit WaitingSink(nerix::Renderer &of) : renderer(of) {}
        // Holds on to the page until the server's process is gone, for ten seconds at most. If the
        // server's end waited for the page, the two would wait for each other; the limit breaks
        // that and leaves serverGone false, so the test fails instead of hanging.
        bool Page(const nerix::RenderedPage &) override {
            long pid = renderer.ServerProcessId();
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ProcessGone(pid) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            serverGone = ProcessGone(pid);
            ++pages;
            return true;
        }
        nerix::Renderer &renderer;
        bool serverGone = false;
        int pages = 0;
    } sink(*renderer);
    nerix::RenderResult result = renderer->RenderToSink(document, WithServer({{"resolution", "30"}}), &sink);
    EXPECT_EQ(result.Status(), nerix::RenderStatus::Ok) << result.Message();
    EXPECT_EQ(sink.pages, 1);
    EXPECT_TRUE(sink.serverGone);
    renderer.reset();
    EXPECT_TRUE(NoSessionFolderLeft());
}

TEST_F(EngineTest, ALoopingDocumentEndsAtItsTimeoutWithItsServerAndFolderGone) {
    std::string document = folder / "loop.ps";
    WriteFile(document, "%!PS\n{} loop\n");
    nerix::Renderer renderer;
    // Filled by the watcher during the run, because the test needs the server's id after the
    // time-out has ended that server. Other than in the kept-server test, the latest id seen is
    // the one that stays.
    std::atomic<long> pid{0};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            long seen = renderer.ServerProcessId();
            if (seen > 0) pid = seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto started = std::chrono::steady_clock::now();
    nerix::RenderResult result = renderer.Render(document, WithServer({{"timeout", "1500"}}), folder / "p-%d.png", nullptr);
    // Measured on the steady clock, which a change of the system's time does not move.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    done = true;
    watcher.join();
    EXPECT_EQ(result.Status(), nerix::RenderStatus::Timeout) << result.Message();
    EXPECT_NE(result.Message().find("timeout"), std::string::npos) << result.Message();
    // The time-out itself is the behaviour: it ends the run, not the document.
    EXPECT_GE(seconds, 1.4);
    // The lower bound sits a little under the 1.5 seconds asked for; the upper one is wide, for
    // slow machines, and just rules out a run that the time-out did not end.
    EXPECT_LT(seconds, 30);
    // The checks below need a real id: for 0, ProcessGone is false and the search for shared
    // objects would look for the wrong name.
    ASSERT_GT(pid.load(), 0);
    EXPECT_TRUE(ProcessGone(pid)) << pid.load();
    EXPECT_TRUE(NoSessionFolderLeft());
    // The hyphens around the id keep a server numbered 123 from matching the objects of 1234 or
    // 5123.
    EXPECT_TRUE(SharedObjectsNamed("-" + std::to_string(pid.load()) + "-").empty());
    // The document must be the folder's one visible file: the run that was cut short leaves no
    // page behind, finished or partial.
    EXPECT_EQ(FilesIn(folder.Path()), (std::set<std::string>{"loop.ps"}));
}

TEST_F(EngineTest, CancelFromAnotherThreadEndsARender) {
    std::string document = folder / "loop.ps";
    WriteFile(document, "%!PS\n{} loop\n");
    nerix_render_result result = {};
    // The document never ends by itself, so the run can return in good time only through the
    // cancel that comes after 500 ms; the bound below leaves ample room for a slow machine.
    long after = c_render_cancelled_after(document.c_str(), ServerPath().c_str(), 500, &result);
    EXPECT_EQ(result.status, NERIX_RENDER_CANCELLED);
    EXPECT_EQ(std::string(result.message), "cancelled");
    EXPECT_LT(after, 10000);
    EXPECT_TRUE(NoSessionFolderLeft());
}

TEST_F(EngineTest, CancelFromASecondThreadUnblocksASync) {
    // C++: Sync blocked on a looping document in one thread, Cancel in this one.
    nerix::Client client;
    ASSERT_TRUE(client.Start(DefaultOptions(), {}));
    ASSERT_TRUE(client.Write("{} loop\n"));
    // Both flags start at the opposite of what is expected in the end, so a thread that stored
    // nothing cannot pass.
    std::atomic<bool> synced{true};
    std::atomic<bool> returned{false};
    std::thread syncing([&] {
        synced = client.Sync();
        returned = true;
    });
    // Gives the other thread time to get into Sync; the check that follows shows that the call is
    // still blocked, so the cancel really has something to unblock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    // Asked before the cancel, which ends the server, so that the id is still there to check
    // afterwards.
    long pid = client.ServerProcessId();
    client.Cancel();
    // The join makes sure that synced is final before it is read. It returns only once Sync has,
    // so a cancel without effect would hold the test here.
    syncing.join();
    EXPECT_FALSE(synced);
    EXPECT_EQ(client.LastError(), "cancelled");
    // A cancelled client stays cancelled: later writes are refused and do not start another
    // server.
    EXPECT_FALSE(client.Write("showpage\n"));
    EXPECT_TRUE(ProcessGone(pid));

    // C: the same through nerix_client_cancel.
    int syncResult = -1;
    // Begins with a value that no measured time has; syncResult likewise starts at -1, as 0 is the
    // answer expected of the cancelled call.
    long returnedAfterMs = -1;
    char error[256] = "";
    ASSERT_EQ(c_session_cancel_unblocks_sync(ServerPath().c_str(), 300, &syncResult, &returnedAfterMs, error,
                                             sizeof error),
              1);
    EXPECT_EQ(syncResult, 0);
    EXPECT_EQ(std::string(error), "cancelled");
    EXPECT_LT(returnedAfterMs, 10000);
    EXPECT_TRUE(NoSessionFolderLeft());
}

TEST_F(EngineTest, TheCSessionReportsErrorsAndADeadServer) {
    // name and op have to stay the same size: the call below passes one size, that of name, for
    // both.
    char name[64] = "", op[64] = "", death[256] = "";
    int errors = 0;
    ASSERT_EQ(c_session_errors_and_death(ServerPath().c_str(), name, op, sizeof name, &errors, death, sizeof death), 1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(std::string(name), "undefined");
    EXPECT_EQ(std::string(op), "nosuchop");
    // Signal 9 is SIGKILL, which a process cannot catch, so the server had no chance to report its
    // own end and the message has to come from the client's side.
    EXPECT_EQ(std::string(death), "the server died (signal 9)");
    EXPECT_TRUE(NoSessionFolderLeft());
}

}  // namespace
