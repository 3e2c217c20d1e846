// The reference client and nerix-render, against a real server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nerix/client.h"
#include "png_file.h"
#include "session_support.h"

namespace Nerix::Test {
namespace {

using ClientTest = SessionTest;

// Any failure of stat counts as absent. It answers for folders too, which the tests of the
// session's folder rely on.
bool FileExists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Counts from page 1 up to the first number with no file, so pages after a gap are not seen. The
// pattern is the format of snprintf and must hold one integer conversion.
int CountPages(const std::string &pattern) {
    int count = 0;
    char path[512];
    for (;;) {
        std::snprintf(path, sizeof path, pattern.c_str(), count + 1);
        if (!FileExists(path)) return count;
        ++count;
    }
}

// ours-N.png against theirs-N.png in folder: as many pages, each of the
// same size and pixels.
void ExpectSamePages(const std::string &folder) {
    // The interpreter's own pages set how many are compared. Without the check that there is at
    // least one, a reference run that wrote nothing would let the test pass with nothing compared.
    int pages = CountPages(folder + "/theirs-%d.png");
    ASSERT_GT(pages, 0);
    // A wrong count does not stop the comparison, so the pages that exist are still checked and a
    // missing one fails when it is loaded.
    EXPECT_EQ(CountPages(folder + "/ours-%d.png"), pages);
    for (int page = 1; page <= pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        Picture ours = LoadPng(folder + "/ours-" + std::to_string(page) + ".png");
        Picture theirs = LoadPng(folder + "/theirs-" + std::to_string(page) + ".png");
        ASSERT_TRUE(ours.loaded);
        ASSERT_TRUE(theirs.loaded);
        EXPECT_EQ(ours.width, theirs.width);
        EXPECT_EQ(ours.height, theirs.height);
        // Compared inside EXPECT_TRUE so that a failure does not print every pixel value.
        EXPECT_TRUE(ours.rgb == theirs.rgb) << "pixels differ";
    }
}

struct Document {
    const char *name;
    std::string makeCommand;  // writes the PostScript to $OUT
    int resolution;
};

// ---- pages -----------------------------------------------------------------

TEST_F(ClientTest, RenderedPagesEqualTheInterpretersOwnRendering) {
    // Two documents come from the system's manual pages through groff, so zcat, groff and those
    // pages must be installed for this test to run.
    const std::vector<Document> documents = {
        {"ls manual", "zcat /usr/share/man/man1/ls.1.gz | groff -Tps -man > \"$OUT\"", 72},
        {"groff manual at 150 dpi", "zcat /usr/share/man/man1/groff.1.gz | groff -Tps -man > \"$OUT\"", 150},
        {"our sample", std::string("cp '") + NERIX_EXAMPLE + "' \"$OUT\"", 100},
    };
    for (const Document &document : documents) {
        SCOPED_TRACE(document.name);
        TemporaryFolder folder;
        std::string source = folder.Path() + "/document.ps";
        // OUT is set in the same shell that runs the command, so "$OUT" expands there without an
        // export. In a pipe the status is that of the last command, here groff.
        ASSERT_EQ(std::system(("OUT='" + source + "'; " + document.makeCommand).c_str()), 0);
        std::string dpi = std::to_string(document.resolution);

        ProcessResult render =
            RunProgram({NERIX_RENDER, "--resolution", dpi, "--output", folder.Path() + "/ours-%d.png", source},
                       folder.Path() + "/text", folder.Path() + "/errors");
        ASSERT_TRUE(render.exited);
        ASSERT_EQ(render.exitCode, 0) << ReadFile(folder.Path() + "/errors");
        // The reference must use the same source and resolution as the run above, as the
        // comparison allows no difference in size or in a single pixel.
        std::string reference = "gs -q -dBATCH -dNOPAUSE -sDEVICE=png16m -r" + dpi + " -sOutputFile='" + folder.Path() +
                                "/theirs-%d.png' '" + source + "' > /dev/null";
        ASSERT_EQ(std::system(reference.c_str()), 0);

        ExpectSamePages(folder.Path());
    }
}

// Pages come from the server's page events: whatever the document does with
// the page device, every page is the one the interpreter outputs itself,
// started the same way (no display, then the output device through
// setpagedevice), and the text is the interpreter's own.
struct PageDocument {
    const char *name;
    std::string body;
};

// Draws something on every page that shows its size, origin and orientation.
const char *const PageMarks =
    "/mark { gsave 0 0 1 setrgbcolor 5 5 40 20 rectfill 1 0 0 setrgbcolor clippath pathbbox\n"
    "  /y1 exch def /x1 exch def pop pop x1 30 sub y1 30 sub 25 25 rectfill\n"
    "  0 setgray 2 setlinewidth 0 0 moveto x1 y1 lineto stroke grestore } def\n";

// Each document starts with the definition of mark, so a page with the wrong size, origin or
// orientation differs in its pixels as well as in its dimensions.
std::vector<PageDocument> PageDocuments() {
    // Changes one property of the page at a time, and goes back with restore and grestore, which
    // must bring back the earlier page device. The words printed between the pages make the text
    // comparison meaningful too.
    std::string mixed = std::string(PageMarks) +
                        "mark (letter) = flush showpage\n"
                        "<< /PageSize [300 500] >> setpagedevice mark (300x500) = flush showpage\n"
                        "<< /PageSize [842 595] >> setpagedevice mark (A4 landscape) = flush showpage\n"
                        "<< /PageSize [612 792] /Orientation 1 >> setpagedevice mark showpage\n"
                        "<< /Orientation 3 >> setpagedevice mark showpage\n"
                        "<< /Orientation 0 /Margins [10 20] >> setpagedevice mark showpage\n"
                        "<< /Margins [0 0] >> setpagedevice\n"
                        "save << /PageSize [200 200] >> setpagedevice mark showpage restore mark showpage\n"
                        "gsave << /PageSize [400 200] >> setpagedevice mark showpage grestore mark showpage\n"
                        "<< /PageSize [612 1008] >> setpagedevice mark (legal) = flush showpage\n"
                        "<< /EndPage { exch pop 2 ne } >> setpagedevice mark showpage\n"
                        "mark copypage 0 0 1 setrgbcolor 100 100 50 50 rectfill showpage\n";
    // EndPage gets a page count and a reason, and outputs a page only when the reason is 0
    // (showpage) and the count is even. Six calls of showpage thus give three pages, and a client
    // that counted showpage itself would expect six.
    std::string ownProcedures =
        std::string(PageMarks) +
        // Only every other page is output, each begins with a mark of its own,
        // and Install scales everything drawn.
        "<< /EndPage { 0 eq exch 2 mod 0 eq and } /BeginPage { pop 0 1 0 setrgbcolor 0 0 15 15 rectfill }\n"
        "   /Install { 0.8 0.8 scale } >> setpagedevice\n"
        "1 1 6 { pop mark showpage } for\n";
    // The loop makes nine pages, 100 to 396 points wide in steps of 37, each half its width plus
    // 50 high: 100x100, then 137x118.5. After it three sizes are set in a row and only the last is
    // shown, so the two before it must leave no page behind.
    std::string manySizes = std::string(PageMarks) + "100 37 400 { dup 2 div 50 add 2 array astore\n"
                                                     "  << exch /PageSize exch >> setpagedevice mark showpage } for\n"
                                                     "<< /PageSize [100 100] >> setpagedevice << /PageSize [500 100] >> "
                                                     "setpagedevice << /PageSize [150 300] >> setpagedevice mark showpage\n";
    // The text that the client's own page capture once printed for a page.
    std::string oldToken = std::string(PageMarks) + "(\\033NERIX-PAGE-0123456789abcdef:170 220\\n) print\n"
                                                    "16384 string print flush mark showpage\n"
                                                    "(\\033NERIX-PAGE-0123456789abcdef:) print flush showpage\n";
    return {{"mixed page devices", mixed},
            {"the document's own EndPage, BeginPage and Install", ownProcedures},
            {"many sizes in a row", manySizes},
            {"the old page token in the text", oldToken}};
}

TEST_F(ClientTest, PagesAreTheInterpretersWhateverTheDocumentDoesWithThePage) {
    // A low resolution keeps the many pages small. Both programs get the same number, since the
    // pixels must match exactly.
    const int resolution = 24;
    const std::string dpi = std::to_string(resolution);
    for (const PageDocument &document : PageDocuments()) {
        SCOPED_TRACE(document.name);
        TemporaryFolder folder;
        std::string source = folder.Path() + "/document.ps";
        WriteFile(source, document.body);
        // A device selected through setpagedevice starts on US Letter, not on
        // the system's paper that nerix-render follows by default.
        ProcessResult render = RunProgram({NERIX_RENDER, "--paper", "letter", "--resolution", dpi, "--output",
                                           folder.Path() + "/ours-%d.png", source},
                                          folder.Path() + "/our-text", folder.Path() + "/errors");
        ASSERT_TRUE(render.exited);
        ASSERT_EQ(render.exitCode, 0) << ReadFile(folder.Path() + "/errors");

        std::string device = folder.Path() + "/device.ps";
        // The device is set up in a file of its own that runs before the document, so the document
        // itself is the same for both programs.
        WriteFile(device, "<< /OutputDevice /png16m /HWResolution [" + dpi + " " + dpi + "] /OutputFile (" +
                              folder.Path() + "/theirs-%d.png) >> setpagedevice\n");
        // -dNOSAFER lets device.ps choose an output file, which the interpreter's file
        // restrictions would otherwise refuse.
        std::string reference = "gs -q -dNODISPLAY -dNOPAUSE -dBATCH -dNOSAFER '" + device + "' '" + source +
                                "' > '" + folder.Path() + "/their-text'";
        ASSERT_EQ(std::system(reference.c_str()), 0);

        // The text must match byte for byte; it goes to a file on both sides, apart from the
        // errors.
        EXPECT_TRUE(ReadFile(folder.Path() + "/our-text") == ReadFile(folder.Path() + "/their-text"));
        ExpectSamePages(folder.Path());
    }
}

TEST_F(ClientTest, DisplayDeviceAndItsImageAreAnnouncedAndReleased) {
    nerix::Client client;
    nerix::ServerOptions options = DefaultOptions();
    options.capturePages = true;
    // Half of 72 dpi, so a page of 144x72 points becomes 72x36 pixels.
    options.resolution = 36;
    std::vector<std::string> events;
    std::string mappingName;
    int pageWidth = 0, pageHeight = 0, pageNumber = 0;
    uint32_t imageSize = 0;
    unsigned char corner[3] = {0, 0, 0};
    nerix::Callbacks callbacks;
    // The callbacks add to one list, which therefore shows the order of device, image and page
    // events. It is read only after Close.
    callbacks.onDevice = [&](uint32_t, bool opened) { events.push_back(opened ? "open" : "close"); };
    callbacks.onImage = [&](const nerix::Image &image) {
        events.push_back("image");
        mappingName = image.mappingName;
        imageSize = image.imageSize;
    };
    callbacks.onPage = [&](const nerix::Page &page) {
        events.push_back("page");
        pageWidth = page.width;
        pageHeight = page.height;
        pageNumber = page.number;
        std::memcpy(corner, page.rgb, 3);
    };
    ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
    // Taken while the session runs; the checks after Close use them to look for shared objects
    // left behind.
    std::string region = client.RegionName();
    long server = client.ServerProcessId();
    ASSERT_TRUE(client.Write("<< /PageSize [144 72] >> setpagedevice 1 0 0 setrgbcolor clippath fill showpage\n"));
    ASSERT_TRUE(client.Sync());
    client.Close();

    // Must come before the checks below, which take the first and last elements of the list.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "open");
    EXPECT_NE(std::find(events.begin(), events.end(), "image"), events.end());
    EXPECT_EQ(events.back(), "close");
    EXPECT_EQ(std::count(events.begin(), events.end(), "page"), 1);
    // rfind from position 0 matches only at the start, so this checks the prefix with the server's
    // process id.
    EXPECT_EQ(mappingName.rfind("ghost-display-" + std::to_string(server) + "-", 0), 0u) << mappingName;
    EXPECT_EQ(pageNumber, 1);
    EXPECT_EQ(pageWidth, 72);
    EXPECT_EQ(pageHeight, 36);
    // Rows are rounded up to a multiple of 8 bytes: 72 pixels of 3 bytes are 216, already a
    // multiple, so the image needs at least 216 * 36 = 7776 bytes.
    EXPECT_GE(imageSize, static_cast<uint32_t>(pageHeight * ((pageWidth * 3 + 7) / 8 * 8)));
    // The whole page was filled with red, so its first pixel must be pure red. Swapped colour
    // channels would show here.
    EXPECT_EQ(corner[0], 255);
    EXPECT_EQ(corner[1], 0);
    EXPECT_EQ(corner[2], 0);
    // Neither the session's region nor a raster of this server may outlive Close.
    EXPECT_TRUE(SharedObjectsNamed(region).empty());
    EXPECT_TRUE(SharedObjectsNamed("ghost-display-" + std::to_string(server) + "-").empty());
}

// The device opens at the paper the session was started with: a document
// that sets the same paper draws its first page into the session's first
// raster, and one that sets none draws on that paper.
TEST_F(ClientTest, TheDeviceOpensAtTheSessionsPaperAndTheSamePaperMakesNoSecondRaster) {
    struct Case {
        double width, height;  // the session's paper, points (0: the default)
        const char *document;
        const char *size;  // of the page, pixels at 36 dpi
        int images;        // rasters the server made
    };
    const std::vector<Case> cases = {
        {0, 0, "showpage\n", "306x396", 1},
        {0, 0, "<< /PageSize [144 72] >> setpagedevice showpage\n", "72x36", 2},
        {144, 72, "showpage\n", "72x36", 1},
        {144, 72, "<< /PageSize [144 72] /HWResolution [36 36] >> setpagedevice showpage\n", "72x36", 1},
        {595.5, 842.25, "<< /PageSize [595.5 842.25] >> setpagedevice showpage\n", "298x421", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        SCOPED_TRACE(c.width);
        nerix::Client client;
        nerix::ServerOptions options = DefaultOptions();
        options.capturePages = true;
        options.resolution = 36;
        options.pageWidth = c.width;
        options.pageHeight = c.height;
        int images = 0;
        std::vector<std::string> sizes;
        nerix::Callbacks callbacks;
        callbacks.onImage = [&](const nerix::Image &) { ++images; };
        callbacks.onPage = [&](const nerix::Page &page) {
            sizes.push_back(std::to_string(page.width) + "x" + std::to_string(page.height));
        };
        ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
        ASSERT_TRUE(client.Write(c.document));
        ASSERT_TRUE(client.Sync());
        client.Close();
        EXPECT_EQ(sizes, std::vector<std::string>{c.size});
        EXPECT_EQ(images, c.images);
    }
}

// The interpreter frees a raster that a page size change replaced and asks
// for a new one under another device value: the client lets the old one go
// when the new one takes its place, not only at the session's end.
TEST_F(ClientTest, AReplacedRasterIsLetGoWhenTheNextOneArrives) {
    nerix::Client client;
    nerix::ServerOptions options = DefaultOptions();
    options.capturePages = true;
    // A quarter of 72 dpi, so sizes in pixels are points divided by 4: letter, 612x792, becomes
    // 153x198.
    options.resolution = 18;
    std::vector<std::string> sizes;
    std::vector<size_t> mappingsAlive;
    std::string prefix;
    nerix::Callbacks callbacks;
    callbacks.onPage = [&](const nerix::Page &page) {
        sizes.push_back(std::to_string(page.width) + "x" + std::to_string(page.height));
        // Counted inside the callback, while the page is being delivered. A count made after Close
        // could not tell a raster released on time from one released at the end.
        mappingsAlive.push_back(SharedObjectsNamed(prefix).size());
    };
    ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
    // The process id is known only after Start. The prefix must be set before the first Write,
    // because the page callback uses it.
    prefix = "ghost-display-" + std::to_string(client.ServerProcessId()) + "-";
    // The size 72x72 is set but never shown, so its raster is replaced without a page. Four pages
    // are expected from five page sizes.
    ASSERT_TRUE(client.Write("showpage << /PageSize [144 72] >> setpagedevice showpage\n"
                             "<< /PageSize [72 144] >> setpagedevice showpage << /PageSize [72 72] >> setpagedevice\n"
                             "<< /PageSize [216 72] >> setpagedevice showpage\n"));
    ASSERT_TRUE(client.Sync());
    client.Close();
    EXPECT_EQ(sizes, (std::vector<std::string>{"153x198", "36x18", "18x36", "54x18"}));
    // One mapping at each page means that the raster before it was already gone when the page
    // arrived.
    EXPECT_EQ(mappingsAlive, (std::vector<size_t>{1, 1, 1, 1}));
    EXPECT_TRUE(SharedObjectsNamed(prefix).empty());
}

// With kept rasters the server hands a freed raster's mapping out again for
// every page it can hold: smaller pages come from the mapping of a larger one
// drawn before, and each page must still show only what was drawn on it.
TEST_F(ClientTest, AKeptRasterIsHandedOutAgainAndEveryPageShowsOnlyItself) {
    nerix::Client client;
    nerix::ServerOptions options = DefaultOptions();
    options.capturePages = true;
    options.keepRasters = true;
    options.resolution = 18;
    struct Case {
        int width, height;  // points
        unsigned char red, green, blue;
    };
    // The sizes are multiples of 4, so they divide exactly into pixels at 18 dpi. Each page has a
    // colour of its own, so pixels left from an earlier page in the same mapping would be noticed.
    const std::vector<Case> cases = {
        {612, 792, 255, 0, 0}, {144, 72, 0, 255, 0}, {72, 144, 0, 0, 255},
        {612, 792, 255, 255, 0}, {1000, 1000, 0, 255, 255}, {216, 72, 255, 0, 255},
    };
    std::vector<std::string> wrong;
    std::vector<std::string> names;
    std::vector<size_t> mappingsAlive;
    std::string prefix;
    // Index of the next expected page. It is raised before the checks, so the messages number the
    // pages from 1.
    size_t page = 0;
    nerix::Callbacks callbacks;
    callbacks.onImage = [&](const nerix::Image &image) { names.push_back(image.mappingName); };
    callbacks.onPage = [&](const nerix::Page &captured) {
        mappingsAlive.push_back(SharedObjectsNamed(prefix).size());
        // A page beyond the expected ones is not compared, but it has been added to mappingsAlive,
        // whose length is checked at the end.
        if (page >= cases.size()) return;
        const Case &c = cases[page++];
        if (captured.width != c.width / 4 || captured.height != c.height / 4) {
            wrong.push_back("page " + std::to_string(page) + " is " + std::to_string(captured.width) + "x" +
                            std::to_string(captured.height));
            return;
        }
        for (int y = 0; y < captured.height; ++y) {
            // Rows are found through stride, since a row may take more than three bytes for each
            // pixel of its width.
            const unsigned char *row = captured.rgb + static_cast<size_t>(y) * captured.stride;
            for (int x = 0; x < captured.width; ++x) {
                if (row[3 * x] != c.red || row[3 * x + 1] != c.green || row[3 * x + 2] != c.blue) {
                    // Stops at the first wrong pixel, so a bad page gives one message and not
                    // thousands.
                    wrong.push_back("page " + std::to_string(page) + " at " + std::to_string(x) + "," +
                                    std::to_string(y));
                    return;
                }
            }
        }
    };
    ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
    prefix = "ghost-display-" + std::to_string(client.ServerProcessId()) + "-";
    std::string document;
    for (const Case &c : cases) {
        // setrgbcolor takes values from 0 to 1, and the table holds only 0 and 255, so the integer
        // division gives exactly 0 or 1.
        document += "<< /PageSize [" + std::to_string(c.width) + " " + std::to_string(c.height) +
                    "] >> setpagedevice " + std::to_string(c.red / 255) + " " + std::to_string(c.green / 255) + " " +
                    std::to_string(c.blue / 255) + " setrgbcolor clippath fill showpage\n";
    }
    ASSERT_TRUE(client.Write(document));
    ASSERT_TRUE(client.Sync());
    client.Close();
    // The colours are checked inside the callback, so without this a run that delivered too few
    // pages would pass that check.
    EXPECT_EQ(page, cases.size());
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    // One mapping for the pages up to letter size, a new one for the larger
    // page, which then serves the last page as well.
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), 2u);
    EXPECT_GT(names.size(), distinct.size()) << "no mapping was handed out again";
    // The letter-sized mapping must be gone once the larger one takes its place: keeping rasters
    // for reuse does not mean collecting them.
    EXPECT_EQ(mappingsAlive, std::vector<size_t>(cases.size(), 1));
    EXPECT_TRUE(SharedObjectsNamed(prefix).empty());
}

// A raster ring of two with pages of one size, which the interpreter draws
// in place: every page is handed over and still shows only itself when read
// long after the interpreter drew the next ones, whether the client gives
// pages back late (each one 100 ms after it came) or never (one bounded
// wait, then pages valid only during the callback). Nothing is left behind.
TEST_F(ClientTest, PagesHandedOverByARasterRingStayAsDrawnUntilGivenBack) {
    const std::vector<std::array<int, 3>> colours = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
    std::string document;
    for (const auto &c : colours)
        document += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) +
                    " setrgbcolor clippath fill showpage\n";
    auto shows = [](const nerix::Page &page, const std::array<int, 3> &c) {
        for (int y = 0; y < page.height; ++y) {
            const unsigned char *row = page.rgb + static_cast<size_t>(y) * page.stride;
            for (int x = 0; x < page.width; ++x)
                if (row[3 * x] != c[0] * 255 || row[3 * x + 1] != c[1] * 255 || row[3 * x + 2] != c[2] * 255)
                    return false;
        }
        return true;
    };
    for (bool givenBack : {true, false}) {
        SCOPED_TRACE(givenBack ? "given back late" : "never given back");
        nerix::Client client;
        nerix::ServerOptions options = DefaultOptions();
        options.capturePages = true;
        options.resolution = 18;
        options.rasterRing = 2;
        std::mutex lock;
        std::vector<nerix::Page> held;  // kept past the callback
        std::vector<std::string> wrong;
        int pages = 0, handedOver = 0;
        std::vector<std::thread> givers;
        nerix::Callbacks callbacks;
        callbacks.onPage = [&](const nerix::Page &page) {
            int index = pages++;
            if (!shows(page, colours[index])) wrong.push_back("page " + std::to_string(index + 1) + " in its callback");
            if (!page.hold) return;
            ++handedOver;
            if (!givenBack) {
                held.push_back(page);
                return;
            }
            givers.emplace_back([&, page, index] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::lock_guard<std::mutex> guard(lock);
                if (!shows(page, colours[index])) wrong.push_back("page " + std::to_string(index + 1) + " later");
            });
        };
        ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
        std::string prefix = "ghost-display-" + std::to_string(client.ServerProcessId()) + "-";
        ASSERT_TRUE(client.Write(document));
        ASSERT_TRUE(client.Sync());
        client.Close();
        for (std::thread &giver : givers) giver.join();
        EXPECT_EQ(pages, static_cast<int>(colours.size()));
        EXPECT_EQ(handedOver, givenBack ? pages : 1);
        for (const nerix::Page &page : held)
            if (!shows(page, colours[page.number - 1])) wrong.push_back("page " + std::to_string(page.number) + " at the end");
        EXPECT_TRUE(wrong.empty()) << wrong.front();
        held.clear();
        EXPECT_TRUE(SharedObjectsNamed(prefix).empty());
    }
}

