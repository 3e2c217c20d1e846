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
#include <random>
#include <string>
#include <vector>

#include "document_kind.h"
#include "document_reader.h"
#include "image_writers.h"
#include "interpreter_postscript.h"
#include "nerix/client.h"
#include "../prologue.h"
#include "options.h"
#include "output_file.h"
#include "page_encoder.h"
#include "device_output.h"
#include "page_list.h"
#include "pdf_recovery.h"
#include "page_setup.h"
#include "paper_size.h"
#include "pdf_encryption.h"
#include "argument_note.h"
#include "postscript_text.h"
#include "progress.h"
#include "render_platform.h"
#include "run_control.h"
#include "session_pool.h"
#include "text_tap.h"

namespace Nerix::Render {

namespace {

// The server shares a page's raster in one mapping whose size travels in 32 bits.
constexpr uint64_t LargestRaster = 0xFFFFFFFFull - 4096;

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
              nerix::PageSink *pageSink, CancelControl *cancelControl, SessionPool *sessionPool)
        : pool(sessionPool),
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
        if (!options.Check(&error)) {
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
        if (format == nullptr && !output.empty()) format = FormatForExtension(LowerCaseExtension(output));
        if (format == nullptr) format = FormatNamed("png");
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
        if (mode != Mode::Files) name = std::string("page-%d.") + format->extension;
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
        bool deviceOnly = halftoned || format->format == ImageFormat::PngAlpha;
        banded = format->format != ImageFormat::Pdf && !raw && mode != Mode::CountPages &&
                 (setup.RasterBytes() > options.bufferBytes || deviceOnly);
        if ((banded || format->format == ImageFormat::Pdf) && RegionGiven()) {
            Complain("a region (-x, -y, -W, -H) is cut from pages drawn whole: not from PDF output, png-alpha, "
                     "halftoned mono (--mono-threshold is) or a paper bigger than --buffer");
            return ExitUsage;
        }
        if (!banded && format->format != ImageFormat::Pdf && setup.RasterBytes() > LargestRaster) {
            Complain("a " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) + " point page at " +
                     PostScriptNumber(setup.resolution) + " dpi needs a raster of " +
                     std::to_string(setup.RasterBytes() >> 20) +
                     " MiB; the server shares at most 4 GiB a page (see --help)");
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
        return ExitAllPages;
    }

    bool Wanted(int number) const {
        return number >= options.firstPage && (options.lastPage == 0 || number <= options.lastPage);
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
        capturing = serverOptions.capturePages;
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
            // A PDF's pages are named by the engine's marker before each:
            // a page the interpreter could not draw leaves no gap in a count.
            if (markedPage > 0) {
                number = markedPage;
                markedDrawn = true;
            }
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
            CutRegion(&image);
            encoder.Submit(image);
        };

        // A cancelled run stops reading, drops the pages not yet written
        // and ends the session as usual (see CancelControl).
        control->SetEncoder(&encoder);
        DocumentTimer timer(options.timeoutMs, control);

        std::string replaced = ReplacedArgumentsNote();
        if (!replaced.empty()) Complain(replaced);

        std::unique_ptr<nerix::Client> failed;
        nerix::Client *session = pool->Acquire(serverOptions, options.keepServer, &failed);
        if (session == nullptr) {
            control->SetEncoder(nullptr);
            ReportServerEnd(*failed, true);
            return ExitServerFault;
        }
        nerix::Client &client = *session;
        // However the run ends, the pool has the session back once nothing
        // here looks at it any more.
        struct PoolRelease {
            SessionPool *pool;
            bool keepForNext = false;
            ~PoolRelease() { pool->Release(keepForNext); }
        } release{pool};
        // Pages count from 1 for each document, in a session that may have had others.
        capturedBefore = client.PagesCaptured();
        textTap.WatchMarkers(markerPrefix, [this](const std::string &marker, const std::string &complaint) {
            TakeMarker(marker, complaint);
        });
        pool->Route(callbacks);
        // In a kept server, whatever the document does to the interpreter's
        // state in local memory (definitions, the page device) is undone
        // when it ends (see FinishDocument); the engine's setup is part of the
        // document. A fresh server needs no undoing.
        Feed begun = !options.keepServer || client.Write(DocumentSavePostScript) ? Feed::Done
                                                                                                    : Feed::ServerLost;

