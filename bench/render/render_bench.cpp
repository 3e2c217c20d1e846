// Renders a multi-page document several ways and prints the figures:
//   server      through a Nerix server, every page handed by the client
//               (straight from the shared raster) to a page consumer
//   in-process  the interpreter's API with the display device in this
//               process, every page handed by display_page to the same
//               consumer at the same point (the interpreter waiting)
//   in-process, shared raster   the same, with the raster allocated in a
//               named shared mapping as the server does (the design's limit)
//   pipe        the interpreter writing ppmraw pages into a pipe that we read
// Three consumers: "copied" copies each page into private memory (a client
// that keeps the page), "read in place" reads every byte of it where it lies
// (a client that encodes or shows it from the raster), "left alone" returns at
// once (the cost of the hand-over itself). Also the server drawing the pages
// without capture (no page events, no hold). Then N servers at once against one
// after another, and the server's start time and resident memory beside the
// interpreter's own.
//
//   render_bench DOCUMENT.ps [RESOLUTION] [REPEATS] [MAX_SERVERS]
// MAX_SERVERS 0 leaves out the parallel sessions.
//   render_bench --capture-cost DOCUMENT.ps [RESOLUTION] [REPEATS]
// only the cost of capture: the server's pages left alone against drawn but
// not captured, interleaved, every repeat printed.
#include <cstddef>

#include <gdevdsp.h>
#include <iapi.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "nerix/client.h"