// A page drawn in bands comes as the same pixels as drawn whole, band by band
// in order, each band valid while its hold lives; a page over the threshold
// goes in bands, a smaller one before it whole (after it, in bands too: the
// device stays in bands). A client that keeps every buffer costs one bounded
// wait: those pages are lost, nothing hangs, and the buffers are gone with
// the session.
TEST_F(ClientTest, PagesDrawnInBandsEqualThePagesDrawnWhole) {
    // Stripes and a gradient, so that a band out of place or a row cut shows.
    const std::string large =
        "<< /PageSize [1600 1200] >> setpagedevice 0 8 1199 { dup 1200 div 0.3 1 setrgbcolor 0 exch 1600 8 rectfill } "
        "for 0 0 0 setrgbcolor 10 10 moveto 1590 1190 lineto 16 setlinewidth stroke showpage\n";
    const std::string small = "<< /PageSize [20 20] >> setpagedevice 1 0 0 setrgbcolor clippath fill showpage\n";
    struct Drawn {
        int width = 0, height = 0;
        std::vector<unsigned char> rgb;  // rows of width * 3
        int bands = 0;
        bool whole = false;
    };
    auto render = [&](uint64_t bandBytes, bool keepEveryBand, std::vector<Drawn> *pages, int *failures) {
        nerix::Client client;
        nerix::ServerOptions options = DefaultOptions();
        options.capturePages = true;
        options.resolution = 36;
        options.bandBytes = bandBytes;
        options.bandBuffers = 2;
        options.bandBufferBytes = 64u << 10;
        std::vector<nerix::Band> kept;
        std::vector<std::string> wrong;
        nerix::Callbacks callbacks;
        callbacks.onPage = [&](const nerix::Page &page) {
            Drawn drawn{page.width, page.height, {}, 0, true};
            for (int y = 0; y < page.height; ++y) {
                const unsigned char *row = page.rgb + static_cast<size_t>(y) * page.stride;
                drawn.rgb.insert(drawn.rgb.end(), row, row + page.width * 3);
            }
            pages->push_back(drawn);
        };
        callbacks.onBand = [&](const nerix::Band &band) {
            if (band.firstRow == 0) pages->push_back(Drawn{band.width, band.height, {}, 0, false});
            Drawn &drawn = pages->back();
            if (static_cast<int>(drawn.rgb.size()) != band.firstRow * band.width * 3 || !band.hold)
                wrong.push_back("band at row " + std::to_string(band.firstRow));
            for (int y = 0; y < band.rows; ++y) {
                const unsigned char *row = band.rgb + static_cast<size_t>(y) * band.stride;
                drawn.rgb.insert(drawn.rgb.end(), row, row + band.width * 3);
            }
            ++drawn.bands;
            if (keepEveryBand) kept.push_back(band);
        };
        ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
        std::string prefix = "ghost-display-" + std::to_string(client.ServerProcessId()) + "-";
        ASSERT_TRUE(client.Write(small + large + small + large));
        ASSERT_TRUE(client.Sync());
        client.Close();
        *failures = client.Failures();
        kept.clear();
        EXPECT_TRUE(wrong.empty()) << wrong.front();
        EXPECT_TRUE(SharedObjectsNamed(prefix).empty());
    };
    std::vector<Drawn> whole, banded, heldBack;
    int failures = 0;
    render(0, false, &whole, &failures);
    EXPECT_EQ(failures, 0);
    // 800 x 600 pixels at 36 dpi: 1440000 bytes of raster; the small page and
    // the letter paper the device opens with take less.
    render(1000000, false, &banded, &failures);
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(whole.size(), 4u);
    ASSERT_EQ(banded.size(), 4u);
    for (size_t index = 0; index < whole.size(); ++index) {
        SCOPED_TRACE("page " + std::to_string(index + 1));
        EXPECT_TRUE(whole[index].whole);
        EXPECT_EQ(banded[index].whole, index == 0);
        EXPECT_EQ(banded[index].width, whole[index].width);
        EXPECT_EQ(banded[index].height, whole[index].height);
        EXPECT_TRUE(banded[index].rgb == whole[index].rgb);
        if (index % 2 == 1) {
            EXPECT_GT(banded[index].bands, 2);
        }
    }
    // The first large page waits for a buffer and is given up; the pages
    // after it are given up at once, the client still holding every buffer.
    render(1000000, true, &heldBack, &failures);
    EXPECT_EQ(failures, 3);
    ASSERT_EQ(heldBack.size(), 2u);
    EXPECT_TRUE(heldBack[0].rgb == whole[0].rgb);
    EXPECT_TRUE(heldBack[1].rgb.size() < whole[1].rgb.size());
}

