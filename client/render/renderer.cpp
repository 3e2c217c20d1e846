// The render engine: streams a PostScript or EPS document through a Nerix
// server (a PDF is run from the session folder), hands the interpreter's
// text to the sink and writes the pages as image files.
#include "nerix/render.h"

#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "document_kind.h"
#include "document_reader.h"
#include "image_writers.h"
#include "nerix/client.h"
#include "../prologue.h"
#include "options.h"
#include "page_list.h"
#include "output_file.h"
#include "page_encoder.h"
#include "device_output.h"
#include "paper_size.h"
#include "pdf_encryption.h"
#include "argument_note.h"
#include "postscript_text.h"
#include "progress.h"
#include "render_platform.h"

namespace Nerix::Render {

namespace {

// The server shares a page's raster in one mapping whose size travels in 32 bits.
constexpr uint64_t LargestRaster = 0xFFFFFFFFull - 4096;

// What the pages look like, settled before the server starts.
struct PageSetup {
    double resolution = 72;
    double resolutionY = 72;  // down the page
    double width = 612, height = 792;  // points
    bool cropped = false;
    BoundingBox box;
    int textAlphaBits = 1;
    int graphicsAlphaBits = 1;

    uint64_t RasterBytes() const {
        uint64_t pixelsWide = static_cast<uint64_t>(std::ceil(width * resolution / 72));
        uint64_t pixelsHigh = static_cast<uint64_t>(std::ceil(height * resolutionY / 72));
        return (pixelsWide * 3 + 7) / 8 * 8 * pixelsHigh;
    }

    std::string PageSizeEntry() const {
        return "/PageSize [" + PostScriptNumber(width) + " " + PostScriptNumber(height) + "]";
    }

    // As the interpreter's own EPS crop: the box's corner at the page's.
    std::string CropPostScript() const {
        return cropped ? PostScriptNumber(-box.llx) + " " + PostScriptNumber(-box.lly) + " translate\n" : "";
    }

    // Sent after the session's prologue, before the document: the raster
    // device's settings, or the PDF writer, writing into `pdfFile`, with the
    // compatibility level the server started the interpreter with, if any.
    std::string PostScript(const std::string &pdfFile) const {
        std::string size = PageSizeEntry();
        std::string text;
        if (pdfFile.empty())
            text = "<< /HWResolution [" + PostScriptNumber(resolution) + " " + PostScriptNumber(resolutionY) + "] " + size +
                   " /TextAlphaBits " + std::to_string(textAlphaBits) + " /GraphicsAlphaBits " +
                   std::to_string(graphicsAlphaBits) + " >> setpagedevice\n" +
                   nerix::detail::InitialScreenPostScript;
        else
            text = "<< /OutputDevice /pdfwrite /OutputFile " + PostScriptHexString(pdfFile) + " " + size +
                   "\n   systemdict /CompatibilityLevel known { /CompatibilityLevel systemdict /CompatibilityLevel get } if"
                   "\n>> setpagedevice\n";
        return text + CropPostScript();
    }
};

// The interpreter's text goes to the sink, except while the engine asks
// the interpreter something of its own between two Syncs: nothing else
// runs then, so what comes is the answer.
class TextTap {
public:
    explicit TextTap(nerix::PageSink *given) : sink(given) {}

    void Deliver(const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        if (capturing) captured.append(text, length);
        else if (sink != nullptr) sink->Text(text, length);
    }
    void Capture() {
        std::lock_guard<std::mutex> guard(lock);
        capturing = true;
        captured.clear();
    }
    std::string Release() {
        std::lock_guard<std::mutex> guard(lock);
        capturing = false;
        return captured;
    }

private:
    nerix::PageSink *sink;
    std::mutex lock;
    bool capturing = false;
    std::string captured;
};

// What Cancel, on any thread, shares with the run it stops.
struct CancelControl {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> timedOut{false};
    std::atomic<bool> feedingStopped{false};
    std::atomic<long> serverPid{-1};
    std::mutex lock;  // guards encoder and retired
    PageEncoder *encoder = nullptr;
    bool retired = false;  // the run is past being cancelled

    // True when the run was cancelled; a later Cancel does nothing.
    bool Retire() {
        std::lock_guard<std::mutex> guard(lock);
        retired = true;
        return cancelled;
    }

    void SetEncoder(PageEncoder *given) {
        std::lock_guard<std::mutex> guard(lock);
        encoder = given;
        if (encoder != nullptr && cancelled) encoder->Cancel();
    }

    // Drops the pages not yet written, and ends a server still being fed at
    // once, by its pid: a document may draw on for seconds without reading
    // (a PDF page is one long run), and the user who interrupts waits for
    // none of it. The session's end cleans up after the server.
    void Cancel() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (retired) return;
            cancelled = true;
            if (encoder != nullptr) encoder->Cancel();
        }
        if (!feedingStopped) EndServer();
    }

    // The document's time has run out: nothing of it is wanted any more.
    void TimeOut() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (retired) return;
            timedOut = true;
            cancelled = true;
            if (encoder != nullptr) encoder->Cancel();
        }
        EndServer();
    }

    void EndServer() {
        long pid = serverPid.load();
        EndProcessNow(pid);
    }
};

