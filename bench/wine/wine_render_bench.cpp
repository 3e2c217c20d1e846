// Under Wine: a multi-page document rendered through nerix.exe with
// Ghostscript's DLL beside it, against the same DLL driven in-process by this
// program. Both take every page in the same format (8-bit RGB, top row first,
// rows on 8-byte boundaries) and read every byte of it where it lies.
//
//   wine_render_bench.exe SERVER_EXE GSDLL32_DLL DOCUMENT DPI REPEATS
//
// Prints, per way, the best and the median of REPEATS runs (interleaved) of
// the time from the start (server or interpreter started) to the last page.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nerix/client.h"

namespace {

// Seconds from an arbitrary origin, so only differences between two calls mean anything.
double Now() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string ReadAll(const char *path) {
    std::string content;
    // Binary mode matters on Windows: text mode would turn CR LF into LF and could stop at a
    // Ctrl-Z byte inside the document.
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) return content;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
    return content;
}

// The consumer of both ways: every byte of every row, read where it lies.
unsigned long ReadPage(const unsigned char *rgb, int width, int height, int stride) {
    // The sum may wrap, which is well defined for an unsigned type and happens alike for both
    // ways, so equal pages still give equal sums. Only width * 3 bytes of a row are added: at 101
    // pixels that is 303 of the 304 bytes in an 8-byte aligned row, and the padding stays out of
    // the comparison.
    unsigned long sum = 0;
    for (int row = 0; row < height; ++row) {
        const unsigned char *line = rgb + static_cast<size_t>(row) * stride;
        for (int i = 0; i < width * 3; ++i) sum += line[i];
    }
    return sum;
}

const size_t Segment = 16384;  // the server's input ring
// The display device's flags for RGB, 8 bits per component and rows aligned to 8 bytes; top row
// first is the absence of a flag. Together they make 4196356, the number the prologue in InProcess
// passes on.
const unsigned PageFormat = 0x4 | 0x800 | (4u << 20);

// ok starts out false, so a run that returns early counts as failed without further marking.
struct Run {
    double seconds = 0;
    int pages = 0;
    unsigned long sum = 0;
    bool ok = false;
};

Run ThroughServer(const std::string &server, const std::string &document, int dpi) {
    Run run;
    double start = Now(), lastPage = 0;
    nerix::ServerOptions options;
    options.serverPath = server;
    options.capturePages = true;
    options.resolution = dpi;
    nerix::Callbacks callbacks;
    // Reads the page inside the callback and takes the time afterwards, so reading the last page
    // is part of the measured time, as in TakePage.
    callbacks.onPage = [&](const nerix::Page &page) {
        run.sum += ReadPage(page.rgb, page.width, page.height, page.stride);
        ++run.pages;
        lastPage = Now();
    };
    nerix::Client client;
    if (!client.Start(options, callbacks)) return run;
    run.ok = client.Write(document) && client.Sync();
    client.Close();
    // Ends at the last page, so Close is not timed. Without a page the difference means nothing;
    // main rejects such a run before using it.
    run.seconds = lastPage - start;
    return run;
}

// The DLL's entry points, stdcall as the published library has them.
typedef int(__stdcall *OutputFunction)(void *, const char *, int);
// GetProcAddress returns an untyped pointer, so nothing checks these signatures against the DLL.
// Under 32-bit stdcall the called function removes its arguments from the stack, so a wrong
// parameter list would corrupt it.
typedef int(__stdcall *NewInstance)(void **, void *);
typedef void(__stdcall *DeleteInstance)(void *);
typedef int(__stdcall *SetStdio)(void *, OutputFunction, OutputFunction, OutputFunction);
typedef int(__stdcall *SetDisplayCallback)(void *, void *);
typedef int(__stdcall *InitWithArgs)(void *, int, char **);
typedef int(__stdcall *RunStringBegin)(void *, int, int *);
typedef int(__stdcall *RunStringContinue)(void *, const char *, unsigned int, int, int *);
typedef int(__stdcall *Exit)(void *);