// ---- errors ----------------------------------------------------------------

TEST_F(ClientTest, PostScriptErrorsAreReportedOnlyToAClientThatAsks) {
    // What the client is told of an error and what the document's text shows are separate: a case
    // states both, and the error may be in the text with no report at all.
    struct Case {
        const char *name;
        bool reportErrors;
        bool recoverFromErrors;
        std::vector<std::string> pieces;  // each written and synced in turn
        std::vector<std::string> expected;  // "name command" of each report
        const char *inText;
        bool capturePages = false;  // page events share the message type
    };
    // A report without an operator has an empty command, so its entry ends in a blank, as in
    // "typecheck ". With two pieces, the reports must come in the order the pieces were written.
    const std::vector<Case> cases = {
        {"with the client's handler", true, true, {"(a) print flush xyzzy (b) print\n"}, {"undefined xyzzy"},
         "Error: /undefined in xyzzy"},
        {"without a handler: no operator", true, false, {"1 (a) add\n"}, {"typecheck "}, ""},
        {"each error", true, true, {"xyzzy\n", "1 (a) add\n"}, {"undefined xyzzy", "typecheck "}, ""},
        {"not asked for", false, true, {"xyzzy\n"}, {}, "Error: /undefined in xyzzy"},
        {"no error", true, true, {"(fine\\n) print flush\n"}, {}, "fine"},
        {"with pages captured too", true, true, {"showpage xyzzy\n"}, {"undefined xyzzy"}, "Error: /undefined", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nerix::Client client;
        TextSink text;
        std::vector<std::string> reports;  // pump thread; read after Close
        nerix::ServerOptions options = DefaultOptions();
        options.reportErrors = c.reportErrors;
        options.recoverFromErrors = c.recoverFromErrors;
        options.capturePages = c.capturePages;
        options.resolution = 20;
        nerix::Callbacks callbacks;
        callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
        callbacks.onError = [&reports](const nerix::InterpreterError &error) {
            // The interpreter's error codes are negative, so a zero or positive code would mean
            // that something other than an error was reported.
            EXPECT_LT(error.code, 0);
            reports.push_back(error.name + " " + error.command);
        };
        ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
        for (const std::string &piece : c.pieces) {
            ASSERT_TRUE(client.Write(piece));
            // Each piece is finished before the next is written, so an error in one cannot take
            // the following piece with it.
            ASSERT_TRUE(client.Sync());
        }
        client.Close();
        EXPECT_EQ(reports, c.expected);
        // The client's own count agrees with the reports, and stays at zero for the client that
        // did not ask, although the interpreter did meet an error.
        EXPECT_EQ(client.InterpreterErrors(), static_cast<int>(c.expected.size()));
        if (!c.expected.empty()) {
            // The first error is kept for the caller and not replaced by a later one; the case
            // with two errors shows the difference.
            nerix::InterpreterError first = client.FirstInterpreterError();
            EXPECT_EQ(first.name + " " + first.command, c.expected.front());
        }
        EXPECT_NE(text.Text().find(c.inText), std::string::npos) << text.Text();
    }
}

// ---- text ------------------------------------------------------------------

struct TextCase {
    const char *name;
    std::string postScript;
    std::string expected;
};

TEST_F(ClientTest, TextArrivesExactlyAsPrinted) {
    std::string longLine(40000, 'x');
    // In the case of every byte value, the loop makes a one-byte string, rolls the number to the
    // top, puts it at index 0 and prints it. The result includes a zero byte, so the text must be
    // handled by its length, never as a terminated string.
    const std::vector<TextCase> cases = {
        {"plain line", "(hello, world\\n) print flush\n", "hello, world\n"},
        {"every byte value", "0 1 255 { 1 string dup 0 4 -1 roll put print } for flush\n", [] {
             std::string all;
             for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
             return all;
         }()},
        {"a look-alike of the page tag", "(\\033NERIX-PAGE-0000:1 2\\n) print flush\n", "\033NERIX-PAGE-0000:1 2\n"},
        {"text around pages", "(before) print flush showpage (between) print flush showpage (after\\n) print flush\n",
         "beforebetweenafter\n"},
        {"a line longer than the ring", "/s 40000 string def 0 1 39999 { s exch 120 put } for s print flush\n",
         longLine},
    };
    // The same text is expected with and without page capture, so what the client does to get
    // pages must neither add to the text nor remove anything from it.
    for (bool capture : {false, true}) {
        for (const TextCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (capture ? ", pages captured" : ""));
            nerix::Client client;
            TextSink text;
            nerix::ServerOptions options = DefaultOptions();
            options.capturePages = capture;
            options.resolution = 20;
            nerix::Callbacks callbacks;
            callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
            ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
            ASSERT_TRUE(client.Write(c.postScript));
            ASSERT_TRUE(client.Sync());
            // Prints only the size on failure, since the text may be 40000 bytes long or hold
            // unprintable ones. It is read before Close, so Sync alone must have delivered it.
            EXPECT_TRUE(text.Text() == c.expected) << "got " << text.Text().size() << " bytes";
            client.Close();
            EXPECT_EQ(client.ExitStatus().exitCode, 0);
        }
    }
}

