// Renders a multi-page document three ways and prints the figures:
//   server     through a Nerix server, every page captured by the client
//   in-process the interpreter's API with the display device in this process
//   pipe       the interpreter writing ppmraw pages into a pipe that we read
// then N servers at once against one after another, and the server's start
// time and resident memory beside the interpreter's own.
//
//   render_bench DOCUMENT.ps [RESOLUTION] [REPEATS] [MAX_SERVERS]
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nerix/client.h"

namespace {

constexpr size_t ChunkBytes = 16383;  // what one server segment holds at most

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

// ---- through the server ------------------------------------------------------

Result RenderThroughServer(const std::string &document, int resolution) {
    Result result;
    std::vector<unsigned char> copy;
    nerix::ServerOptions options;
    options.serverPath = NERIX_SERVER;
    options.capturePages = true;
    options.resolution = resolution;
    nerix::Callbacks callbacks;
    callbacks.onPage = [&](const nerix::Page &page) {
        size_t bytes = static_cast<size_t>(page.stride) * page.height;
        copy.resize(bytes);
        std::memcpy(copy.data(), page.rgb, bytes);
        ++result.pages;
    };
    double start = Now();
    nerix::Client client;
    if (!client.Start(options, callbacks)) {
        std::fprintf(stderr, "cannot start the server: %s\n", client.LastError().c_str());
        std::exit(1);
    }
    client.Sync();
    double ready = Now();
    client.Write(document);
    client.Sync();
    result.seconds = Now() - start;
    result.renderSeconds = Now() - ready;
    result.serverPeakKb = StatusKilobytes(client.ServerProcessId(), "VmHWM:");
    client.Close();
    return result;
}

// ---- in-process, display device ----------------------------------------------

struct InProcessPages {
    unsigned char *image = nullptr;
    int height = 0, raster = 0, pages = 0;
    std::vector<unsigned char> copy;
};
InProcessPages *inProcess = nullptr;

int NoOp(void *, void *) { return 0; }
int Presize(void *, void *, int, int, int, unsigned int) { return 0; }
int Size(void *, void *, int, int height, int raster, unsigned int, unsigned char *image) {
    inProcess->image = image;
    inProcess->height = height;
    inProcess->raster = raster;
    return 0;
}
int Page(void *, void *, int, int) {
    size_t bytes = static_cast<size_t>(inProcess->raster) * inProcess->height;
    inProcess->copy.resize(bytes);
    std::memcpy(inProcess->copy.data(), inProcess->image, bytes);
    ++inProcess->pages;
    return 0;
}
int Quiet(void *, const char *, int length) { return length; }
int NoInput(void *, char *, int) { return 0; }

Result RenderInProcess(const std::string &document, int resolution) {
    InProcessPages pages;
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

    double start = Now();
    void *instance = nullptr;
    gsapi_new_instance(&instance, nullptr);
    gsapi_set_stdio(instance, NoInput, Quiet, Quiet);
    gsapi_set_display_callback(instance, &callback);
    std::string format = "-dDisplayFormat=" + std::to_string(0x4 | 0x800 | (4u << 20));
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
    result.pages = pages.pages;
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

int main(int argc, char **argv) {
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
    // changes) treats the three alike; the best run of each counts.
    Result server, local, pipe;
    server.seconds = local.seconds = pipe.seconds = 1e9;
    long pipePeak = 0;
    for (int i = 0; i < repeats; ++i) {
        Result r = RenderThroughServer(document, resolution);
        if (r.seconds < server.seconds) server = r;
        r = RenderInProcess(document, resolution);
        if (r.seconds < local.seconds) local = r;
        r = RenderIntoPipe(path, resolution, &pipePeak);
        if (r.seconds < pipe.seconds) pipe = r;
    }
    std::printf("document %s, %d pages at %d dpi, best of %d\n", path.c_str(), server.pages, resolution, repeats);
    std::printf("  through the server   %8.3f s, %8.3f s from ready  (%d pages captured)\n", server.seconds,
                server.renderSeconds, server.pages);
    std::printf("  in-process display   %8.3f s, %8.3f s from ready  (%d pages)\n", local.seconds, local.renderSeconds,
                local.pages);
    std::printf("      server / in-process: %.3f from start, %.3f from ready\n", server.seconds / local.seconds,
                server.renderSeconds / local.renderSeconds);
    std::printf("  gs ppmraw into pipe  %8.3f s               server / pipe       = %.3f\n", pipe.seconds,
                server.seconds / pipe.seconds);

    // N servers at once against the same N renderings one after another.
    std::printf("parallel sessions (each renders the whole document):\n");
    std::vector<int> counts;
    for (int n = 1; n < maxServers; n *= 2) counts.push_back(n);
    counts.push_back(maxServers);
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