namespace {

constexpr size_t ChunkBytes = 16383;  // what one server segment holds at most
// What the client asks the server for: 8-bit RGB, top row first, rows on
// 8-byte boundaries.
constexpr unsigned DisplayFormat = 0x4 | 0x800 | (4u << 20);

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long StatusKilobytes(long pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

struct Result {
    double seconds = 0;      // start to last page
    double renderSeconds = 0;  // ready to last page
    int pages = 0;
    long serverPeakKb = -1;
};

// ---- what every variant does with a finished page ---------------------------

enum class Consumer { Copy, Read, None };

// Where the read-in-place consumer leaves its sums, so that no compiler
// drops the reading.
volatile uint64_t pagesChecksum = 0;

struct PageSink {
    Consumer consumer = Consumer::Copy;
    std::vector<unsigned char> copy;
    int pages = 0;

    // Called while the interpreter waits for the page to be taken.
    void Take(const unsigned char *rows, int width, int height, int stride) {
        ++pages;
        size_t rowBytes = static_cast<size_t>(width) * 3;
        if (consumer == Consumer::Copy) {
            copy.resize(rowBytes * height);
            for (int row = 0; row < height; ++row)
                std::memcpy(copy.data() + row * rowBytes, rows + static_cast<size_t>(row) * stride, rowBytes);
            return;
        }
        if (consumer == Consumer::None) return;
        // Eight bytes at a time, so that the pass is as fast as the memory.
        uint64_t sum = 0;
        size_t words = rowBytes / 8;
        for (int row = 0; row < height; ++row) {
            const unsigned char *pixel = rows + static_cast<size_t>(row) * stride;
            for (size_t i = 0; i < words; ++i) {
                uint64_t word;
                std::memcpy(&word, pixel + i * 8, 8);
                sum += word;
            }
            for (size_t i = words * 8; i < rowBytes; ++i) sum += pixel[i];
        }
        pagesChecksum = pagesChecksum + sum;
    }
};

// ---- through the server ------------------------------------------------------

// With capture false the server draws every page into the shared raster too,
// but sends no page events, so the client neither holds the interpreter nor
// sees the pages: what capture costs.
Result RenderThroughServer(const std::string &document, int resolution, Consumer consumer = Consumer::Copy,
                           bool capture = true) {
    Result result;
    PageSink sink;
    sink.consumer = consumer;
    nerix::ServerOptions options;
    options.serverPath = NERIX_SERVER;
    options.capturePages = capture;
    options.resolution = resolution;
    nerix::Callbacks callbacks;
    callbacks.onPage = [&](const nerix::Page &page) { sink.Take(page.rgb, page.width, page.height, page.stride); };
    double start = Now();
    nerix::Client client;
    if (!client.Start(options, callbacks)) {
        std::fprintf(stderr, "cannot start the server: %s\n", client.LastError().c_str());
        std::exit(1);
    }
    if (!capture)
        client.Write("<< /OutputDevice /display /DisplayFormat " + std::to_string(DisplayFormat) + " /HWResolution [" +
                     std::to_string(resolution) + " " + std::to_string(resolution) + "] >> setpagedevice\n");
    client.Sync();
    double ready = Now();
    client.Write(document);
    client.Sync();
    result.seconds = Now() - start;
    result.renderSeconds = Now() - ready;
    result.pages = sink.pages;
    result.serverPeakKb = StatusKilobytes(client.ServerProcessId(), "VmHWM:");
    client.Close();
    return result;
}

// ---- in-process, display device ----------------------------------------------

struct InProcessPages {
    unsigned char *image = nullptr;
    int width = 0, height = 0, raster = 0;
    PageSink sink;
    std::vector<std::pair<HANDLE, void *>> mappings;  // shared rasters
};
InProcessPages *inProcess = nullptr;

int NoOp(void *, void *) { return 0; }
int Presize(void *, void *, int, int, int, unsigned int) { return 0; }
int Size(void *, void *, int width, int height, int raster, unsigned int, unsigned char *image) {
    inProcess->image = image;
    inProcess->width = width;
    inProcess->height = height;
    inProcess->raster = raster;
    return 0;
}
int Page(void *, void *, int, int) {
    inProcess->sink.Take(inProcess->image, inProcess->width, inProcess->height, inProcess->raster);
    return 0;
}
// The raster in a named mapping of its own behind a 256-byte header, as the
// server allocates it.
void *SharedAlloc(void *, void *, unsigned long size) {
    static int counter = 0;
    std::string name = "render-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(size + 256), name.c_str());
    if (mapping == nullptr) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(mapping);
        return nullptr;
    }
    inProcess->mappings.emplace_back(mapping, view);
    return static_cast<unsigned char *>(view) + 256;
}
int SharedFree(void *, void *, void *memory) {
    auto &mappings = inProcess->mappings;
    for (auto it = mappings.begin(); it != mappings.end(); ++it) {
        if (static_cast<unsigned char *>(it->second) + 256 != memory) continue;
        UnmapViewOfFile(it->second);
        CloseHandle(it->first);
        mappings.erase(it);
        break;
    }
    return 0;
}
int Quiet(void *, const char *, int length) { return length; }
int NoInput(void *, char *, int) { return 0; }

Result RenderInProcess(const std::string &document, int resolution, Consumer consumer = Consumer::Copy,
                       bool sharedRaster = false) {
    InProcessPages pages;
    pages.sink.consumer = consumer;
    inProcess = &pages;
    display_callback callback = {};
    callback.size = sizeof callback;
    callback.version_major = DISPLAY_VERSION_MAJOR;
    callback.version_minor = DISPLAY_VERSION_MINOR;
    callback.display_open = NoOp;
    callback.display_preclose = NoOp;
    callback.display_close = NoOp;
    callback.display_presize = Presize;
    callback.display_size = Size;
    callback.display_sync = NoOp;
    callback.display_page = Page;
    if (sharedRaster) {
        callback.display_memalloc = SharedAlloc;
        callback.display_memfree = SharedFree;
    }

    double start = Now();
    void *instance = nullptr;
    gsapi_new_instance(&instance, nullptr);
    gsapi_set_stdio(instance, NoInput, Quiet, Quiet);
    gsapi_set_display_callback(instance, &callback);
    std::string format = "-dDisplayFormat=" + std::to_string(DisplayFormat);
    std::string dpi = "-r" + std::to_string(resolution);
    const char *argv[] = {"gs", "-dNOPAUSE", "-dQUIET", "-sDEVICE=display", format.c_str(), dpi.c_str()};
    gsapi_init_with_args(instance, 6, const_cast<char **>(argv));
    int exitCode = 0;
    gsapi_run_string_begin(instance, 0, &exitCode);
    double ready = Now();
    for (size_t offset = 0; offset < document.size(); offset += ChunkBytes) {
        size_t length = std::min(ChunkBytes, document.size() - offset);
        gsapi_run_string_continue(instance, document.data() + offset, static_cast<unsigned>(length), 0, &exitCode);
    }
    Result result;
    result.seconds = Now() - start;
    result.renderSeconds = Now() - ready;
    result.pages = pages.sink.pages;
    gsapi_run_string_end(instance, 0, &exitCode);
    gsapi_exit(instance);
    gsapi_delete_instance(instance);
    inProcess = nullptr;
    return result;
}

// ---- the interpreter's own program into a pipe -----------------------------

Result RenderIntoPipe(const std::string &path, int resolution, long *peakKb) {
    std::string command = "gs -q -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r" + std::to_string(resolution) +
                          " -sOutputFile=- '" + path + "'";
    Result result;
    double start = Now();
    FILE *pipe = popen(command.c_str(), "r");
    std::vector<char> buffer(1 << 20);
    size_t total = 0;
    size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) total += count;
    pclose(pipe);
    result.seconds = Now() - start;
    result.pages = -1;
    (void)total;
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    if (peakKb) *peakKb = usage.ru_maxrss;
    return result;
}

}  // namespace