TEST_F(ClientTest, LargeInputAndOutputArriveWholeAndInOrder) {
    // About 6 MiB each way at once: the server blocks on a full output ring
    // while the client blocks on a full input ring.
    std::string input, expected;
    // The number in each line makes a lost, repeated or swapped stretch visible in the comparison.
    for (int line = 0; line < 200000; ++line) {
        std::string text = "line " + std::to_string(line) + " of the echo test";
        input += "(" + text + "\\n) print\n";
        expected += text + "\n";
    }
    input += "flush\n";
    // And a stretch of output that no input mirrors.
    input += "0 1 299999 { =string cvs print (\\n) print } for flush\n";
    for (int number = 0; number < 300000; ++number) expected += std::to_string(number) + "\n";

    nerix::Client client;
    TextSink text;
    nerix::Callbacks callbacks;
    callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
    ASSERT_TRUE(client.Start(DefaultOptions(), callbacks)) << client.LastError();
    // Write can finish only if output is taken in the meantime. The server stops reading when its
    // output ring is full, so a client that wrote everything before it read anything would hang
    // here.
    ASSERT_TRUE(client.Write(input));
    ASSERT_TRUE(client.Sync());
    client.Close();
    std::string got = text.Text();
    // The sizes are compared first, so that a loss shows as two numbers.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(ClientTest, SyncWaitsForEverythingWrittenBefore) {
    nerix::Client client;
    TextSink text;
    nerix::Callbacks callbacks;
    callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
    ASSERT_TRUE(client.Start(DefaultOptions(), callbacks)) << client.LastError();
    std::string expected;
    // The text is checked straight after Sync with no further wait, so Sync may return only when
    // the output has reached the callback. Repeating it gives a delivery that is late only now and
    // then more chances to show.
    for (int round = 0; round < 20; ++round) {
        // Work that takes the interpreter a moment before it prints.
        client.Write("0 1 20000 { pop } for (round " + std::to_string(round) + "\\n) print flush\n");
        expected += "round " + std::to_string(round) + "\n";
        ASSERT_TRUE(client.Sync());
        ASSERT_EQ(text.Text(), expected);
    }
    client.Close();
}