// The server a Renderer keeps from one document to the next, and the
// callbacks its session was started with, which hand everything to the
// document now running.
class KeptSession {
public:
    // The kept session when it was started with these options and still
    // runs, else a fresh one started with them (null, with the client for
    // ReportServerEnd in *failed, when it cannot start).
    nerix::Client *Acquire(const nerix::ServerOptions &options, std::unique_ptr<nerix::Client> *failed) {
        std::string wanted = KeyOf(options);
        if (client != nullptr && key == wanted && client->Running()) {
            client->SetDocumentName(options.documentName);
            return client.get();
        }
        Drop();
        auto fresh = std::make_unique<nerix::Client>();
        if (!fresh->Start(options, RoutedCallbacks())) {
            fresh->Close();
            *failed = std::move(fresh);
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(clientLock);
        client = std::move(fresh);
        key = wanted;
        return client.get();
    }

    // What the session's callbacks reach, from now on.
    void Route(nerix::Callbacks callbacks) {
        std::lock_guard<std::mutex> guard(lock);
        route = std::move(callbacks);
    }

    // The session is not to be used for another document.
    void Drop() {
        std::unique_ptr<nerix::Client> ending;
        {
            std::lock_guard<std::mutex> guard(clientLock);
            ending = std::move(client);
        }
    }

    // From any thread.
    long ServerProcessId() const {
        std::lock_guard<std::mutex> guard(clientLock);
        return client != nullptr && client->Running() ? client->ServerProcessId() : 0;
    }

private:
    // What a session is started with and cannot change later.
    static std::string KeyOf(const nerix::ServerOptions &options) {
        return options.serverPath + "\n" + std::to_string(options.memoryLimitBytes) + " " +
               std::to_string(options.closeTimeoutMs) + " " + std::to_string(options.resolution) + " " +
               (options.reportErrors ? "r" : "-") + (options.capturePages ? "c" : "-") +
               (options.keepRasters ? "k" : "-");
    }

    nerix::Callbacks RoutedCallbacks() {
        nerix::Callbacks callbacks;
        callbacks.onText = [this](const char *text, size_t length) {
            std::lock_guard<std::mutex> guard(lock);
            if (route.onText) route.onText(text, length);
        };
        callbacks.onPage = [this](const nerix::Page &page) {
            std::lock_guard<std::mutex> guard(lock);
            if (route.onPage) route.onPage(page);
        };
        callbacks.onFailure = [this](const nerix::Failure &failure) {
            std::lock_guard<std::mutex> guard(lock);
            if (route.onFailure) route.onFailure(failure);
        };
        callbacks.onError = [this](const nerix::InterpreterError &error) {
            std::lock_guard<std::mutex> guard(lock);
            if (route.onError) route.onError(error);
        };
        return callbacks;
    }

    mutable std::mutex clientLock;  // guards the pointer for ServerProcessId
    std::unique_ptr<nerix::Client> client;
    std::string key;
    std::mutex lock;  // guards route; held while a callback runs
    nerix::Callbacks route;
};

// Ends the document's run when its time is up, on a thread of its own.
class DocumentTimer {
public:
    DocumentTimer(uint32_t timeoutMs, CancelControl *control) {
        if (timeoutMs == 0) return;
        watcher = std::thread([this, timeoutMs, control] {
            std::unique_lock<std::mutex> guard(lock);
            if (!changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return stopping; })) {
                guard.unlock();
                control->TimeOut();
            }
        });
    }
    ~DocumentTimer() { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        if (watcher.joinable()) watcher.join();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    std::thread watcher;
};

// Hands a page to the sink in the form the sink's API gives it.
bool ToSink(nerix::PageSink *sink, const char *format, const DeliveredPage &page) {
    if (sink == nullptr) return true;
    nerix::RenderedPage out;
    out.number = page.number;
    out.width = page.width;
    out.height = page.height;
    out.format = format;
    out.data = page.data;
    out.size = page.size;
    out.path = page.path;
    return sink->Page(out);
}

class RenderRun {
public:
    enum class Mode { Files, Sink, CountPages };

    RenderRun(Mode runMode, const std::string &path, const Options &given, const std::string &outputName,
              nerix::PageSink *pageSink, CancelControl *cancelControl, KeptSession *keptSession)
        : kept(keptSession),
          mode(runMode),
          options(given),
          input(path),
          output(outputName),
          sink(pageSink),
          control(cancelControl),
          progress(given.showProgress),
          textTap(pageSink) {}

    int PagesDelivered() const { return pagesDelivered; }
    int PdfPages() const { return pdfPages; }

    // The result's status and pages are filled in by the caller.
    int Run(nerix::RenderResult *result) {
        this->result = result;
        std::string error;
        if (!options.Check(&error) || !TakePageList(&error)) {
            Complain(error);
            result->optionsRefused = true;
            return ExitUsage;
        }
        // A cancel ends the wait for a silent input too, from the first read on.
        CancelControl *cancel = control;
        reader.StopWhen([cancel] { return cancel->cancelled.load(); });
        if (!reader.Open(input, &error)) {
            Complain(error);
            return ExitFileFault;
        }
        if (control->cancelled) {
            control->Retire();
            Complain("cancelled");
            return ExitCancelled;
        }
        const std::vector<unsigned char> &head = reader.Head();
        kind = KindOf(head.data(), head.size());
        if (kind == DocumentKind::DosEps) {
            DosEpsSection section;
            if (!ReadDosEpsHeader(head.data(), head.size(), &section)) {
                Complain("the MS-DOS EPS header of " + input + " is damaged");
                return ExitInterpreterError;
            }
            reader.Restrict(section.offset, section.length);
        }
        if (mode == Mode::CountPages && kind != DocumentKind::Pdf) return CountFromComments();
        int status = PlanPages();
        if (status == ExitAllPages) status = PlanOutput();
        if (status == ExitUsage) result->optionsRefused = true;
        if (status != ExitAllPages) return status;
        return Render();
    }

private:
    // PostScript tells its pages only by drawing them, or in its %%Pages
    // comment (the last one counts: "(atend)" defers it to the trailer).
    int CountFromComments() {
        if (kind == DocumentKind::Eps || kind == DocumentKind::DosEps) {
            pdfPages = 1;
            return ExitAllPages;
        }
        int found = -1;
        std::string line;
        for (std::vector<unsigned char> piece = reader.Next(); !piece.empty(); piece = reader.Next()) {
            for (unsigned char c : piece) {
                if (c != '\n' && c != '\r') {
                    if (line.size() < 256) line += static_cast<char>(c);
                    continue;
                }
                TakePagesComment(line, &found);
                line.clear();
            }
        }
        TakePagesComment(line, &found);
        std::string error;
        if (!reader.CheckRead(&error)) {
            Complain(error);
            return ExitFileFault;
        }
        if (found < 0) {
            Complain("the document's pages cannot be told without drawing it: it has no %%Pages comment");
            return ExitInterpreterError;
        }
        pdfPages = found;
        return ExitAllPages;
    }

    bool Fitting() const { return options.scaleTo != 0 || options.scaleToX != 0 || options.scaleToY != 0; }

    // The pixels a page of these points comes out as, by pdftoppm's rule and
    // arithmetic: --scale-to fits it in a square, its longer side that many
    // pixels; --scale-to-x or -y sets one side, the other by the page's
    // proportions, or as given too. A side is the pixels it partly covers.
    void FitPixels(double width, double height, double *across, double *down) const {
        double resolution = 0, resolutionY = 0;
        if (options.scaleTo != 0) {
            resolution = resolutionY = 72.0 * options.scaleTo / (width > height ? width : height);
        } else {
            if (options.scaleToX != 0) resolution = 72.0 * options.scaleToX / width;
            if (options.scaleToY != 0) resolutionY = 72.0 * options.scaleToY / height;
            if (options.scaleToX == 0) resolution = resolutionY;
            if (options.scaleToY == 0) resolutionY = resolution;
        }
        *across = std::ceil(width * (resolution / 72.0));
        *down = std::ceil(height * (resolutionY / 72.0));
    }