// The capture's own cost a page: both ways from ready, one after the other in
// each repeat, so that both see the same machine.
int CaptureCost(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string document = ReadFile(argv[2]);
    int resolution = argc > 3 ? std::atoi(argv[3]) : 20;
    int repeats = argc > 4 ? std::atoi(argv[4]) : 21;
    std::vector<double> captured, uncaptured, differences;
    int pages = 0;
    for (int i = 0; i < repeats; ++i) {
        Result with = RenderThroughServer(document, resolution, Consumer::None, true);
        Result without = RenderThroughServer(document, resolution, Consumer::None, false);
        pages = with.pages;
        captured.push_back(with.renderSeconds);
        uncaptured.push_back(without.renderSeconds);
        differences.push_back((with.renderSeconds - without.renderSeconds) / std::max(pages, 1) * 1e6);
        std::printf("  repeat %2d: captured %.4f s, not captured %.4f s, %.2f us a page\n", i + 1, with.renderSeconds,
                    without.renderSeconds, differences.back());
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("%d pages at %d dpi, %d repeats: captured %.4f s, not captured %.4f s (medians); capture a page: "
                "median of the differences %.2f us, difference of the bests %.2f us\n",
                pages, resolution, repeats, median(captured), median(uncaptured), median(differences),
                (*std::min_element(captured.begin(), captured.end()) -
                 *std::min_element(uncaptured.begin(), uncaptured.end())) /
                    std::max(pages, 1) * 1e6);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--capture-cost") == 0) return CaptureCost(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: render_bench DOCUMENT.ps [RESOLUTION] [REPEATS] [MAX_SERVERS]\n");
        return 2;
    }
    std::string path = argv[1];
    int resolution = argc > 2 ? std::atoi(argv[2]) : 150;
    int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    int maxServers = argc > 4 ? std::atoi(argv[4]) : static_cast<int>(std::thread::hardware_concurrency());
    std::string document = ReadFile(path);

    // Interleaved, so that a machine whose speed drifts (other work, clock
    // changes) treats every variant alike; best and median of the repeats.
    struct Variant {
        std::string name;
        std::function<Result()> run;
        std::vector<Result> results;
    };
    std::vector<Variant> variants;
    for (Consumer consumer : {Consumer::Copy, Consumer::Read, Consumer::None}) {
        std::string suffix = std::string(", pages ") +
                             (consumer == Consumer::Copy ? "copied" : consumer == Consumer::Read ? "read in place" : "left alone");
        variants.push_back(
            {"server" + suffix, [&, consumer] { return RenderThroughServer(document, resolution, consumer); }, {}});
        variants.push_back(
            {"in-process" + suffix, [&, consumer] { return RenderInProcess(document, resolution, consumer); }, {}});
        variants.push_back({"in-process, shared raster" + suffix,
                            [&, consumer] { return RenderInProcess(document, resolution, consumer, true); }, {}});
    }
    variants.push_back({"server, pages drawn but not captured",
                        [&] { return RenderThroughServer(document, resolution, Consumer::None, false); }, {}});
    long pipePeak = 0;
    variants.push_back({"gs ppmraw into a pipe", [&] { return RenderIntoPipe(path, resolution, &pipePeak); }, {}});
    for (int i = 0; i < repeats; ++i)
        for (Variant &variant : variants) variant.results.push_back(variant.run());

    auto best = [](std::vector<Result> results, bool fromReady) {
        double value = 1e9;
        for (const Result &r : results) value = std::min(value, fromReady ? r.renderSeconds : r.seconds);
        return value;
    };
    auto median = [](std::vector<Result> results, bool fromReady) {
        std::vector<double> values;
        for (const Result &r : results) values.push_back(fromReady ? r.renderSeconds : r.seconds);
        std::sort(values.begin(), values.end());
        size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    std::printf("document %s, %d pages at %d dpi, %d interleaved repeats; seconds best / median\n", path.c_str(),
                variants[0].results[0].pages, resolution, repeats);
    std::printf("  %-46s %-18s %s\n", "", "start to last page", "ready to last page");
    for (Variant &variant : variants) {
        const Result &first = variant.results[0];
        std::printf("  %-46s %.3f / %.3f      ", variant.name.c_str(), best(variant.results, false),
                    median(variant.results, false));
        if (first.pages >= 0) std::printf("%.3f / %.3f  ", best(variant.results, true), median(variant.results, true));
        if (first.pages > 0) std::printf("  (%d pages)", first.pages);
        std::printf("\n");
    }
    for (int c = 0; c < 3; ++c) {
        const Variant &server = variants[c * 3], &local = variants[c * 3 + 1], &shared = variants[c * 3 + 2];
        std::printf("  %s: server / in-process %.3f best, %.3f median (from ready); server / shared raster %.3f best, "
                    "%.3f median\n",
                    c == 0 ? "copied" : c == 1 ? "read  " : "alone ", best(server.results, true) / best(local.results, true),
                    median(server.results, true) / median(local.results, true),
                    best(server.results, true) / best(shared.results, true),
                    median(server.results, true) / median(shared.results, true));
    }
    std::printf("  not captured: server / in-process (pages left alone) %.3f best, %.3f median (from ready)\n",
                best(variants[9].results, true) / best(variants[7].results, true),
                median(variants[9].results, true) / median(variants[7].results, true));
    const Variant &alone = variants[6], &uncaptured = variants[9];
    int pageCount = alone.results[0].pages > 0 ? alone.results[0].pages : 1;
    std::printf("  capture cost a page (pages left alone against not captured, from ready): %.2f us best, %.2f us "
                "median\n",
                (best(alone.results, true) - best(uncaptured.results, true)) / pageCount * 1e6,
                (median(alone.results, true) - median(uncaptured.results, true)) / pageCount * 1e6);
    std::printf("  server (copied) / pipe: %.3f best, %.3f median (from start)\n",
                best(variants[0].results, false) / best(variants.back().results, false),
                median(variants[0].results, false) / median(variants.back().results, false));
    Result server = variants[0].results[0];
    for (const Result &r : variants[0].results) server.serverPeakKb = std::max(server.serverPeakKb, r.serverPeakKb);

    // N servers at once against the same N renderings one after another.
    std::printf("parallel sessions (each renders the whole document):\n");
    std::vector<int> counts;
    for (int n = 1; n < maxServers; n *= 2) counts.push_back(n);
    if (maxServers > 0) counts.push_back(maxServers);
    for (int n : counts) {
        double start = Now();
        for (int i = 0; i < n; ++i) RenderThroughServer(document, resolution);
        double alone = Now() - start;
        start = Now();
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) threads.emplace_back([&] { RenderThroughServer(document, resolution); });
        for (std::thread &thread : threads) thread.join();
        double together = Now() - start;
        std::printf("  N=%-3d at once %7.3f s, one after another %7.3f s, speed-up %.2f (ideal %d)\n", n, together,
                    alone, alone / together, n);
    }

    // Start to ready, and memory.
    std::vector<double> starts;
    long idleKb = -1;
    for (int i = 0; i < repeats; ++i) {
        double start = Now();
        nerix::Client client;
        nerix::ServerOptions options;
        options.serverPath = NERIX_SERVER;
        client.Start(options, {});
        client.Sync();
        starts.push_back(Now() - start);
        idleKb = StatusKilobytes(client.ServerProcessId(), "VmRSS:");
        client.Close();
    }
    std::vector<double> gsStarts;
    for (int i = 0; i < repeats; ++i) {
        double start = Now();
        if (std::system("gs -q -dNODISPLAY -dBATCH -c quit") != 0) break;
        gsStarts.push_back(Now() - start);
    }
    std::sort(starts.begin(), starts.end());
    std::sort(gsStarts.begin(), gsStarts.end());
    std::printf("start to ready: server %.1f ms (median), gs -dNODISPLAY -c quit %.1f ms (median)\n",
                starts[starts.size() / 2] * 1000, gsStarts.empty() ? 0.0 : gsStarts[gsStarts.size() / 2] * 1000);
    std::printf("resident memory: server idle %ld KiB, server peak while rendering %ld KiB, gs ppmraw peak %ld KiB\n",
                idleKb, server.serverPeakKb, pipePeak);
    return 0;
}