        control->serverPid = client.ServerProcessId();
        // A cancel that came while the server started found no pid to end.
        if (control->cancelled) EndProcessNow(client.ServerProcessId());
        sessionFolder = client.SessionFolderPath();
        std::string pdfFile = pdfOutput ? sessionFolder + "/output.pdf" : std::string();
        DeviceOutput deviceOutput(sessionFolder, plan.name, plan.settings, plan.singleFile, &progress);
        if (banded) device = &deviceOutput;
        deviceOutput.DeliverTo(plan.delivered, plan.inMemory);
        std::string deviceSetup = DeviceSetupPostScript(setup, pdfFile);
        if (banded) {
            deviceSetup = deviceOutput.PostScript(setup.resolution, setup.resolutionY, setup.PageSizeEntry(),
                                                  setup.textAlphaBits, setup.graphicsAlphaBits) +
                          setup.CropPostScript();
            // A PDF's pages are drawn from the first asked for; PostScript's from its first.
            deviceOutput.Start(kind == DocumentKind::Pdf ? options.firstPage : 1, options.firstPage, options.lastPage);
        }
        Feed fed = begun == Feed::Done && client.Write(deviceSetup) ? Feed::Done : Feed::ServerLost;
        if (fed == Feed::Done) fed = kind == DocumentKind::Pdf ? FeedPdf(client, &error) : FeedPostScript(client, encoder);
        if (fed == Feed::Done && kind != DocumentKind::Pdf && !reader.CheckRead(&error)) fed = Feed::ReadFailed;
        auto stoppedEarly = [&] {
            return control->cancelled || rawStopped || deviceOutput.StoppedByDelivery() || client.InterpreterErrors() > 0 || encoder.Failure() != EncodeFailure::None ||
                   PastLastPage(client) || (!options.keepGoing && pagesLost > 0);
        };
        // PostScript must hand control back where its input ends: one that
        // ends inside a string or procedure, or reads its own input past its
        // end, would take whatever comes next as its own.
        if (fed == Feed::Done && kind != DocumentKind::Pdf && !stoppedEarly()) fed = CheckEndOfInput(client);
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
        // A session that gave the document all it has ends in the pool's
        // background (or serves on, kept); any other ends here, so that its
        // end is known, and its files complete.
        bool closedLater = !early && !pdfOutput && !banded && fed == Feed::Done && !inputLeftOpen &&
                           FinishDocument(client);
        release.keepForNext = closedLater && options.keepServer;
        if (early || inputLeftOpen) client.Cancel();
        else if (!closedLater) client.Close();
        textTap.FlushPending();
        pool->Route({});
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
        if (inputLeftOpen) {
            result->errorName = "syntaxerror";
            Complain("PostScript error /syntaxerror: the input ended inside a string or procedure, or the document "
                     "reads its own input past its end; stopped after " + PagesText(pagesDelivered) + " written");
            return ExitInterpreterError;
        }
        if (fed == Feed::ServerLost || (!early && !closedLater && (!end.exited || end.exitCode != 0))) {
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
            Complain("PostScript error /" + first.name + where + ": stopped after " +
                     std::to_string(pagesDelivered) + " pages written (--keep-going reads on)");
            if (!finished && encoder.Failure() == EncodeFailure::File) {
                Complain(encoder.FailureText());
                return ExitFileFault;
            }
            return ExitInterpreterError;
        }
        if (pagesLost.load() > 0) {
            Complain(std::to_string(pagesLost.load()) +
                     (pagesLost.load() == 1 ? " page was" : " pages were") +
                     " too big to draw: the server shares at most 4 GiB of raster a page (see --help)");
            if (!options.keepGoing) return ExitInterpreterError;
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
            return deviceOutput.TooManyPagesForName() ? ExitUsage : ExitFileFault;
        }
        if (!missingPages.empty()) {
            result->missingPages = missingPages;
            result->missingReason = missingReason;
            Complain(MissingPagesText(missingPages, missingReason, pagesDelivered));
            return ExitInterpreterError;
        }
        if (pagesDelivered == 0) {
            int pages = pdfPages >= 0 ? pdfPages : client.PagesCaptured() - capturedBefore;
            if (pages == 0) {
                std::string reason = "the document gave no page";
                AppendInterpreterReason(openingText, &reason);
                Complain(reason);
            }
            else Complain("no page in the range asked for: the document has " + std::to_string(pages) + " pages");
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
        bool opened = client.Write(PdfOpenPostScript(PdfSwitches(), document)) && client.Sync();
        std::string opening = textTap.Release();
        openingText = opening;
        textTap.Deliver(opening.data(), opening.size());
        if (!opened) return Feed::ServerLost;
        if (client.InterpreterErrors() > 0) return Feed::Done;
        textTap.Capture();
        bool asked = client.Write(PdfPageCountPostScript) && client.Sync();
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
        // A PDF the reader finds no page in may give pages another way
        // (see pdf_recovery.h); the first that finds any reads all of it.
        std::vector<PdfRecovery> recoveries = PdfRecoveries(options.cropBox || Fitting());
        size_t recoveryUsed = 0;  // the ways tried so far
        bool readerOpen = true;
        auto endReader = [&] { return !readerOpen || client.Write(PdfEndPostScript) ? Feed::Done : Feed::ServerLost; };
        if (!counted || count == 0) {
            if (!client.Write(PdfEndPostScript)) return Feed::ServerLost;
            readerOpen = false;
        }
        while (!readerOpen && recoveryUsed < recoveries.size()) {
            PdfRecovery recovery = recoveries[recoveryUsed++];
            std::string from = RecoveryDocument(recovery, document);
            if (from.empty()) continue;
            textTap.Capture();
            bool probed = client.Write(RecoveryPageCountPostScript(recovery, PdfSwitches(), from)) && client.Sync();
            long found = RecoveryCountFrom(textTap.Release());
            if (!probed) return Feed::ServerLost;
            if (found <= 0) {
                RemoveRecoveryCopy(recovery, from);
                continue;
            }
            // The copy stays while the reader reads it, and goes with the session's folder.
            textTap.Capture();
            bool reopened = client.Write(RecoveryOpenPostScript(recovery, PdfSwitches(), from) +
                                         PdfPageCountPostScript) && client.Sync();
            answer = textTap.Release();
            if (!reopened) return Feed::ServerLost;
            if (client.InterpreterErrors() > 0) return Feed::Done;
            count = RecoveryCountFrom(answer);
            counted = count >= 0;
            readerOpen = true;
        }
        if (!counted) {
            *error = "the interpreter found no pages in the PDF";
            AppendInterpreterReason(opening, error);
            return Feed::NotPdf;
        }
        pdfPages = static_cast<int>(count);
        if (mode == Mode::CountPages) return endReader();
        int last = options.lastPage == 0 ? pdfPages : std::min(options.lastPage, pdfPages);
        // Defined in the reader's own dictionary, which the document's end takes away.
        if (Fitting() && plan.settings.format != ImageFormat::Pdf && !client.Write(FitPagePostScript(options.scaleTo, options.scaleToX, options.scaleToY)))
            return Feed::ServerLost;
        if (options.firstPage <= last) {
            progress.SetTotal(last - options.firstPage + 1);
            // Captured pages count from 1 for the first page drawn.
            pageOffset = options.firstPage - 1;
            // One page at a time, each behind a marker naming it, so that a
            // page the interpreter cannot draw is known by its number.
            std::string pages = PdfPagesPostScript(options.firstPage, last, markerPrefix);
            if (!client.Write(pages)) return Feed::ServerLost;
            // Pages the reader could not find may be found another way,
            // each drawn under its own number.
            if (capturing && recoveryUsed < recoveries.size()) {
                if (!client.Sync()) return Feed::ServerLost;
                std::vector<int> lost;
                std::string reason;
                if (client.InterpreterErrors() == 0 && !control->cancelled && (options.keepGoing || pagesLost.load() == 0)) {
                    std::lock_guard<std::mutex> guard(missingLock);
                    lost.swap(missingPages);
                    reason.swap(missingReason);
                }
                if (lost.empty()) return endReader();
                if (!client.Write(PdfEndPostScript)) return Feed::ServerLost;
                std::string fit = Fitting() && plan.settings.format != ImageFormat::Pdf
                                      ? FitPagePostScript(options.scaleTo, options.scaleToX, options.scaleToY)
                                      : std::string();
                for (; recoveryUsed < recoveries.size() && !lost.empty(); ++recoveryUsed) {
                    PdfRecovery recovery = recoveries[recoveryUsed];
                    std::string from = RecoveryDocument(recovery, document);
                    if (from.empty()) continue;
                    int seenBefore = pagesSeen.load();
                    if (!client.Write(RecoveryPagesPostScript(recovery, PdfSwitches(), from, fit, lost, markerPrefix)) ||
                        !client.Sync())
                        return Feed::ServerLost;
                    RemoveRecoveryCopy(recovery, from);
                    std::lock_guard<std::mutex> guard(missingLock);
                    // Pages after one the reader stopped at have no marker.
                    size_t reached = static_cast<size_t>(pagesSeen.load() - seenBefore) + missingPages.size();
                    for (size_t index = reached; index < lost.size(); ++index) missingPages.push_back(lost[index]);
                    lost.swap(missingPages);
                    missingPages.clear();
                }
                std::lock_guard<std::mutex> guard(missingLock);
                missingPages = lost;
                if (!missingPages.empty()) missingReason = reason;
                return Feed::Done;
            }
        }
        return endReader();
    }