    // Scaling to fit sizes each PDF page from its own box before it is drawn:
    // the box the reader takes the page size from (the crop box with
    // --crop-box), times its UserUnit, turned by /Rotate. The page's device
    // is set to that size at the resolutions that make it the pixels
    // FitPixels gives, in the interpreter's single precision, so a side is
    // rounded up only past a thousandth of a pixel.
    std::string FitPagePostScript() const {
        std::string factors;
        if (options.scaleTo != 0) factors = "2 copy .max " + std::to_string(options.scaleTo) + " exch div dup";
        else if (options.scaleToY == 0) factors = "1 index " + std::to_string(options.scaleToX) + " exch div dup";
        else if (options.scaleToX == 0) factors = "dup " + std::to_string(options.scaleToY) + " exch div dup";
        else
            factors = "1 index " + std::to_string(options.scaleToX) + " exch div 1 index " +
                      std::to_string(options.scaleToY) + " exch div";
        return "/NerixFitPage {\n"  // <pagedict> NerixFitPage -
               "  dup newpdf_get_any_box exch pop dup length 4 eq {\n"
               "    aload pop 3 -1 roll sub abs 3 1 roll sub abs exch\n"
               "    2 index /UserUnit .knownget { dup 3 1 roll mul 3 1 roll mul exch } if\n"
               "    2 index /Rotate .knownget { cvi 90 idiv 2 mod 0 ne { exch } if } if\n"
               "    2 copy mul 0 gt {\n"
               "      " + factors + "\n"  // width height pixels-per-point across and down
               "      2 index mul 0.001 sub ceiling exch 3 index mul 0.001 sub ceiling exch\n"
               "      72 mul 2 index div exch 72 mul 3 index div exch\n"
               "      2 array astore 3 1 roll 2 array astore\n"
               "      << /PageSize 3 -1 roll /HWResolution 5 -1 roll >> setpagedevice\n"
               "    } { pop pop } ifelse\n"
               "  } { pop } ifelse pop\n"
               "} bind def\n"
               "/NerixSetPage /pdfshowpage_setpage load def\n"
               "/pdfshowpage_setpage { dup NerixFitPage NerixSetPage } bind def\n";
    }

    static void TakePagesComment(const std::string &line, int *found) {
        static const char Comment[] = "%%Pages:";
        if (line.compare(0, sizeof Comment - 1, Comment) != 0) return;
        const char *text = line.c_str() + sizeof Comment - 1;
        char *end = nullptr;
        long count = std::strtol(text, &end, 10);
        if (end != text && count >= 0 && count <= 0x7FFFFFFF) *found = static_cast<int>(count);
    }