// The display callbacks (cdecl), version 2 of the record.
struct DisplayRecord {
    // The DLL reads the record by position: the order and types of the fields must stay as they
    // are, and size and version must describe the same layout.
    int size, versionMajor, versionMinor;
    int (*open)(void *, void *);
    int (*preclose)(void *, void *);
    int (*close)(void *, void *);
    int (*presize)(void *, void *, int, int, int, unsigned int);
    int (*sized)(void *, void *, int, int, int, unsigned int, unsigned char *);
    int (*sync)(void *, void *);
    int (*page)(void *, void *, int, int);
    int (*update)(void *, void *, int, int, int, int);
    void *(*memalloc)(void *, void *, unsigned long);
    int (*memfree)(void *, void *, void *);
    int (*separation)(void *, void *, int, const char *, unsigned short, unsigned short, unsigned short,
                      unsigned short);
};

struct InProcessPage {
    // Memory of the DLL, only borrowed here.
    unsigned char *raster = nullptr;
    int width = 0, height = 0, stride = 0;
    Run *run = nullptr;
    double lastPage = 0;
};
// Global because the callbacks ignore the handle they are given and find their run through it;
// that allows one in-process run at a time.
InProcessPage Current;

int Ignore(void *, void *) { return 0; }
int IgnoreSize(void *, void *, int, int, int, unsigned int) { return 0; }
// Keeps the address and layout of the bitmap without copying it; TakePage relies on these values
// when a page is complete.
int TakeSize(void *, void *, int width, int height, int stride, unsigned int, unsigned char *raster) {
    Current.raster = raster;
    Current.width = width;
    Current.height = height;
    Current.stride = stride;
    return 0;
}
int TakePage(void *, void *, int, int) {
    Current.run->sum += ReadPage(Current.raster, Current.width, Current.height, Current.stride);
    ++Current.run->pages;
    Current.lastPage = Now();
    return 0;
}
int IgnoreUpdate(void *, void *, int, int, int, int) { return 0; }
// Returning the full length tells the interpreter that all its output was taken.
int __stdcall Discard(void *, const char *, int length) { return length; }

Run InProcess(const std::string &dll, const std::string &document, int dpi) {
    Run run;
    // Clears what the previous run left behind. The pointer to the local run is good only until
    // this function returns, which suffices because the callbacks come from within the DLL calls
    // below.
    Current = InProcessPage();
    Current.run = &run;
    // Taken before the DLL is loaded, so loading and initialising count here just as starting the
    // server does in ThroughServer.
    double start = Now();
    HMODULE module = LoadLibraryA(dll.c_str());
    if (module == nullptr) return run;
    auto entry = [&](const char *name) { return reinterpret_cast<void *>(GetProcAddress(module, name)); };
    auto newInstance = reinterpret_cast<NewInstance>(entry("gsapi_new_instance"));
    auto deleteInstance = reinterpret_cast<DeleteInstance>(entry("gsapi_delete_instance"));
    auto setStdio = reinterpret_cast<SetStdio>(entry("gsapi_set_stdio"));
    auto setDisplay = reinterpret_cast<SetDisplayCallback>(entry("gsapi_set_display_callback"));
    auto init = reinterpret_cast<InitWithArgs>(entry("gsapi_init_with_args"));
    auto begin = reinterpret_cast<RunStringBegin>(entry("gsapi_run_string_begin"));
    auto next = reinterpret_cast<RunStringContinue>(entry("gsapi_run_string_continue"));
    auto exitInterpreter = reinterpret_cast<Exit>(entry("gsapi_exit"));
    void *instance = nullptr;
    // The null allocation callbacks leave allocating the bitmap to the DLL. The record must live
    // as long as the instance uses it, so it is a local that outlasts deleteInstance.
    DisplayRecord record = {sizeof(DisplayRecord), 2, 0, Ignore, Ignore, Ignore, IgnoreSize, TakeSize, Ignore,
                            TakePage, IgnoreUpdate, nullptr, nullptr, nullptr};
    // The first entry stands for the program name. -dNOPAUSE keeps showpage from waiting for a
    // key, and -dNODISPLAY starts without the default output device, since the prologue selects
    // one.
    char *arguments[] = {const_cast<char *>("gs"), const_cast<char *>("-dNOPROMPT"), const_cast<char *>("-dNOPAUSE"),
                         const_cast<char *>("-dNODISPLAY"), const_cast<char *>("-dQUIET")};
    int code = 0;
    if (newInstance != nullptr && newInstance(&instance, nullptr) == 0) {
        setStdio(instance, nullptr, Discard, Discard);
        // Has to come after the instance is created and before init, or the display device would
        // have no callbacks to use.
        setDisplay(instance, &record);
        if (init(instance, 5, arguments) == 0 && begin(instance, 0, &code) == 0) {
            // At 72 dpi this reads "<< /OutputDevice /display /DisplayFormat 4196356 /HWResolution
            // [72 72] >> setpagedevice". It must run before the document so that the first page
            // already has the right format.
            std::string prologue = "<< /OutputDevice /display /DisplayFormat " + std::to_string(PageFormat) +
                                   " /HWResolution [" + std::to_string(dpi) + " " + std::to_string(dpi) +
                                   "] >> setpagedevice\n";
            next(instance, prologue.data(), prologue.size(), 0, &code);
            // Passes the document on in pieces of Segment bytes: 40000 bytes go as 16384, 16384
            // and 7232. A piece may end in the middle of a token, because the interpreter carries
            // its state from one call to the next.
            for (size_t at = 0; at < document.size(); at += Segment)
                next(instance, document.data() + at, std::min(Segment, document.size() - at), 0, &code);
            run.ok = true;
        }
        // Reached even when init failed. The order is fixed: exit, then delete, and the library is
        // unloaded last because both calls run code inside it.
        exitInterpreter(instance);
        deleteInstance(instance);
    }
    FreeLibrary(module);
    run.seconds = Current.lastPage - start;
    return run;
}

