// The host with the installed interpreter library, its output going through a
// real ChannelWriter to a peer process that plays the client's reader.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gsapi.h"
#include "files.h"
#include "peer_process.h"
#include "run_program.h"
#include "temporary_folder.h"
#include "channel.h"

namespace Nerix::Test {
namespace {


class InterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.Path().empty());
        std::filesystem::create_directory(folder / "registry");
        setenv("NERIX_REGISTRY_ROOT", (folder / "registry").c_str(), 1);
        unsetenv("NERIX_DEBUG_FILE_MAPPING");
        static int serial = 0;
        region = "nerix-gsapi-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        ASSERT_TRUE(peer.Start({NERIX_GSAPI_PEER, region, folder.Path()}, "ready"));
        writer = std::make_unique<ChannelWriter>(region.c_str(), 0);
        ASSERT_NE(writer->Block(), nullptr);
    }

    void TearDown() override {
        host.reset();
        peer.Terminate();
        writer.reset();
        unsetenv("NERIX_REGISTRY_ROOT");
    }

    void StartHost() {
        host = std::make_unique<GsHost>();
        ASSERT_TRUE(host->BindLibrary());
        host->BindOutput(writer.get(), INFINITE);
        ASSERT_TRUE(host->Start());
    }

    void Run(const std::string &postscript) { host->Run(postscript.data(), static_cast<DWORD>(postscript.size())); }

    // Shuts the interpreter down while the peer still answers, then lets the
    // peer end and hands back what it received.
    std::string FinishAndCollect() {
        host.reset();
        const char quit[] = "\nNERIX-PEER-QUIT\n";
        EXPECT_TRUE(writer->WriteAll(quit, sizeof(quit) - 1, 10000));
        EXPECT_TRUE(peer.WaitForExit(std::chrono::seconds(30)));
        return ReadFile(folder / "text.bin");
    }

    TemporaryFolder folder{"interp"};
    std::string region;
    PeerProcess peer;
    std::unique_ptr<ChannelWriter> writer;
    std::unique_ptr<GsHost> host;
};