    int PlanPages() {
        Paper paper;
        std::string error;
        if (options.paper.empty()) {
            paper = SystemPaper();
        } else if (!PaperNamed(options.paper, &paper, &error)) {
            Complain(error);
            return ExitUsage;
        }
        setup.width = paper.width;
        setup.height = paper.height;
        if (options.epsCrop && (kind == DocumentKind::Eps || kind == DocumentKind::DosEps)) {
            const std::vector<unsigned char> &head = reader.Head();
            size_t offset = 0;
            if (kind == DocumentKind::DosEps) {
                DosEpsSection section;
                ReadDosEpsHeader(head.data(), head.size(), &section);
                offset = std::min<size_t>(section.offset, head.size());
            }
            if (FindBoundingBox(reinterpret_cast<const char *>(head.data()) + offset, head.size() - offset,
                                &setup.box)) {
                setup.cropped = true;
                setup.width = setup.box.Width();
                setup.height = setup.box.Height();
            }
        }
        if (Fitting()) {
            double across = 0, down = 0;
            FitPixels(setup.width, setup.height, &across, &down);
            setup.resolution = across * 72 / setup.width;
            setup.resolutionY = down * 72 / setup.height;
        } else if (options.resolution != 0) {
            setup.resolution = options.resolution;
            setup.resolutionY = options.resolutionY != 0 ? options.resolutionY : setup.resolution;
        }
        for (double dpi : {setup.resolution, setup.resolutionY})
            if (dpi > 10000 || dpi < 0.01) {
                Complain("scaling the " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) +
                         " point page to fit needs " + PostScriptNumber(dpi) + " dpi, outside 0.01 to 10000");
                return ExitUsage;
            }
        setup.textAlphaBits = options.textAlphaBits;
        setup.graphicsAlphaBits = options.graphicsAlphaBits;
        return ExitAllPages;
    }

    int PlanOutput() {
        const FormatInfo *format = nullptr;
        raw = options.format == "raw";
        if (raw && mode != Mode::Sink) {
            Complain("--format: 'raw' hands the raster to a sink, it writes no file");
            return ExitUsage;
        }
        if (mode == Mode::CountPages || raw) format = FormatNamed("png");
        else if (!options.format.empty()) {
            format = FormatNamed(options.format);
            if (format == nullptr) {
                Complain("--format: '" + options.format + "' is not a format");
                return ExitUsage;
            }
        }
        if (format == nullptr && !output.empty()) {
            // A name that says another format is not written in this one.
            std::string extension = LowerCaseExtension(output);
            format = FormatForExtension(extension);
            if (format == nullptr && !extension.empty() && extension.find('%') == std::string::npos &&
                output != "-") {
                Complain("-o " + output + ": '." + extension + "' names no format written here (png, pnm, pam, " +
                         "ppm, pgm, pbm, jpeg, tiff, pdf); -F writes one of them under this name anyway");
                return ExitUsage;
            }
        }
        if (format == nullptr) format = FormatNamed("png");
        if (format->format == ImageFormat::Pdf && !options.pages.empty()) {
            Complain("--pages: the interpreter's PDF writer takes a range of pages (-f, -l), not a list");
            return ExitUsage;
        }
        if (format->format == ImageFormat::Pdf && kind != DocumentKind::Pdf &&
            (options.firstPage != 1 || options.lastPage != 0)) {
            Complain("pages are chosen for PDF output only from a PDF: the interpreter writes every page it draws");
            return ExitUsage;
        }
        if (mode != Mode::Files && options.singleFile) {
            Complain("--single-file writes one file: it needs an output name");
            return ExitUsage;
        }
        std::string name = output;
        if (name.empty()) name = options.singleFile || format->format == ImageFormat::Pdf
                                     ? std::string("pages.") + format->extension
                                     : std::string("page-%d.") + format->extension;
        std::string error;
        if (mode != Mode::Files)
            name = format->format == ImageFormat::Pdf ? std::string("pages.pdf") : std::string("page-%d.") + format->extension;
        if (!plan.name.Parse(name, &error)) {
            Complain(error);
            return ExitUsage;
        }
        if (format->format == ImageFormat::Pdf && plan.name.HasPageNumber()) {
            Complain("a PDF holds every page: its name '" + name + "' needs no %d");
            return ExitUsage;
        }
        if (options.singleFile && !format->manyPagesInOneFile) {
            Complain(std::string("--single-file: ") + format->name + " holds one page a file (tiff holds many)");
            return ExitUsage;
        }
        if (options.singleFile && plan.name.HasPageNumber()) {
            Complain("--single-file writes one file: its name '" + name + "' needs no %d");
            return ExitUsage;
        }
        // A page bigger than the copies' budget is drawn by the interpreter's
        // own device, in bands, rather than whole in one shared raster; so is
        // mono, which the interpreter halftones for a device of one bit, and
        // RGBA, whose transparent background only its pngalpha device has.
        bool halftoned = (format->format == ImageFormat::PngMono || format->format == ImageFormat::Pbm) &&
                         !options.monoThreshold;
        // Gray too: the interpreter makes it through its colour management,
        // which no weighting of a captured RGB page reproduces.
        bool gray = format->format == ImageFormat::PngGray || format->format == ImageFormat::Pgm;
        bool deviceOnly = halftoned || gray || format->format == ImageFormat::PngAlpha;
        banded = format->format != ImageFormat::Pdf && !raw && mode != Mode::CountPages &&
                 (setup.RasterBytes() > options.bufferBytes || deviceOnly);
        // The gray devices' pages are cut as they are converted.
        if (((banded && !gray) || format->format == ImageFormat::Pdf) && RegionGiven()) {
            Complain("a region (-x, -y, -W, -H) is cut from pages drawn whole or gray: not from PDF output, png-alpha, "
                     "halftoned mono (--mono-threshold is) or a paper bigger than --buffer");
            return ExitUsage;
        }
        if (!banded && format->format != ImageFormat::Pdf && setup.RasterBytes() > LargestRaster) {
            Complain("a " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) + " point page at " +
                     PostScriptNumber(setup.resolution) + " dpi needs a raster of " +
                     std::to_string(setup.RasterBytes() >> 20) +
                     " MiB; the server shares at most 4 GiB a page, and a --buffer smaller than that (--buffer=1M) "
                     "draws it in bands");
            return ExitUsage;
        }
        plan.singleFile = options.singleFile;
        plan.inMemory = mode == Mode::Sink;
        formatName = raw ? "raw" : format->name;
        if (sink != nullptr) {
            nerix::PageSink *target = sink;
            const char *named = formatName;
            plan.delivered = [target, named](const DeliveredPage &page) { return ToSink(target, named, page); };
        }
        plan.settings.format = format->format;
        plan.settings.resolution = static_cast<int>(std::lround(setup.resolution));
        plan.settings.resolutionY = static_cast<int>(std::lround(setup.resolutionY));
        plan.settings.jpegQuality = options.jpegQuality;
        plan.settings.pngLevel = options.pngLevel;
        plan.settings.region = Region();
        return ExitAllPages;
    }

    // A page list narrows the pages from the first to the last asked for to
    // the span it can hold; within it, each page is looked up in it.
    bool TakePageList(std::string *error) {
        if (options.pages.empty()) return true;
        if (!pageList.Parse(options.pages, error)) return false;
        options.firstPage = std::max(options.firstPage, pageList.First());
        if (pageList.Last() != 0)
            options.lastPage = options.lastPage == 0 ? pageList.Last() : std::min(options.lastPage, pageList.Last());
        if (options.lastPage != 0 && options.lastPage < options.firstPage) {
            *error = "--pages: '" + options.pages + "' holds no page from " + std::to_string(options.firstPage);
            return false;
        }
        return true;
    }

    bool Wanted(int number) const {
        return number >= options.firstPage && (options.lastPage == 0 || number <= options.lastPage) &&
               (options.pages.empty() || pageList.Contains(number));
    }

    // The last page asked for is drawn, or, from a file device, begun: the
    // next page begun would be past it.
    bool PastLastPage(const nerix::Client &client) const {
        // A PDF draws only the pages asked for, and its session may be kept.
        if (options.lastPage == 0 || kind == DocumentKind::Pdf) return false;
        if (device != nullptr) return device->LastPageBegun() > options.lastPage;
        return client.PagesCaptured() - capturedBefore + pagesLost.load() + pageOffset >= options.lastPage;
    }

    int Render() {
        int jobs = options.jobs < 0 ? ProcessorsAvailable() : options.jobs;
        PageEncoder encoder(plan, jobs, options.bufferBytes, &progress);
        encoder.Start();

        bool pdfOutput = plan.settings.format == ImageFormat::Pdf;
        nerix::ServerOptions serverOptions;
        serverOptions.serverPath = options.server;
        serverOptions.capturePages = !pdfOutput && !banded && mode != Mode::CountPages;
        serverOptions.closeTimeoutMs = options.closeTimeoutMs;
        serverOptions.resolution = std::max(1, static_cast<int>(std::lround(setup.resolution)));
        // Stopping at the first error needs to hear of it; reading on after
        // errors is the client's own handler's work.
        serverOptions.reportErrors = !options.keepGoing;
        serverOptions.keepRasters = serverOptions.capturePages;
        serverOptions.memoryLimitBytes = options.memoryLimitBytes;
        if (input != "-") serverOptions.documentName = input;
        std::string error;

        nerix::Callbacks callbacks;
        callbacks.onText = [this](const char *text, size_t length) { textTap.Deliver(text, length); };
        // Set on the pump thread, which also delivers the pages: none after the error is kept.
        bool stoppedByError = false;
        callbacks.onError = [this, &stoppedByError](const nerix::InterpreterError &) {
            // The page the error came on: the document's number of the page being drawn.
            if (!stoppedByError)
                errorPage = device != nullptr ? std::max(1, device->LastPageBegun())
                                              : pagesSeen.load() + pagesLost.load() + pageOffset + 1;
            stoppedByError = true;
        };
        // The library's name for a page whose raster could not be had.
        callbacks.onFailure = [this](const nerix::Failure &failure) {
            if (failure.kind == nerix::FailureKind::PageLost || failure.kind == nerix::FailureKind::EmptyPage)
                ++pagesLost;
        };
        callbacks.onPage = [this, &encoder, &stoppedByError](const nerix::Page &page) {
            ++pagesSeen;
            int number = page.number - capturedBefore + pageOffset;
            if (!Wanted(number) || stoppedByError) return;
            if (raw) {
                DeliverRaw(page, number);
                return;
            }
            PageImage image;
            image.number = number;
            image.width = page.width;
            image.height = page.height;
            image.stride = static_cast<size_t>(page.stride);
            image.rgb = page.rgb;
            if (!CutRegion(&image)) {
                if (regionOutside.empty()) regionOutside = RegionOutsideText(Region(), page.width, page.height);
                return;
            }
            encoder.Submit(image);
        };

        // A cancelled run stops reading, drops the pages not yet written
        // and ends the session as usual (see CancelControl).
        control->SetEncoder(&encoder);
        DocumentTimer timer(options.timeoutMs, control);

        std::string replaced = ReplacedArgumentsNote();
        if (!replaced.empty()) Complain(replaced);

        std::unique_ptr<nerix::Client> failed;
        nerix::Client *session = kept->Acquire(serverOptions, &failed);
        if (session == nullptr) {
            control->SetEncoder(nullptr);
            ReportServerEnd(*failed, true);
            return ExitServerFault;
        }
        nerix::Client &client = *session;
        // Pages count from 1 for each document, in a session that may have had others.
        capturedBefore = client.PagesCaptured();
        kept->Route(callbacks);
        // Whatever the document does to the interpreter's state in local
        // memory (definitions, the page device) is undone when it ends (see
        // KeepSession); the engine's setup is part of the document.
        Feed begun = client.Write("userdict /NerixDocumentSave save put\n") ? Feed::Done : Feed::ServerLost;

        control->serverPid = client.ServerProcessId();
        // A cancel that came while the server started found no pid to end.
        if (control->cancelled) EndProcessNow(client.ServerProcessId());
        sessionFolder = client.SessionFolderPath();
        std::string pdfFile = pdfOutput ? sessionFolder + "/output.pdf" : std::string();
        DeviceOutput deviceOutput(sessionFolder, plan.name, plan.settings, plan.singleFile, &progress);
        if (banded) device = &deviceOutput;
        deviceOutput.DeliverTo(plan.delivered, plan.inMemory);
        std::string deviceSetup = setup.PostScript(pdfFile);
        if (banded) {
            deviceSetup = deviceOutput.PostScript(setup.resolution, setup.resolutionY, setup.PageSizeEntry(),
                                                  setup.textAlphaBits, setup.graphicsAlphaBits) +
                          setup.CropPostScript();
            // A PDF's pages are drawn from the first asked for; PostScript's from its first.
            deviceOutput.Start(kind == DocumentKind::Pdf ? options.firstPage : 1, options.firstPage, options.lastPage,
                               options.pages.empty() ? nullptr : &pageList);
        }
        Feed fed = begun == Feed::Done && client.Write(deviceSetup) ? Feed::Done : Feed::ServerLost;
        if (fed == Feed::Done) fed = kind == DocumentKind::Pdf ? FeedPdf(client, &error) : FeedPostScript(client, encoder);
        if (fed == Feed::Done && kind != DocumentKind::Pdf && !reader.CheckRead(&error)) fed = Feed::ReadFailed;
        auto stoppedEarly = [&] {
            return control->cancelled || rawStopped || deviceOutput.StoppedByDelivery() || client.InterpreterErrors() > 0 || encoder.Failure() != EncodeFailure::None ||
                   PastLastPage(client) || (!options.keepGoing && pagesLost > 0);
        };
        // An EPS file need not show its page: the interpreter's own EPS handling shows it then.
        bool eps = kind == DocumentKind::Eps || kind == DocumentKind::DosEps;
        if (fed == Feed::Done && eps && !stoppedEarly() && client.Sync() && !stoppedEarly() &&
            client.PagesCaptured() == capturedBefore && !client.Write("showpage\n"))
            fed = Feed::ServerLost;
        // What was written runs to its end, unless the run stops early.
        if (fed == Feed::Done && !stoppedEarly() && !client.Sync() && !stoppedEarly()) fed = Feed::ServerLost;
        bool early = stoppedEarly();
        control->feedingStopped = true;
        // The PDF writer and the file devices complete their files as the
        // interpreter ends, and the session's folder goes with the session:
        // the files are held open.
        int pdfDescriptor = pdfOutput ? OpenToRead(pdfFile) : -1;
        if (banded) deviceOutput.HoldPending();
        // A run stopped early ends now; a finished one has run everything.
        // A cancelled one has nothing to wait for: its server is ended at once.
        if (control->cancelled) control->EndServer();
        bool keptOn = !early && !pdfOutput && !banded && fed == Feed::Done && KeepSession(client);
        if (early) client.Cancel();
        else if (!keptOn) client.Close();
        kept->Route({});
        control->SetEncoder(nullptr);
        bool finished = encoder.Finish();
        progress.Finish();
        // Past this point a run is no longer cancelled: what it has is delivered.
        bool cancelled = control->Retire();
        timer.Stop();
        int pdfStatus = pdfOutput ? DeliverPdf(pdfDescriptor) : ExitAllPages;
        std::string deviceError;
        bool deviceFinished = !banded || deviceOutput.Finish(&deviceError);
        if (pdfDescriptor >= 0) close(pdfDescriptor);
        FillServerEnd(client);
        pagesDelivered = encoder.PagesWritten() + deviceOutput.PagesWritten() + rawDelivered;
        if (control->timedOut) {
            Complain("timeout: the document ran longer than " + std::to_string(options.timeoutMs) +
                     " ms, and its server was ended");
            return ExitTimeout;
        }
        if (cancelled) {
            Complain("cancelled");
            return ExitCancelled;
        }
        if (rawStopped || encoder.Failure() == EncodeFailure::Stopped || deviceOutput.StoppedByDelivery()) {
            Complain("stopped by the page callback");
            return ExitCancelled;
        }
        if (mode == Mode::CountPages) return CountOutcome(client, fed, error);

        // A session stopped early may have been ended by force: its end tells nothing.
        nerix::ServerExit end = client.ExitStatus();
        if (fed == Feed::ServerLost || (fed != Feed::Encrypted && !early && !keptOn && (!end.exited || end.exitCode != 0))) {
            ReportServerEnd(client, fed == Feed::ServerLost);
            return ExitServerFault;
        }
        if (fed == Feed::ReadFailed) {
            Complain(error);
            return ExitFileFault;
        }
        if (client.InterpreterErrors() > 0) {
            nerix::InterpreterError first = client.FirstInterpreterError();
            result->errorName = first.name;
            result->errorOperator = first.command;
            result->errorPage = errorPage;
            std::string where = first.command.empty() ? std::string() : " in " + first.command;
            Complain("PostScript error /" + first.name + where + ": stopped after " + PagesText(pagesDelivered) +
                     " written (--keep-going reads on)");
            if (!finished && encoder.Failure() == EncodeFailure::File) {
                Complain(encoder.FailureText());
                return ExitFileFault;
            }
            return ExitInterpreterError;
        }
        if (pagesLost.load() > 0) {
            Complain(std::to_string(pagesLost.load()) +
                     (pagesLost.load() == 1 ? " page was" : " pages were") +
                     " too big to draw: the server shares at most 4 GiB of raster a page; a --buffer smaller "
                     "than the paper's raster (--buffer=1M) draws every page in bands, in bounded memory");
            if (!options.keepGoing) return ExitInterpreterError;
        }
        if (!regionOutside.empty()) {
            Complain(regionOutside);
            return ExitUsage;
        }
        if (fed == Feed::NotPdf || fed == Feed::Encrypted) {
            Complain(error);
            return ExitInterpreterError;
        }
        if (!finished) {
            Complain(encoder.FailureText());
            return encoder.Failure() == EncodeFailure::ManyPagesOneName ? ExitUsage : ExitFileFault;
        }
        if (pdfOutput) {
            if (pdfStatus == ExitAllPages) pagesDelivered = 1;
            return pdfStatus;
        }
        if (!deviceFinished) {
            Complain(deviceError);
            return deviceOutput.TooManyPagesForName() || deviceOutput.RegionOutsidePage() ? ExitUsage : ExitFileFault;
        }
        if (pagesDelivered == 0) {
            int pages = pdfPages >= 0 ? pdfPages : client.PagesCaptured() - capturedBefore;
            if (pages == 0) Complain("the document gave no page");
            else Complain("no page in the range asked for: the document has " + PagesText(pages));
            return ExitInterpreterError;
        }
        return ExitAllPages;
    }

    enum class Feed { Done, ServerLost, ReadFailed, NotPdf, Encrypted };

    // Copies the finished PDF to the output name, through a temporary name.
    int DeliverPdf(int descriptor) {
        struct stat info;
        if (descriptor < 0 || fstat(descriptor, &info) != 0 || info.st_size == 0) {
            Complain("the document gave no page");
            return ExitInterpreterError;
        }
        if (mode == Mode::Sink) return DeliverPdfToSink(descriptor, info);
        OutputFile out;
        std::string path = plan.name.ForPage(1);
        std::string error;
        if (!out.Create(path, &error)) {
            Complain(error);
            return ExitFileFault;
        }
        if (!CopyInto(descriptor, "the interpreter's PDF", &out, &error) || !out.Commit(&error)) {
            Complain(error);
            return ExitFileFault;
        }
        DeliveredPage page;
        page.number = 1;
        page.path = path;
        ToSink(sink, formatName, page);  // the whole document is done: a refusal stops nothing
        return ExitAllPages;
    }

    int DeliverPdfToSink(int descriptor, const struct stat &info) {
        std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
        for (size_t done = 0; done < bytes.size();) {
            long count = ReadAt(descriptor, bytes.data() + done, bytes.size() - done, done);
            if (count <= 0) {
                Complain("cannot read the interpreter's PDF: " +
                         std::string(count < 0 ? std::strerror(errno) : "it is shorter than it was"));
                return ExitFileFault;
            }
            done += static_cast<size_t>(count);
        }
        DeliveredPage page;
        page.number = 1;
        page.data = bytes.data();
        page.size = bytes.size();
        ToSink(sink, formatName, page);  // the whole document is done: a refusal stops nothing
        return ExitAllPages;
    }

    // "raw": the shared raster itself, during the page callback.
    void DeliverRaw(const nerix::Page &page, int number) {
        if (rawStopped) return;
        ++rawDelivered;
        if (sink == nullptr) return;
        nerix::RenderedPage out;
        out.number = number;
        out.width = page.width;
        out.height = page.height;
        out.format = "raw";
        out.data = page.rgb;
        out.size = static_cast<size_t>(page.stride) * static_cast<size_t>(page.height);
        out.stride = page.stride;
        if (!sink->Page(out)) rawStopped = true;
    }

    int CountOutcome(const nerix::Client &client, Feed fed, const std::string &error) {
        if (fed == Feed::ServerLost) {
            ReportServerEnd(client, true);
            return ExitServerFault;
        }
        if (fed == Feed::ReadFailed) {
            Complain(error);
            return ExitFileFault;
        }
        if (client.InterpreterErrors() > 0) {
            nerix::InterpreterError first = client.FirstInterpreterError();
            result->errorName = first.name;
            result->errorOperator = first.command;
            Complain("PostScript error /" + first.name + (first.command.empty() ? "" : " in " + first.command) +
                     ": the PDF's pages cannot be counted");
            return ExitInterpreterError;
        }
        if (fed == Feed::NotPdf || pdfPages < 0) {
            Complain(error.empty() ? std::string("the interpreter found no pages in the PDF") : error);
            return ExitInterpreterError;
        }
        return ExitAllPages;
    }

    Feed FeedPostScript(nerix::Client &client, PageEncoder &encoder) {
        while (encoder.Failure() == EncodeFailure::None && !PastLastPage(client) && client.InterpreterErrors() == 0 &&
               (options.keepGoing || pagesLost.load() == 0)) {
            std::vector<unsigned char> piece = reader.Next();
            if (piece.empty()) break;
            if (!client.Write(piece.data(), piece.size())) return Feed::ServerLost;
        }
        return Feed::Done;
    }

    // The interpreter needs random access to a PDF, which the ring cannot
    // give: the file goes into the session's folder, the one place its file
    // protection lets it read, and is run from there page by page.
    Feed FeedPdf(nerix::Client &client, std::string *error) {
        std::string document = sessionFolder + "/document.pdf";
        pdfInFolder = document;
        if (!reader.SaveTo(document, error)) return Feed::ReadFailed;
        // The interpreter's text while it opens the file is kept too, for
        // its reason should the PDF give no page.
        textTap.Capture();
        bool opened = client.Write(PdfSwitches() + PostScriptHexString(document) +
                                   " (r) file runpdfbegin process_trailer_attrs\n") &&
                      client.Sync();
        std::string opening = textTap.Release();
        textTap.Deliver(opening.data(), opening.size());
        if (!opened) return OpeningLost(document, opening, error);
        if (client.InterpreterErrors() > 0) return Feed::Done;
        textTap.Capture();
        bool asked = client.Write("pdfpagecount =only (\\n) print flush\n") && client.Sync();
        std::string answer = textTap.Release();
        if (!asked) return Feed::ServerLost;
        if (client.InterpreterErrors() > 0) return Feed::Done;
        char *end = nullptr;
        long count = std::strtol(answer.c_str(), &end, 10);
        bool counted = end != answer.c_str() && *end == '\n' && count >= 0;
        if ((!counted || count == 0) && PdfNamesEncryption(document)) {
            *error = options.password.empty()
                         ? "the PDF is encrypted: it opens only with its password (--password, -upw or -opw)"
                         : "the password given does not open the encrypted PDF";
            AppendInterpreterReason(opening, error);
            return Feed::Encrypted;
        }
        if (!counted) {
            *error = "the interpreter found no pages in the PDF";
            AppendInterpreterReason(opening, error);
            return Feed::NotPdf;
        }
        pdfPages = static_cast<int>(count);
        if (mode == Mode::CountPages) return client.Write("runpdfend\n") ? Feed::Done : Feed::ServerLost;
        int last = options.lastPage == 0 ? pdfPages : std::min(options.lastPage, pdfPages);
        // Defined in the reader's own dictionary, which the document's end takes away.
        if (Fitting() && plan.settings.format != ImageFormat::Pdf && !client.Write(FitPagePostScript()))
            return Feed::ServerLost;
        if (options.firstPage <= last) {
            progress.SetTotal(last - options.firstPage + 1);
            // Captured pages count from 1 for the first page drawn.
            pageOffset = options.firstPage - 1;
            std::string pages = std::to_string(options.firstPage) + " " + std::to_string(last) + " dopdfpages\n";
            if (!client.Write(pages)) return Feed::ServerLost;
        }
        return client.Write("runpdfend\n") ? Feed::Done : Feed::ServerLost;
    }

    // The interpreter ended while it opened the PDF. Its AES-256 decryption
    // ends it so on a wrong password (a password it cannot use): an
    // encrypted PDF says that, as a wrong RC4 password does; under a memory
    // cap the cap is the likelier cause, which the server's end reports.
    Feed OpeningLost(const std::string &document, const std::string &opening, std::string *error) const {
        if (options.memoryLimitBytes != 0 || !PdfNamesEncryption(document)) return Feed::ServerLost;
        *error = options.password.empty()
                     ? "the PDF is encrypted: it opens only with its password (--password, -upw or -opw); "
                       "the interpreter ended while it opened it"
                     : "the password given does not open the encrypted PDF: the interpreter ended while it tried it";
        AppendInterpreterReason(opening, error);
        return Feed::Encrypted;
    }

    // After a document that ran to its end: the state it leaves behind is
    // undone, and the session is kept for the next one, when that went
    // well and the session folder holds nothing of it.
    bool KeepSession(nerix::Client &client) {
        if (client.InterpreterErrors() > 0 || pagesLost > 0 || !client.Running()) return false;
        // The interpreter holds what the document printed until a flush or
        // its end: a kept session does not end, so it is flushed here, while
        // the document's text still goes where its sink wants it.
        std::string undo = "\nclear cleardictstack systemdict /flush get exec userdict /NerixDocumentSave get restore\n";
        if (!client.Write(undo) || !client.Sync() || client.InterpreterErrors() > 0) return false;
        if (!pdfInFolder.empty()) unlink(pdfInFolder.c_str());
        return FolderIsEmpty(sessionFolder);
    }

    static bool FolderIsEmpty(const std::string &path) {
        DIR *folder = opendir(path.c_str());
        if (folder == nullptr) return false;
        bool empty = true;
        while (dirent *entry = readdir(folder))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
        closedir(folder);
        return empty;
    }

    // The crop box as gs's -dUseCropBox takes it. The PDF reader takes
    // UseCropBox where it finds it defined, but the page size from its box
    // procedure reads it only in systemdict, which the file protection
    // keeps read-only: a procedure of that name in userdict, found first,
    // gives the crop box (within the media box), else what the reader's own
    // procedure gives.
    // So with the trim, bleed and art boxes (-dUseTrimBox ...), "CropBox"
    // there read as their names.
    static constexpr const char *CropBoxPostScript =
        "/UseCropBox true def\n"
        "/newpdf_get_any_box {\n"
        "  dup /CropBox .knownget { newpdf_check_empty_box } { false } ifelse\n"
        "  { exch //systemdict /newpdf_get_any_box get exec exch pop\n"
        "    10 dict begin\n"
        "    aload pop /MY1 exch def /MX1 exch def /MY0 exch def /MX0 exch def\n"
        "    aload pop /Y1 exch def /X1 exch def /Y0 exch def /X0 exch def\n"
        "    /CropBox [ X0 X1 .min MX0 MX1 .min .max Y0 Y1 .min MY0 MY1 .min .max\n"
        "               X0 X1 .max MX0 MX1 .max .min Y0 Y1 .max MY0 MY1 .max .min ]\n"
        "    end }\n"
        "  { //systemdict /newpdf_get_any_box get exec } ifelse\n"
        "} bind def\n";

    // The options the interpreter's PDF reader takes from the names it
    // finds defined (as gs's -s and -d switches define them).
    std::string PdfSwitches() const {
        std::string text;
        if (!options.password.empty()) text += "/PDFPassword " + PostScriptHexString(options.password) + " def\n";
        std::string box = !options.pageBox.empty() ? options.pageBox : options.cropBox ? "crop" : "";
        if (!box.empty()) {
            std::string name = std::string(1, static_cast<char>(box[0] - 'a' + 'A')) + box.substr(1) + "Box";
            std::string procedure = CropBoxPostScript;
            for (size_t at = procedure.find("CropBox"); at != std::string::npos; at = procedure.find("CropBox", at))
                procedure.replace(at, 7, name), at += name.size();
            text += procedure;
        }
        // As gs's -dOverprint=/simulate: an RGB or gray page shows what
        // overprinting inks would print.
        if (options.overprint) text += "/Overprint /simulate def\n";
        if (options.hideAnnotations) text += "/ShowAnnots false def\n";
        return text;
    }

    // The interpreter's own lines of complaint ("   **** ..."), each on a
    // line of its own after the engine's.
    static void AppendInterpreterReason(const std::string &text, std::string *error) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            size_t stars = line.find("****");
            if (stars == std::string::npos) continue;
            size_t from = line.find_first_not_of(" *", stars);
            if (from != std::string::npos) *error += "\nthe interpreter: " + line.substr(from);
        }
    }

    void FillServerEnd(const nerix::Client &client) {
        nerix::ServerExit end = client.ExitStatus();
        if (end.ended && end.exited) result->serverExitCode = end.exitCode;
        if (end.ended && !end.exited) result->serverSignal = end.signal;
    }

    void ReportServerEnd(const nerix::Client &client, bool early) {
        FillServerEnd(client);
        nerix::ServerExit end = client.ExitStatus();
        if (!end.ended) Complain(client.LastError());
        else if (!end.exited) Complain("the server died (signal " + std::to_string(end.signal) + ")");
        // A server that cannot have memory ends as it ends for any other
        // failure, with exit code 0: under a cap, the cap is the likely cause.
        else if (early && end.exitCode == 0 && options.memoryLimitBytes != 0)
            Complain("the server ended early: it reached the memory cap (--memory-limit " +
                     SizeText(options.memoryLimitBytes) + "); give it more, or none");
        else if (early) Complain("the server died: it ended early with exit code " + std::to_string(end.exitCode));
        else Complain("the server ended with exit code " + std::to_string(end.exitCode));
    }

    PageRegion Region() const {
        PageRegion region;
        region.x = options.regionX;
        region.y = options.regionY;
        region.width = options.regionWidth;
        region.height = options.regionHeight;
        return region;
    }

    bool RegionGiven() const { return Region().Given(); }

    // The region of a captured page, as pdftoppm cuts it; false when it lies
    // wholly outside the page (pdftoppm writes a pixel of its far corner).
    bool CutRegion(PageImage *image) const {
        if (!RegionGiven()) return true;
        int x = 0, y = 0, width = 0, height = 0;
        if (!Region().OnPage(image->width, image->height, &x, &y, &width, &height)) return false;
        image->rgb += static_cast<size_t>(y) * image->stride + static_cast<size_t>(x) * 3;
        image->width = width;
        image->height = height;
        return true;
    }

    static std::string SizeText(uint64_t bytes) {
        if (bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + "G";
        if (bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + "M";
        if (bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + "K";
        return std::to_string(bytes);
    }

    void Complain(const std::string &text) {
        if (!result->message.empty()) result->message += '\n';
        result->message += text;
    }

    KeptSession *kept;
    int capturedBefore = 0;   // the session's pages before this document's
    std::string pdfInFolder;  // the PDF put into the session folder, if any
    Mode mode;
    Options options;
    std::string input;
    std::string output;
    nerix::PageSink *sink;
    CancelControl *control;
    nerix::RenderResult *result = nullptr;
    Progress progress;
    DocumentReader reader;
    DocumentKind kind = DocumentKind::PostScript;
    PageSetup setup;
    OutputPlan plan;
    TextTap textTap;
    std::string sessionFolder;  // the library's, once the session has started
    std::atomic<int> pagesLost{0};
    std::atomic<int> pagesSeen{0};  // pages captured, wanted or not
    int errorPage = 0;      // the document's page of the first PostScript error
    int pagesDelivered = 0;
    bool raw = false;                       // format "raw": the raster to the sink
    std::atomic<bool> rawStopped{false};    // the sink refused a raw page
    int rawDelivered = 0;
    const char *formatName = "png";
    int pageOffset = 0;  // document page number of captured page 1, less 1
    int pdfPages = -1;   // the PDF's page count, once known
    PageList pageList;    // --pages, when given
    bool banded = false;  // pages drawn by the interpreter's own file device
    std::string regionOutside;  // why a page had no region to cut, set on the pump thread
    const DeviceOutput *device = nullptr;  // while the run draws with one
};

}  // namespace

}  // namespace Nerix::Render