// Sorts its own copy, so the caller's vector keeps its order. With an even number of runs the
// median is the upper of the middle two: 1.0, 1.2, 1.4 and 2.0 give 1.4.
void Report(const char *way, std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    std::printf("%-40s best %.3f s, median %.3f s\n", way, seconds.front(), seconds[seconds.size() / 2]);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: wine_render_bench SERVER_EXE GSDLL32_DLL DOCUMENT DPI REPEATS\n");
        return 2;
    }
    std::string document = ReadAll(argv[3]);
    int dpi = std::atoi(argv[4]), repeats = std::atoi(argv[5]);
    std::vector<double> server, inProcess;
    int pages = -1;
    for (int i = 0; i < repeats; ++i) {
        Run a = ThroughServer(argv[1], document, dpi);
        Run b = InProcess(argv[2], document, dpi);
        // Times are kept only if both ways delivered the same number of pages and the same byte
        // sum. Zero pages are refused separately, since two empty runs would agree.
        if (!a.ok || !b.ok || a.pages != b.pages || a.sum != b.sum || a.pages == 0) {
            std::fprintf(stderr, "wine_render_bench: the ways disagree (%d and %d pages, sums %lu and %lu)\n", a.pages,
                         b.pages, a.sum, b.sum);
            return 1;
        }
        pages = a.pages;
        server.push_back(a.seconds);
        inProcess.push_back(b.seconds);
    }
    std::printf("%d pages at %d dpi, %d repeats\n", pages, dpi, repeats);
    Report("server (nerix.exe, pages read in place)", server);
    Report("in-process (pages read in place)", inProcess);
    // Sorted here because Report only sorted copies; the first element is then the best run and
    // the middle one the median.
    std::sort(server.begin(), server.end());
    std::sort(inProcess.begin(), inProcess.end());
    // Above 1 the server is slower: 2.4 s against 2.0 s gives 1.20.
    std::printf("ratio server / in-process: best %.2f, median %.2f\n", server.front() / inProcess.front(),
                server[server.size() / 2] / inProcess[inProcess.size() / 2]);
    return 0;
}