TEST_F(InterpreterTest, StandardOutputAndErrorReachTheOutputRing) {
    StartHost();
    Run("(hello from PostScript\\n) print flush\n");
    Run("(%stderr) (w) file dup (and from standard error\\n) writestring flushfile\n");
    // More than the ring holds, so that the writer has to wait for the peer.
    Run("0 1 2999 { =only ( ) print } for (\\nEND\\n) print flush\n");
    std::string text = FinishAndCollect();
    EXPECT_NE(text.find("hello from PostScript\n"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("and from standard error\n"), std::string::npos) << text.substr(0, 400);
    std::string counted;
    for (int number = 0; number < 3000; ++number) counted += std::to_string(number) + " ";
    EXPECT_NE(text.find(counted + "\nEND\n"), std::string::npos);
}

TEST_F(InterpreterTest, FileProtectionStaysOn) {
    // The interpreter lets PostScript write into the temporary folder, where
    // it keeps its scratch files; anywhere else is closed to it. The build may
    // itself live under /tmp, so the temporary folder is moved into a private
    // one and the test writes beside it.
    std::string outside = (std::filesystem::current_path() / ("nerix-gsapi-protect-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(outside + "/scratch");
    const char *savedTemporary = getenv("TMPDIR");
    std::string restoreTemporary = savedTemporary != nullptr ? savedTemporary : "";
    setenv("TMPDIR", (outside + "/scratch").c_str(), 1);
    StartHost();
    if (savedTemporary != nullptr) {
        setenv("TMPDIR", restoreTemporary.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    std::string created = outside + "/created.txt";
    Run("{ (/etc/passwd) (r) file 100 string readstring pop print } stopped { (READ-REFUSED\\n) print } if\n"
        "{ (" + created + ") (w) file dup (x) writestring closefile } stopped { (WRITE-REFUSED\\n) print } if\n"
        "flush\n");
    std::string text = FinishAndCollect();
    EXPECT_NE(text.find("READ-REFUSED"), std::string::npos) << text;
    EXPECT_NE(text.find("WRITE-REFUSED"), std::string::npos) << text;
    EXPECT_EQ(text.find("root:"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(created));
    std::filesystem::remove_all(outside);
}

// A page with colours, a line at an angle, a curve and text, on a width whose
// rows need padding in the display format.
constexpr int PageWidth = 201;
constexpr int PageHeight = 103;
const char *const Drawing =
    "1 0 0 setrgbcolor 10 10 80 40 rectfill\n"
    "0 0.5 1 setrgbcolor 140 50 40 0 360 arc fill\n"
    "0.2 0.8 0.3 setrgbcolor 3 setlinewidth 0 0 moveto 200 102 lineto stroke\n"
    "0 0 0 setrgbcolor /Helvetica findfont 24 scalefont setfont 20 70 moveto (Nerix) show\n";

// RGB, 8 bits a component, red first, top row first, rows padded to a
// pointer. Bottom-first formats turn the device's y axis around, which moves a
// few edge pixels against the reference's rasterisation.
constexpr unsigned DisplayFormat = 0x804;

struct Ppm {
    int width = 0;
    int height = 0;
    std::string pixels;
};

// A binary PPM as the interpreter writes it, comment lines included.
Ppm ReadPpm(const std::string &path) {
    Ppm image;
    std::string data = ReadFile(path);
    std::vector<int> numbers;
    size_t at = 2;
    if (data.compare(0, 2, "P6") != 0) return image;
    while (numbers.size() < 3 && at < data.size()) {
        if (data[at] == '#') {
            at = data.find('\n', at);
            if (at == std::string::npos) return image;
        } else if (isdigit(static_cast<unsigned char>(data[at]))) {
            size_t end = at;
            while (end < data.size() && isdigit(static_cast<unsigned char>(data[end]))) ++end;
            numbers.push_back(std::stoi(data.substr(at, end - at)));
            at = end;
            continue;
        }
        ++at;
    }
    if (numbers.size() != 3 || numbers[2] != 255) return image;
    image.width = numbers[0];
    image.height = numbers[1];
    image.pixels = data.substr(at + 1);
    return image;
}

TEST_F(InterpreterTest, DisplayPagesAreSharedThroughNamedMappings) {
    // The interpreter's own rendering of the same drawing.
    std::string reference = folder / "reference.ppm";
    std::string source = folder / "page.ps";
    {
        FILE *file = std::fopen(source.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fprintf(file, "<< /PageSize [%d %d] >> setpagedevice\n%sshowpage\n", PageWidth, PageHeight, Drawing);
        std::fclose(file);
    }
    ProcessResult rendered = RunProgram(
        {"/usr/bin/gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r72",
         "-sOutputFile=" + reference, source});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.output;
    Ppm expected = ReadPpm(reference);
    ASSERT_EQ(expected.width, PageWidth);
    ASSERT_EQ(expected.height, PageHeight);
    ASSERT_EQ(expected.pixels.size(), static_cast<size_t>(PageWidth * PageHeight * 3));

    setenv("NERIX_DEBUG_FILE_MAPPING", "1", 1);
    std::string tracePath = folder / "trace.txt";
    fflush(stderr);
    int savedStderr = dup(2);
    int traceFile = open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(traceFile, 2);
    close(traceFile);

    StartHost();
    char page[512];
    std::snprintf(page, sizeof(page),
                  "<< /OutputDevice /display /DisplayFormat 16#%x /HWResolution [72 72] /PageSize [%d %d]\n"
                  "   /EndPage { exch pop 2 ne dup { (\\nNERIX-PAGE-READY\\n) print 20000 string print flush } if }\n"
                  ">> setpagedevice\n",
                  DisplayFormat, PageWidth, PageHeight);
    Run(page);
    Run(std::string(Drawing) + "showpage\n");
    // Back to no output device: the display device closes.
    Run("<< /OutputDevice /nullpage >> setpagedevice (\\nCLOSED\\n) print flush\n");
    std::string text = FinishAndCollect();

    fflush(stderr);
    dup2(savedStderr, 2);
    close(savedStderr);
    unsetenv("NERIX_DEBUG_FILE_MAPPING");

    EXPECT_NE(text.find("NERIX-PAGE-READY"), std::string::npos);
    EXPECT_NE(text.find("CLOSED"), std::string::npos);

    // The messages: the device opens, its images are announced, it closes.
    std::vector<std::string> messages = ReadLines(folder / "messages.txt");
    ASSERT_GE(messages.size(), 3u);
    unsigned device = 0;
    ASSERT_EQ(std::sscanf(messages.front().c_str(), "device opened=1 device=%x", &device), 1) << messages.front();
    char closing[64];
    std::snprintf(closing, sizeof(closing), "device opened=0 device=%08x", device);
    EXPECT_EQ(messages.back(), closing);

    std::vector<std::string> names;
    unsigned newestSize = 0;
    for (size_t index = 1; index + 1 < messages.size(); ++index) {
        const std::string &line = messages[index];
        char name[128], headerName[128];
        unsigned size = 0, messageDevice = 0, headerSize = 0, headerHandle = 1, headerDevice = 0;
        size_t view = 0;
        ASSERT_EQ(std::sscanf(line.c_str(),
                              "image name=%127s size=%u device=%x header size=%u handle=%x device=%x name=%127s view=%zu",
                              name, &size, &messageDevice, &headerSize, &headerHandle, &headerDevice, headerName,
                              &view),
                  8)
            << line;
        EXPECT_EQ(std::string(name).rfind("ghost-display-" + std::to_string(getpid()) + "-", 0), 0u) << line;
        EXPECT_STREQ(headerName, name);
        EXPECT_EQ(headerSize, size);
        EXPECT_EQ(messageDevice, device);
        EXPECT_EQ(headerDevice, device);
        EXPECT_EQ(headerHandle, 0u);  // no display handle was given to the interpreter
        EXPECT_GE(view, static_cast<size_t>(size) + 256);
        names.push_back(name);
        newestSize = size;
    }
    ASSERT_FALSE(names.empty());

    // The pixels the peer read at the end of the page are the reference's.
    size_t stride = (static_cast<size_t>(PageWidth) * 3 + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *);
    // The interpreter keeps its row table behind the rows.
    EXPECT_GE(newestSize, stride * PageHeight);
    std::string shared = ReadFile(folder / "pixels.bin");
    ASSERT_GE(shared.size(), stride * PageHeight);
    std::string converted;
    for (int row = 0; row < PageHeight; ++row) {
        converted.append(shared.data() + stride * static_cast<size_t>(row), static_cast<size_t>(PageWidth) * 3);
    }
    size_t differing = 0, first = converted.size();
    for (size_t index = 0; index < converted.size() && index < expected.pixels.size(); ++index)
        if (converted[index] != expected.pixels[index]) {
            ++differing;
            if (first == converted.size()) first = index;
        }
    EXPECT_TRUE(converted == expected.pixels)
        << "the shared page differs from the interpreter's own rendering in " << differing
        << " bytes, the first at row " << first / (PageWidth * 3) << " column " << first % (PageWidth * 3) / 3;

    // Each mapping was created once and closed once, in the trace's order;
    // none is left behind.
    std::vector<std::string> trace;
    for (const std::string &line : ReadLines(tracePath))
        if (line.rfind("gsapi: ", 0) == 0) trace.push_back(line);
    std::vector<std::string> created, closedHandles, createdHandles;
    for (const std::string &line : trace) {
        char name[128];
        char handle[16];
        if (std::sscanf(line.c_str(), "gsapi: CreateFileMapping %127s -> %8s", name, handle) == 2) {
            created.push_back(name);
            createdHandles.push_back(handle);
        } else if (std::sscanf(line.c_str(), "gsapi: CloseHandle %8s", handle) == 1) {
            EXPECT_EQ(std::string(handle).size(), 8u);
            closedHandles.push_back(handle);
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(created, names);
    EXPECT_EQ(closedHandles.size(), createdHandles.size());
    for (const std::string &handle : closedHandles)
        EXPECT_NE(std::find(createdHandles.begin(), createdHandles.end(), handle), createdHandles.end()) << handle;
    for (const std::string &name : names) EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
}

// The page events come only when the client asked for them in the server's
// environment, and then name the mapping that holds the raster, never a
// device value: the interpreter asks for a new raster with another device
// value after a size change.
TEST_F(InterpreterTest, PageEventsComeOnlyWhenAskedForAndNameTheRastersMapping) {
    struct Case {
        const char *request;  // null: the variable is not set
        bool events;
    };
    const Case cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request != nullptr ? c.request : "not set");
        if (c.request != nullptr)
            setenv(Nerix::PageEventsVariable, c.request, 1);
        else
            unsetenv(Nerix::PageEventsVariable);
        TearDown();
        SetUp();
        StartHost();
        char device[256];
        std::snprintf(device, sizeof(device),
                      "<< /OutputDevice /display /DisplayFormat 16#%x /HWResolution [72 72] /PageSize [40 30] >> "
                      "setpagedevice\n",
                      DisplayFormat);
        Run(device);
        Run("showpage copypage showpage << /PageSize [20 50] >> setpagedevice showpage\n");
        Run("<< /OutputDevice /nullpage >> setpagedevice\n");
        FinishAndCollect();
        unsetenv(Nerix::PageEventsVariable);

        // Each page event line, with the image announced last before it
        // standing in for the mapping the raster must lie in.
        std::vector<std::string> events;
        std::string newestImage;
        for (const std::string &line : ReadLines(folder / "messages.txt")) {
            char name[128];
            if (std::sscanf(line.c_str(), "image name=%127s", name) == 1) newestImage = name;
            if (line.rfind("page-event ", 0) != 0) continue;
            std::string expectedName = " name=" + newestImage + " ";
            EXPECT_NE(line.find(expectedName), std::string::npos) << line << " (newest image " << newestImage << ")";
            std::string withoutName = line;
            withoutName.replace(line.find(" name="), line.find(" offset=") - line.find(" name="), "");
            events.push_back(withoutName);
        }
        if (!c.events) {
            EXPECT_TRUE(events.empty()) << events.front();
            continue;
        }
        char format[16];
        std::snprintf(format, sizeof(format), "%x", DisplayFormat);
        auto event = [&](int kind, int width, int height, int raster, int copies, int flush) {
            return "page-event " + std::to_string(kind) + " offset=0 width=" + std::to_string(width) +
                   " height=" + std::to_string(height) + " raster=" + std::to_string(raster) + " format=" + format +
                   " copies=" + std::to_string(copies) + " flush=" + std::to_string(flush);
        };
        // Rows padded to the interpreter's default alignment: 60 bytes of 20
        // pixels take 64. copypage flushes the page as showpage does.
        std::vector<std::string> expected = {event(1, 40, 30, 120, 0, 0), event(2, 40, 30, 120, 1, 1),
                                             event(2, 40, 30, 120, 1, 1), event(2, 40, 30, 120, 1, 1),
                                             event(1, 20, 50, 64, 0, 0),  event(2, 20, 50, 64, 1, 1)};
        EXPECT_EQ(events, expected);
    }
}

TEST_F(InterpreterTest, ShutdownTimeoutBoundsEachWaitForAStalledClient) {
    StartHost();
    Run("<< /OutputDevice /display /DisplayFormat 16#30804 /PageSize [50 50] >> setpagedevice\n");
    Run("(NERIX-PEER-STALL\n) print flush\n");
    auto stalled = [this]() {
        std::vector<std::string> lines = ReadLines(folder / "messages.txt");
        return !lines.empty() && lines.back() == "stalled";
    };
    for (int tries = 0; tries < 1000 && !stalled(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(stalled());
    SetShutdownTimeout();

    // Text a few bytes beyond the ring's room: the writer waits for the
    // stalled client once, or twice when the interpreter hands the last bytes
    // over in two parts, and each wait ends after the shutdown time-out.
    const ChannelBlock *block = writer->Block();
    int32_t unread = (block->writePos - block->readPos + block->ringSize) % block->ringSize;
    int32_t room = block->ringSize - 1 - unread;
    auto started = std::chrono::steady_clock::now();
    Run(std::to_string(room + 8) + " string print flush\n");
    auto textDone = std::chrono::steady_clock::now();
    // The device closes on the way out; its message goes unanswered.
    host.reset();
    auto finished = std::chrono::steady_clock::now();
    auto milliseconds = [](auto duration) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    };
    EXPECT_GE(milliseconds(textDone - started), 900);
    EXPECT_LT(milliseconds(textDone - started), 6000);
    EXPECT_GE(milliseconds(finished - textDone), 900);
    EXPECT_LT(milliseconds(finished - textDone), 6000);
}

}  // namespace
}  // namespace Nerix::Test