    // After a document that ran to its end: what the interpreter holds of
    // its text goes to its sink (a session ends later, or never when kept:
    // it is flushed here). A kept session is undone for the next document,
    // when that went well and the session folder holds nothing of it.
    bool FinishDocument(nerix::Client &client) {
        if (client.InterpreterErrors() > 0 || pagesLost > 0 || !client.Running()) return false;
        if (!options.keepServer) return client.Write(FlushPostScript) && client.Sync();
        if (!client.Write(DocumentUndoPostScript) || !client.Sync() || client.InterpreterErrors() > 0) return false;
        if (!pdfInFolder.empty()) unlink(pdfInFolder.c_str());
        return FolderIsEmpty(sessionFolder);
    }

    // Has the interpreter print a marker after the document's last byte:
    // a document that left a string or procedure open, or that reads its
    // own input, takes the marker in and never prints it.
    Feed CheckEndOfInput(nerix::Client &client) {
        if (!client.Write(EndOfInputPostScript(markerPrefix)) || !client.Sync()) return Feed::ServerLost;
        if (!handedBack && client.InterpreterErrors() == 0) inputLeftOpen = true;
        return Feed::Done;
    }

    // The engine's markers in the interpreter's text, on the pump thread.
    void TakeMarker(const std::string &marker, const std::string &complaint) {
        if (marker == "end") {
            handedBack = true;
            return;
        }
        // "page N" before each PDF page is drawn, "pages-done" after the last.
        if (markedPage > 0 && !markedDrawn && capturing) {
            std::lock_guard<std::mutex> guard(missingLock);
            missingPages.push_back(markedPage);
            if (missingReason.empty()) missingReason = complaint;
        }
        markedDrawn = false;
        markedPage = marker.rfind("page ", 0) == 0 ? std::atoi(marker.c_str() + 5) : 0;
    }