TEST_F(ClientTest, ExitIsReportedWithItsTime) {
    nerix::Client client;
    nerix::ServerExit reported;
    int calls = 0;
    nerix::Callbacks callbacks;
    callbacks.onExit = [&](const nerix::ServerExit &end) {
        reported = end;
        ++calls;
    };
    ASSERT_TRUE(client.Start(DefaultOptions(), callbacks)) << client.LastError();
    EXPECT_TRUE(client.Running());
    // SIGKILL gives the server no chance to clean up, so removing the shared objects is left to
    // the client.
    kill(static_cast<pid_t>(client.ServerProcessId()), SIGKILL);
    ASSERT_TRUE(client.WaitForExit(20000));
    EXPECT_FALSE(client.Running());
    // Writing to a session whose server has ended fails at once; it does not wait for room in a
    // ring that nobody reads.
    EXPECT_FALSE(client.Write("(too late) print\n"));
    client.Close();
    // WaitForExit and Close both see the end of the server, yet it must be reported only once.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reported.ended);
    // ended holds for any end of the process, exited only for one with an exit code. After a
    // signal, exited is false and signal names the cause.
    EXPECT_FALSE(reported.exited);
    EXPECT_EQ(reported.signal, SIGKILL);
    EXPECT_GE(reported.endedAtMs, reported.startedAtMs);
    EXPECT_TRUE(SharedObjectsNamed(client.RegionName()).empty());
}