namespace nerix {

void PageSink::Text(const char *, size_t) {}
bool PageSink::Page(const RenderedPage &) { return true; }

struct Renderer::State {
    mutable std::mutex lock;
    std::shared_ptr<Nerix::Render::CancelControl> running;  // the render under way, if any
    // The server kept between documents; used by the rendering thread.
    Nerix::Render::KeptSession kept;

    RenderResult Run(Nerix::Render::RenderRun::Mode mode, const std::string &path, const RenderOptions &options,
                     const std::string &output, PageSink *sink);
};

Renderer::Renderer() : state(std::make_unique<State>()) {}

Renderer::~Renderer() = default;

RenderResult Renderer::State::Run(Nerix::Render::RenderRun::Mode mode, const std::string &path,
                                  const RenderOptions &options, const std::string &output, PageSink *sink) {
    using namespace Nerix::Render;
    auto control = std::make_shared<CancelControl>();
    {
        std::lock_guard<std::mutex> guard(lock);
        running = control;
    }
    RenderResult result;
    RenderRun run(mode, path, options, output, sink, control.get(), &kept);
    result.status = static_cast<RenderStatus>(run.Run(&result));
    result.pages = run.PagesDelivered();
    if (run.PdfPages() >= 0) result.pageCount = run.PdfPages();
    // Every failure says what it was.
    if (result.status != RenderStatus::Ok && result.message.empty())
        result.message = "the render failed (status " + std::to_string(static_cast<int>(result.status)) + ")";
    {
        std::lock_guard<std::mutex> guard(lock);
        running.reset();
    }
    return result;
}

RenderResult Renderer::Render(const std::string &path, const RenderOptions &options, const std::string &output,
                              PageSink *sink) {
    return state->Run(Nerix::Render::RenderRun::Mode::Files, path, options, output, sink);
}

RenderResult Renderer::RenderToSink(const std::string &path, const RenderOptions &options, PageSink *sink) {
    return state->Run(Nerix::Render::RenderRun::Mode::Sink, path, options, std::string(), sink);
}

int Renderer::PageCount(const std::string &path, const RenderOptions &options, RenderResult *result) {
    RenderResult counted = state->Run(Nerix::Render::RenderRun::Mode::CountPages, path, options, std::string(), nullptr);
    int pages = counted.status == RenderStatus::Ok ? counted.pageCount : -1;
    if (result != nullptr) *result = counted;
    return pages;
}

void Renderer::Cancel() {
    std::shared_ptr<Nerix::Render::CancelControl> control;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        control = state->running;
    }
    if (control != nullptr) control->Cancel();
}

long Renderer::ServerProcessId() const {
    std::lock_guard<std::mutex> guard(state->lock);
    long pid = state->running != nullptr ? state->running->serverPid.load() : state->kept.ServerProcessId();
    return pid > 0 ? pid : 0;
}

}  // namespace nerix