    static std::string PagesText(int count) {
        return std::to_string(count) + (count == 1 ? " page" : " pages");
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


    // The options the interpreter's PDF reader takes from the names it
    // finds defined (as gs's -s and -d switches define them).
    std::string PdfSwitches() const {
        std::string text;
        if (!options.password.empty()) text += "/PDFPassword " + PostScriptHexString(options.password) + " def\n";
        if (options.cropBox) text += CropBoxPostScript;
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

    bool RegionGiven() const {
        return options.regionX != 0 || options.regionY != 0 || options.regionWidth != 0 || options.regionHeight != 0;
    }

    // The region of a captured page, as pdftoppm cuts it: what of it lies
    // on the page (at least a pixel, at the page's far corner when it lies
    // beyond it).
    void CutRegion(PageImage *image) const {
        if (!RegionGiven()) return;
        int x = std::min(options.regionX, image->width - 1);
        int y = std::min(options.regionY, image->height - 1);
        int width = image->width - x, height = image->height - y;
        if (options.regionWidth != 0) width = std::min(width, options.regionWidth);
        if (options.regionHeight != 0) height = std::min(height, options.regionHeight);
        image->rgb += static_cast<size_t>(y) * image->stride + static_cast<size_t>(x) * 3;
        image->width = width;
        image->height = height;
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

    SessionPool *pool;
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
    std::string markerPrefix = FreshMarkerPrefix();
    bool handedBack = false;     // the document's input ended where it should
    bool inputLeftOpen = false;  // it did not: the marker after it was taken in
    int markedPage = 0;          // the PDF page being drawn, from its marker
    bool markedDrawn = false;    // a page came since that marker
    bool capturing = false;      // the pages come to the engine (not drawn by a device into files)
    std::mutex missingLock;
    std::vector<int> missingPages;  // asked for, not drawn
    std::string missingReason;      // the interpreter's complaint on the first of them
    std::string openingText;        // the interpreter's text as it opened a PDF
    std::atomic<int> pagesSeen{0};  // pages captured, wanted or not
    int errorPage = 0;      // the document's page of the first PostScript error
    int pagesDelivered = 0;
    bool raw = false;                       // format "raw": the raster to the sink
    std::atomic<bool> rawStopped{false};    // the sink refused a raw page
    int rawDelivered = 0;
    const char *formatName = "png";
    int pageOffset = 0;  // document page number of captured page 1, less 1
    int pdfPages = -1;   // the PDF's page count, once known
    bool banded = false;  // pages drawn by the interpreter's own file device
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
    Nerix::Render::SessionPool pool;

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
    RenderRun run(mode, path, options, output, sink, control.get(), &pool);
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
    long pid = state->running != nullptr ? state->running->serverPid.load() : state->pool.ServerProcessId();
    return pid > 0 ? pid : 0;
}

}  // namespace nerix