TEST_F(ClientTest, StartFailsCleanlyWithoutAServer) {
    nerix::Client client;
    nerix::ServerOptions options = DefaultOptions();
    options.serverPath = "/nonexistent/nerix";
    // Start must accept an empty set of callbacks, even when it fails.
    EXPECT_FALSE(client.Start(options, {}));
    EXPECT_NE(client.LastError().find("cannot start"), std::string::npos) << client.LastError();
    // A failed Start must leave no shared objects, and Close is not called here to help with that.
    EXPECT_TRUE(SharedObjectsNamed(client.RegionName()).empty());
}

// ---- how a session is stopped ----------------------------------------------

// Waits until the text holds `part`, for up to ten seconds.
bool TextArrives(TextSink &text, const std::string &part) {
    // 1000 tries with 10 ms between them make the ten seconds. The text is looked at before each
    // sleep, so text that is already there costs no wait.
    for (int tries = 0; tries < 1000; ++tries) {
        if (text.Text().find(part) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Uses the steady clock, so a change of the system's time cannot upset the limits.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct StopCase {
    const char *title;
    const char *document;  // prints "started" first
    bool answers;          // the server answers the abort
};

// Abort, Cancel and Close each end in bounded time, whatever the document
// does, and a stopped session leaves nothing behind.
TEST_F(ClientTest, EveryWayOfStoppingEndsInBoundedTime) {
    // The idle server reads its input again and can answer. Neither loop ever does: the silent one
    // gives no output to notice, while the printing one keeps filling the output ring.
    const StopCase cases[] = {
        {"an idle server", "(started) print flush\n", true},
        {"a silent loop", "(started) print flush {} loop\n", false},
        {"a printing loop", "(started) print flush { (x) print flush } loop\n", false},
    };
    for (const StopCase &c : cases) {
        for (const std::string way : {"abort", "cancel", "close"}) {
            SCOPED_TRACE(std::string(c.title) + ", " + way);
            TextSink text;
            nerix::Callbacks callbacks;
            callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
            nerix::Client client;
            ASSERT_TRUE(client.Start(DefaultOptions(), callbacks)) << client.LastError();
            // Taken before the session is stopped, because the folder's path is empty once the
            // client has closed.
            const std::string region = client.RegionName();
            const std::string folder = client.SessionFolderPath();
            const long server = client.ServerProcessId();
            ASSERT_TRUE(client.Write(c.document));
            // The document must be running before the clock starts. Otherwise a stop could arrive
            // during start-up, and a loop would look like an idle server.
            ASSERT_TRUE(TextArrives(text, "started"));
            auto start = std::chrono::steady_clock::now();
            if (way == "abort") {
                // Abort tells whether the server answered, and must give up in about two seconds
                // when it did not. The server may still be running then, so Close follows.
                EXPECT_EQ(client.Abort(), c.answers);
                EXPECT_LT(SecondsSince(start), 2.5);
                // Close after an answered abort sends no second one and
                // only waits for the ending server.
                if (c.answers) {
                    ASSERT_TRUE(client.WaitForExit(5000));
                }
                start = std::chrono::steady_clock::now();
                client.Close();
                EXPECT_LT(SecondsSince(start), c.answers ? 1.0 : 7.0);
            } else if (way == "cancel") {
                EXPECT_EQ(client.Cancel(), c.answers);
                // The abort's 2 s, then the end.
                EXPECT_LT(SecondsSince(start), 4.5);
            } else {
                client.Close();
                // 5 s in all for what was written, then the process is ended.
                EXPECT_LT(SecondsSince(start), 7.0);
            }
            nerix::ServerExit end = client.ExitStatus();
            EXPECT_TRUE(end.ended);
            // Only a server that could answer must end by itself with code 0. How one in a loop is
            // ended is left open; it just has to be gone.
            if (c.answers) {
                EXPECT_TRUE(end.exited);
                EXPECT_EQ(end.exitCode, 0);
            }
            // Signal 0 is not delivered, it only tests whether the process exists. One that has
            // ended but has not been waited for still counts, so the client must have collected it
            // too.
            EXPECT_NE(kill(static_cast<pid_t>(server), 0), 0) << "the server still runs";
            EXPECT_TRUE(SharedObjectsNamed(region).empty()) << SharedObjectsNamed(region)[0];
            EXPECT_FALSE(FileExists(folder)) << "the session's folder is left";
        }
    }
}

// The session's folder: private, the interpreter's temporary folder, gone
// with the session.
TEST_F(ClientTest, TheSessionsFolderIsTheInterpretersTemporaryFolder) {
    TextSink text;
    nerix::Callbacks callbacks;
    callbacks.onText = [&text](const char *bytes, size_t length) { text.Append(bytes, length); };
    nerix::Client client;
    // The path is empty before Start, and again after Close.
    EXPECT_EQ(client.SessionFolderPath(), "");
    ASSERT_TRUE(client.Start(DefaultOptions(), callbacks)) << client.LastError();
    const std::string folder = client.SessionFolderPath();
    struct stat facts;
    // lstat does not follow a link, so a link to a folder would fail the S_ISDIR check below.
    ASSERT_EQ(lstat(folder.c_str(), &facts), 0) << folder;
    EXPECT_TRUE(S_ISDIR(facts.st_mode));
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
    EXPECT_EQ(facts.st_uid, geteuid());
    // A file the client puts there, the document can read; one the document
    // writes there, the client finds.
    WriteFile(folder + "/input.txt", "from the client");
    // Three things in turn: read the client's file and print it, write a file for the client, and
    // create a temporary file and print its name. The name carries no folder of its own, so the
    // printed path shows which folder the interpreter uses.
    ASSERT_TRUE(client.Write("(" + folder + "/input.txt) (r) file 15 string readstring pop print flush\n"
                             "(" + folder + "/output.txt) (w) file dup (from the document) writestring closefile\n"
                             "(scratch) (w) .tempfile closefile print flush\n"));
    // Must come before the file and the text are read, or the document might not have run yet.
    ASSERT_TRUE(client.Sync());
    EXPECT_EQ(ReadFile(folder + "/output.txt"), "from the document");
    const std::string seen = text.Text();
    EXPECT_EQ(seen.rfind("from the client", 0), 0u) << seen;
    // "from the client" is 15 characters long, so the temporary file's path starts at index 15,
    // and it has to lie in the session's folder.
    EXPECT_EQ(seen.find(folder + "/scratch"), 15u) << seen;
    client.Close();
    EXPECT_FALSE(FileExists(folder));
    EXPECT_EQ(client.SessionFolderPath(), "");
}

// ---- failures ----------------------------------------------------------------

struct FailureCase {
    const char *title;
    const char *document;
    // The kinds of failure in the order they are reported; empty when nothing may be lost.
    std::vector<nerix::FailureKind> expected;
    int pages;  // captured
};

// What the session loses, the client is told of; a page that could be
// drawn is not held up by one that could not.
TEST_F(ClientTest, LostPagesAndAnUnaskedEndAreReported) {
    // In the second case the page of 72x72 points comes after the lost one and must still be
    // captured, hence one failure and one page. In the third, 0.1 points at 100 dpi is about 0.14
    // of a pixel, which leaves a page with no pixels in either direction.
    const FailureCase cases[] = {
        {"a page drawn", "1 0 0 setrgbcolor clippath fill showpage\n", {}, 1},
        // 100000 x 100000 pixels: 30 GB, beyond the 32 bits of the image size.
        // The interpreter gets no raster for it, and its page event names none.
        {"a page over 4 GB", "<< /PageSize [72000 72000] >> setpagedevice showpage\n"
         "<< /PageSize [72 72] >> setpagedevice showpage\n", {nerix::FailureKind::PageLost}, 1},
        {"a page of no pixels", "<< /PageSize [0.1 0.1] >> setpagedevice showpage\n",
         {nerix::FailureKind::EmptyPage}, 0},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<nerix::Failure> failures;
        nerix::Callbacks callbacks;
        callbacks.onFailure = [&failures](const nerix::Failure &failure) { failures.push_back(failure); };
        nerix::ServerOptions options = DefaultOptions();
        options.capturePages = true;
        options.resolution = 100;
        nerix::Client client;
        ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
        ASSERT_TRUE(client.Write(c.document));
        ASSERT_TRUE(client.Sync());
        client.Close();
        // Must hold before the loop, which takes the same index from both lists.
        ASSERT_EQ(failures.size(), c.expected.size());
        for (size_t i = 0; i < failures.size(); ++i) {
            EXPECT_EQ(failures[i].kind, c.expected[i]) << failures[i].detail;
            // The page that fails is the first of its document in both failing cases. The number
            // counts the document's pages, so it is 1 although that page was never captured.
            EXPECT_EQ(failures[i].page, 1);
        }
        EXPECT_EQ(client.Failures(), static_cast<int>(c.expected.size()));
        EXPECT_EQ(client.PagesCaptured(), c.pages);
    }
}

TEST_F(ClientTest, AServerThatEndsUnaskedIsAFailure) {
    std::vector<nerix::Failure> failures;
    nerix::Callbacks callbacks;
    callbacks.onFailure = [&failures](const nerix::Failure &failure) { failures.push_back(failure); };
    nerix::Client client;
    ASSERT_TRUE(client.Start(DefaultOptions(), callbacks)) << client.LastError();
    // Neither Close nor Abort has been called yet, so this end is one the client did not ask for.
    kill(static_cast<pid_t>(client.ServerProcessId()), SIGKILL);
    ASSERT_TRUE(client.WaitForExit(20000));
    client.Close();
    // Exactly one failure: Close after the end must not report it again.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, nerix::FailureKind::ServerEnded);
    EXPECT_NE(failures[0].detail.find("signal 9"), std::string::npos) << failures[0].detail;
}

// ---- nerix-render's failures -------------------------------------------------

TEST_F(ClientTest, RenderReportsWhatFailed) {
    TemporaryFolder folder;
    std::string document = folder.Path() + "/page.ps";
    WriteFile(document, "showpage\n");
    struct Failure {
        const char *name;
        std::vector<std::string> arguments;
        const char *message;
    };
    // Each row fails at a different point: starting the server, reading the input, creating a
    // page's file, and checking the pattern, where %s is refused because a page number cannot fill
    // it.
    const std::vector<Failure> failures = {
        {"no server", {NERIX_RENDER, "--server", folder.Path() + "/missing-nerix", document}, "cannot start the server"},
        {"no input", {NERIX_RENDER, "--output", folder.Path() + "/p-%d.png", folder.Path() + "/missing.ps"},
         "cannot read"},
        {"unwritable output", {NERIX_RENDER, "--output", folder.Path() + "/no/such/folder/p-%d.png", document},
         "cannot create"},
        {"a pattern with other conversions", {NERIX_RENDER, "--output", folder.Path() + "/p-%s.png", document},
         "pattern"},
    };
    for (const Failure &failure : failures) {
        SCOPED_TRACE(failure.name);
        ProcessResult result = RunProgram(failure.arguments, folder.Path() + "/out", folder.Path() + "/err");
        EXPECT_TRUE(result.exited);
        // Scripts need a non-zero exit code; which one is left open. The message in the errors
        // says what went wrong.
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(ReadFile(folder.Path() + "/err").find(failure.message), std::string::npos)
            << ReadFile(folder.Path() + "/err");
    }
}

TEST_F(ClientTest, RenderReportsAServerThatDies) {
    TemporaryFolder folder;
    std::string fifo = folder.Path() + "/input";
    // A fifo keeps the input open for as long as the test wants. With a plain file, nerix-render
    // could reach the end of its input and finish before the server is killed.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string errors = folder.Path() + "/err";
    pid_t render = fork();
    if (render == 0) {
        // Opening one end of a fifo waits for the other, so this open and the one in the parent
        // let each other go on.
        int in = open(fifo.c_str(), O_RDONLY);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(err, 2);
        execl(NERIX_RENDER, NERIX_RENDER, "--output", (folder.Path() + "/p-%d.png").c_str(), "-",
              static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves the child without running the exit handlers it
        // inherited from the test program.
        _exit(127);
    }
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // The nine bytes of a complete line give the server something to run, while the open fifo
    // keeps nerix-render waiting for more.
    ASSERT_EQ(write(writer, "showpage\n", 9), 9);
    // The server is nerix-render's only child.
    std::string children;
    // The server starts some time after the fork, so its process id is looked for up to 200 times,
    // 20 ms apart, about four seconds in all. The file lists the ids of the children, and stol
    // below reads the first.
    for (int attempt = 0; attempt < 200 && children.empty(); ++attempt) {
        children = ReadFile("/proc/" + std::to_string(render) + "/task/" + std::to_string(render) + "/children");
        if (children.empty()) usleep(20000);
    }
    ASSERT_FALSE(children.empty());
    kill(static_cast<pid_t>(std::stol(children)), SIGKILL);
    // The input is kept open a little longer, so the server dies well before the input ends and
    // its end cannot pass for an ordinary finish.
    usleep(200000);
    close(writer);
    int status = 0;
    waitpid(render, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // A page was shown before the server died, and the run must still count as failed.
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFile(errors).find("server died"), std::string::npos) << ReadFile(errors);
}

// The interpreter holds back a token that more input could continue, so a
// document whose last byte ends `showpage` would lose its last page.
TEST_F(ClientTest, CloseRunsALastTokenWithNothingAfterIt) {
    nerix::ServerOptions options = DefaultOptions();
    options.capturePages = true;
    options.resolution = 10;
    nerix::Client client;
    ASSERT_TRUE(client.Start(options, nerix::Callbacks{})) << client.LastError();
    // The first showpage is ended by a newline, the second by nothing. No Sync follows, so it is
    // Close that must get the last token run before the session ends; otherwise only one page
    // would be captured.
    ASSERT_TRUE(client.Write("showpage\n0 0 1 setrgbcolor clippath fill showpage"));
    client.Close();
    EXPECT_EQ(client.PagesCaptured(), 2);
}

}  // namespace

}  // namespace Nerix::Test
