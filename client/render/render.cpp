// nerix-render: streams a PostScript or EPS document through a Nerix server,
// prints the interpreter's text and writes the pages as image files.
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "image_writers.h"
#include "nerix/client.h"
#include "options.h"
#include "output_file.h"
#include "page_encoder.h"
#include "device_output.h"
#include "paper_size.h"
#include "postscript_text.h"
#include "progress.h"
#include "signal_watch.h"

namespace Nerix::Render {

namespace {

constexpr size_t ReadChunk = 64 * 1024;
// The server shares a page's raster in one mapping whose size travels in 32 bits.
constexpr uint64_t LargestRaster = 0xFFFFFFFFull - 4096;

void Complain(const std::string &text) { std::fprintf(stderr, "nerix-render: %s\n", text.c_str()); }

// The document, read in pieces as they come (a pipe gives what it has, so
// that a writer that waits for our output is not kept waiting); the first
// piece is read early to tell what the document is.
class DocumentReader {
public:
    ~DocumentReader() {
        if (descriptor > STDIN_FILENO) close(descriptor);
    }

    bool Open(const std::string &given, std::string *error) {
        path = given;
        name = path == "-" ? "standard input" : path;
        descriptor = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            *error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        head = ReadSome();
        if (failure != 0) {
            *error = "cannot read " + name + ": " + std::strerror(failure);
            return false;
        }
        return true;
    }

    const std::vector<unsigned char> &Head() const { return head; }

    // Asked while the input has nothing to give.
    void StopWhen(std::function<bool()> predicate) { stopRequested = std::move(predicate); }

    // Only this part of the document is passed on (an MS-DOS EPS file's
    // PostScript section).
    void Restrict(uint64_t offset, uint64_t length) {
        skip = offset;
        left = length;
    }

    // The next piece; empty at the end or on failure (see CheckRead).
    std::vector<unsigned char> Next() {
        for (;;) {
            std::vector<unsigned char> piece;
            if (!headTaken) {
                headTaken = true;
                piece.swap(head);
            } else {
                piece = ReadSome();
            }
            if (piece.empty()) return piece;
            size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, piece.size()));
            piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(dropped));
            skip -= dropped;
            if (piece.size() > left) piece.resize(static_cast<size_t>(left));
            left -= piece.size();
            if (!piece.empty() || left == 0) return piece;
        }
    }

    // Puts the whole document at `target` (a new name): a hard link when the
    // document is a file on the same file system, else a copy.
    bool SaveTo(const std::string &target, std::string *error) {
        if (descriptor != STDIN_FILENO && link(path.c_str(), target.c_str()) == 0) return true;
        int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0) {
            *error = "cannot create " + target + ": " + std::strerror(errno);
            return false;
        }
        bool written = true;
        for (std::vector<unsigned char> piece = Next(); !piece.empty() && written; piece = Next()) {
            for (size_t done = 0; done < piece.size();) {
                ssize_t count = write(out, piece.data() + done, piece.size() - done);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) {
                    *error = "cannot write " + target + ": " + std::strerror(errno);
                    written = false;
                    break;
                }
                done += static_cast<size_t>(count);
            }
        }
        close(out);
        return written && CheckRead(error);
    }

    bool CheckRead(std::string *error) const {
        if (failure == 0) return true;
        *error = "cannot read " + name + ": " + std::strerror(failure);
        return false;
    }

private:
    std::vector<unsigned char> ReadSome() {
        std::vector<unsigned char> piece(ReadChunk);
        if (ended) return {};
        // A pipe may stay silent: the reader looks up every 100 ms to see
        // whether the run has been interrupted.
        pollfd waiting = {descriptor, POLLIN, 0};
        while (poll(&waiting, 1, 100) == 0) {
            if (stopRequested && stopRequested()) {
                ended = true;
                return {};
            }
        }
        ssize_t count;
        do {
            count = read(descriptor, piece.data(), piece.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) failure = errno;
        if (count <= 0) {
            ended = true;
            return {};
        }
        piece.resize(static_cast<size_t>(count));
        return piece;
    }

    std::string path;
    std::string name;
    int descriptor = -1;
    std::function<bool()> stopRequested;
    std::vector<unsigned char> head;
    bool headTaken = false;
    bool ended = false;
    int failure = 0;  // errno of a failed read
    uint64_t skip = 0;
    uint64_t left = ~0ull;
};


// What the pages look like, settled before the server starts.
struct PageSetup {
    double resolution = 72;
    double width = 612, height = 792;  // points
    bool cropped = false;
    BoundingBox box;
    int textAlphaBits = 1;
    int graphicsAlphaBits = 1;

    uint64_t RasterBytes() const {
        uint64_t pixelsWide = static_cast<uint64_t>(std::ceil(width * resolution / 72));
        uint64_t pixelsHigh = static_cast<uint64_t>(std::ceil(height * resolution / 72));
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
            text = "<< /HWResolution [" + PostScriptNumber(resolution) + " " + PostScriptNumber(resolution) + "] " + size +
                   " /TextAlphaBits " + std::to_string(textAlphaBits) + " /GraphicsAlphaBits " +
                   std::to_string(graphicsAlphaBits) + " >> setpagedevice\n";
        else
            text = "<< /OutputDevice /pdfwrite /OutputFile " + PostScriptHexString(pdfFile) + " " + size +
                   "\n   systemdict /CompatibilityLevel known { /CompatibilityLevel systemdict /CompatibilityLevel get } if"
                   "\n>> setpagedevice\n";
        return text + CropPostScript();
    }
};

// The interpreter's text goes to standard output, except while nerix-render
// asks the interpreter something of its own between two Syncs: nothing else
// runs then, so what comes is the answer.
class TextTap {
public:
    void Deliver(const char *text, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        if (capturing) captured.append(text, length);
        else std::fwrite(text, 1, length, stdout);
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
    std::mutex lock;
    bool capturing = false;
    std::string captured;
};

class RenderRun {
public:
    explicit RenderRun(const Options &given) : options(given), progress(!given.quiet) {}

    int Run() {
        std::string error;
        if (!reader.Open(options.input, &error)) {
            Complain(error);
            return ExitFileFault;
        }
        const std::vector<unsigned char> &head = reader.Head();
        kind = KindOf(head.data(), head.size());
        if (kind == DocumentKind::DosEps) {
            DosEpsSection section;
            if (!ReadDosEpsHeader(head.data(), head.size(), &section)) {
                Complain("the MS-DOS EPS header of " + options.input + " is damaged");
                return ExitInterpreterError;
            }
            reader.Restrict(section.offset, section.length);
        }
        int status = PlanPages();
        if (status == ExitAllPages) status = PlanOutput();
        if (status == ExitUsage) PrintUsageHint();
        if (status != ExitAllPages) return status;
        return Render();
    }

private:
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
        if (options.scaleTo != 0) setup.resolution = options.scaleTo * 72.0 / setup.width;
        else if (options.resolution != 0) setup.resolution = options.resolution;
        if (setup.resolution > 10000 || setup.resolution < 0.01) {
            Complain("--scale-to " + std::to_string(options.scaleTo) + " needs " + PostScriptNumber(setup.resolution) +
                     " dpi, outside 0.01 to 10000");
            return ExitUsage;
        }
        setup.textAlphaBits = options.textAlphaBits;
        setup.graphicsAlphaBits = options.graphicsAlphaBits;
        return ExitAllPages;
    }

    int PlanOutput() {
        const FormatInfo *format = options.format;
        if (format == nullptr && !options.output.empty()) format = FormatForExtension(LowerCaseExtension(options.output));
        if (format == nullptr) format = FormatNamed("png");
        if (format->format == ImageFormat::Pdf && kind != DocumentKind::Pdf &&
            (options.firstPage != 1 || options.lastPage != 0)) {
            Complain("pages are chosen for PDF output only from a PDF: the interpreter writes every page it draws");
            return ExitUsage;
        }
        std::string name = options.output;
        if (name.empty()) name = options.singleFile || format->format == ImageFormat::Pdf
                                     ? std::string("pages.") + format->extension
                                     : std::string("page-%d.") + format->extension;
        std::string error;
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
        // own device, in bands, rather than whole in one shared raster.
        banded = format->format != ImageFormat::Pdf && setup.RasterBytes() > options.bufferBytes;
        if (!banded && format->format != ImageFormat::Pdf && setup.RasterBytes() > LargestRaster) {
            Complain("a " + PostScriptNumber(setup.width) + " x " + PostScriptNumber(setup.height) + " point page at " +
                     PostScriptNumber(setup.resolution) + " dpi needs a raster of " +
                     std::to_string(setup.RasterBytes() >> 20) +
                     " MiB; the server shares at most 4 GiB a page (see --help)");
            return ExitUsage;
        }
        plan.singleFile = options.singleFile;
        plan.settings.format = format->format;
        plan.settings.resolution = static_cast<int>(std::lround(setup.resolution));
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
        if (options.lastPage == 0) return false;
        if (device != nullptr) return device->LastPageBegun() > options.lastPage;
        return client.PagesCaptured() + pagesLost.load() + pageOffset >= options.lastPage;
    }

    int Render() {
        int jobs = options.jobs < 0 ? ProcessorsAvailable() : options.jobs;
        PageEncoder encoder(plan, jobs, options.bufferBytes, &progress);
        encoder.Start();

        bool pdfOutput = plan.settings.format == ImageFormat::Pdf;
        nerix::ServerOptions serverOptions;
        serverOptions.serverPath = options.server;
        serverOptions.capturePages = !pdfOutput && !banded;
        serverOptions.resolution = std::max(1, static_cast<int>(std::lround(setup.resolution)));
        // Stopping at the first error needs to hear of it; reading on after
        // errors is the client's own handler's work.
        serverOptions.reportErrors = !options.keepGoing;
        serverOptions.keepRasters = serverOptions.capturePages;
        serverOptions.memoryLimitBytes = options.memoryLimitBytes;
        if (options.input != "-") serverOptions.documentName = options.input;
        std::string error;

        nerix::Callbacks callbacks;
        callbacks.onText = [this](const char *text, size_t length) { textTap.Deliver(text, length); };
        // Set on the pump thread, which also delivers the pages: none after the error is kept.
        bool stoppedByError = false;
        callbacks.onError = [&stoppedByError](const nerix::InterpreterError &) { stoppedByError = true; };
        // The library's name for a page whose raster could not be had.
        callbacks.onFailure = [this](const nerix::Failure &failure) {
            if (failure.kind == nerix::FailureKind::PageLost || failure.kind == nerix::FailureKind::EmptyPage)
                ++pagesLost;
        };
        callbacks.onPage = [this, &encoder, &stoppedByError](const nerix::Page &page) {
            int number = page.number + pageOffset;
            if (!Wanted(number) || stoppedByError) return;
            PageImage image;
            image.number = number;
            image.width = page.width;
            image.height = page.height;
            image.stride = static_cast<size_t>(page.stride);
            image.rgb = page.rgb;
            encoder.Submit(image);
        };

        // An interrupted run stops reading, drops the pages not yet written
        // and ends the session as usual; the server, started with these
        // signals blocked too, is not ended by the terminal's interrupt.
        // A server that draws on without reading keeps Write from returning:
        // if the run has not stopped feeding within AbortAnswerMs, the server
        // is ended by its pid, and the session's end cleans up after it.
        SignalWatch signals;
        std::atomic<long> serverPid{-1};
        std::atomic<bool> feedingStopped{false};
        signals.Start([&encoder, &serverPid, &feedingStopped](int) {
            encoder.Cancel();
            for (uint32_t waited = 0; waited < nerix::Client::AbortAnswerMs && !feedingStopped; waited += 50)
                usleep(50 * 1000);
            long pid = serverPid.load();
            if (!feedingStopped && pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        });
        reader.StopWhen([&signals] { return signals.Taken() != 0; });

        nerix::Client client;
        if (!client.Start(serverOptions, callbacks)) {
            client.Close();
            ReportServerEnd(client, true);
            return ExitServerFault;
        }

        serverPid = client.ServerProcessId();
        sessionFolder = client.SessionFolderPath();
        std::string pdfFile = pdfOutput ? sessionFolder + "/output.pdf" : std::string();
        DeviceOutput deviceOutput(sessionFolder, plan.name, plan.settings, plan.singleFile, &progress);
        DeviceOutput &device = deviceOutput;
        if (banded) this->device = &deviceOutput;
        std::string deviceSetup = setup.PostScript(pdfFile);
        if (banded) {
            deviceSetup = device.PostScript(setup.resolution, setup.PageSizeEntry(), setup.textAlphaBits,
                                            setup.graphicsAlphaBits) +
                          setup.CropPostScript();
            // A PDF's pages are drawn from the first asked for; PostScript's from its first.
            device.Start(kind == DocumentKind::Pdf ? options.firstPage : 1, options.firstPage, options.lastPage);
        }
        Feed fed = client.Write(deviceSetup) ? Feed::Done : Feed::ServerLost;
        if (fed == Feed::Done) fed = kind == DocumentKind::Pdf ? FeedPdf(client, &error) : FeedPostScript(client, encoder);
        if (fed == Feed::Done && kind != DocumentKind::Pdf && !reader.CheckRead(&error)) fed = Feed::ReadFailed;
        auto stoppedEarly = [&] {
            return signals.Taken() != 0 || client.InterpreterErrors() > 0 || encoder.Failure() != EncodeFailure::None ||
                   PastLastPage(client) || (!options.keepGoing && pagesLost > 0);
        };
        // An EPS file need not show its page: the interpreter's own EPS handling shows it then.
        bool eps = kind == DocumentKind::Eps || kind == DocumentKind::DosEps;
        if (fed == Feed::Done && eps && !stoppedEarly() && client.Sync() && !stoppedEarly() &&
            client.PagesCaptured() == 0 && !client.Write("showpage\n"))
            fed = Feed::ServerLost;
        // What was written runs to its end, unless the run stops early.
        if (fed == Feed::Done && !stoppedEarly() && !client.Sync() && !stoppedEarly()) fed = Feed::ServerLost;
        bool early = stoppedEarly();
        feedingStopped = true;
        // The PDF writer and the file devices complete their files as the
        // interpreter ends, and the session's folder goes with the session:
        // the files are held open.
        int pdfDescriptor = pdfOutput ? open(pdfFile.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (banded) device.HoldPending();
        // A run stopped early ends now; a finished one has run everything.
        if (early) client.Cancel();
        else client.Close();
        std::fflush(stdout);
        bool finished = encoder.Finish();
        progress.Finish();
        signals.Stop();
        int pdfStatus = pdfOutput ? DeliverPdf(pdfDescriptor) : ExitAllPages;
        std::string deviceError;
        bool deviceFinished = !banded || device.Finish(&deviceError);
        if (pdfDescriptor >= 0) close(pdfDescriptor);
        if (signals.Taken() != 0) return ExitStatusForSignal(signals.Taken());

        // A session stopped early may have been ended by force: its end tells nothing.
        nerix::ServerExit end = client.ExitStatus();
        if (fed == Feed::ServerLost || (!early && (!end.exited || end.exitCode != 0))) {
            ReportServerEnd(client, fed == Feed::ServerLost);
            return ExitServerFault;
        }
        if (fed == Feed::ReadFailed) {
            Complain(error);
            return ExitFileFault;
        }
        if (client.InterpreterErrors() > 0) {
            nerix::InterpreterError first = client.FirstInterpreterError();
            std::string where = first.command.empty() ? std::string() : " in " + first.command;
            Complain("PostScript error /" + first.name + where + ": stopped after " +
                     std::to_string(encoder.PagesWritten() + device.PagesWritten()) + " pages written (--keep-going reads on)");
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
        if (fed == Feed::NotPdf) {
            Complain(error);
            return ExitInterpreterError;
        }
        if (!finished) {
            Complain(encoder.FailureText());
            return encoder.Failure() == EncodeFailure::ManyPagesOneName ? ExitUsage : ExitFileFault;
        }
        if (pdfOutput) return pdfStatus;
        if (!deviceFinished) {
            Complain(deviceError);
            return device.TooManyPagesForName() ? ExitUsage : ExitFileFault;
        }
        if (encoder.PagesWritten() + device.PagesWritten() == 0) {
            int pages = pdfPages >= 0 ? pdfPages : client.PagesCaptured();
            if (pages == 0) Complain("the document gave no page");
            else Complain("no page in the range asked for: the document has " + std::to_string(pages) + " pages");
            return ExitInterpreterError;
        }
        return ExitAllPages;
    }

    enum class Feed { Done, ServerLost, ReadFailed, NotPdf };

    // Copies the finished PDF to the output name, through a temporary name.
    int DeliverPdf(int descriptor) {
        struct stat info;
        if (descriptor < 0 || fstat(descriptor, &info) != 0 || info.st_size == 0) {
            Complain("the document gave no page");
            return ExitInterpreterError;
        }
        OutputFile out;
        std::string path = plan.name.ForPage(1);
        std::string error;
        if (!out.Create(path, &error)) {
            Complain(error);
            return ExitFileFault;
        }
        std::vector<char> buffer(1 << 20);
        for (;;) {
            ssize_t count = read(descriptor, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                Complain("cannot read the interpreter's PDF: " + std::string(std::strerror(errno)));
                return ExitFileFault;
            }
            if (count == 0) break;
            if (std::fwrite(buffer.data(), 1, static_cast<size_t>(count), out.Stream()) != static_cast<size_t>(count)) {
                Complain("cannot write " + path + ": " + std::strerror(errno));
                return ExitFileFault;
            }
        }
        if (!out.Commit(&error)) {
            Complain(error);
            return ExitFileFault;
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
        if (!reader.SaveTo(document, error)) return Feed::ReadFailed;
        if (!client.Write(PostScriptHexString(document) + " (r) file runpdfbegin process_trailer_attrs\n") ||
            !client.Sync())
            return Feed::ServerLost;
        if (client.InterpreterErrors() > 0) return Feed::Done;
        textTap.Capture();
        bool asked = client.Write("pdfpagecount =only (\\n) print flush\n") && client.Sync();
        std::string answer = textTap.Release();
        if (!asked) return Feed::ServerLost;
        if (client.InterpreterErrors() > 0) return Feed::Done;
        char *end = nullptr;
        long count = std::strtol(answer.c_str(), &end, 10);
        if (end == answer.c_str() || *end != '\n' || count < 0) {
            *error = "the interpreter found no pages in the PDF";
            return Feed::NotPdf;
        }
        pdfPages = static_cast<int>(count);
        int last = options.lastPage == 0 ? pdfPages : std::min(options.lastPage, pdfPages);
        if (options.firstPage <= last) {
            progress.SetTotal(last - options.firstPage + 1);
            // Captured pages count from 1 for the first page drawn.
            pageOffset = options.firstPage - 1;
            std::string pages = std::to_string(options.firstPage) + " " + std::to_string(last) + " dopdfpages\n";
            if (!client.Write(pages)) return Feed::ServerLost;
        }
        return client.Write("runpdfend\n") ? Feed::Done : Feed::ServerLost;
    }

    void ReportServerEnd(const nerix::Client &client, bool early) {
        nerix::ServerExit end = client.ExitStatus();
        if (!end.ended) Complain(client.LastError());
        else if (!end.exited) Complain("the server died (signal " + std::to_string(end.signal) + ")");
        else if (early) Complain("the server died: it ended early with exit code " + std::to_string(end.exitCode));
        else Complain("the server ended with exit code " + std::to_string(end.exitCode));
    }

    Options options;
    Progress progress;
    DocumentReader reader;
    DocumentKind kind = DocumentKind::PostScript;
    PageSetup setup;
    OutputPlan plan;
    TextTap textTap;
    std::string sessionFolder;  // the library's, once the session has started
    std::atomic<int> pagesLost{0};
    int pageOffset = 0;  // document page number of captured page 1, less 1
    int pdfPages = -1;   // the PDF's page count, once known
    bool banded = false;  // pages drawn by the interpreter's own file device
    const DeviceOutput *device = nullptr;  // while the run draws with one
};

}  // namespace

}  // namespace Nerix::Render

int main(int argc, char **argv) {
    using namespace Nerix::Render;
    SignalWatch::BlockInThisThread();
    OutputFile::NoteCreationMask();
    Options options;
    switch (ParseCommandLine(argc, argv, &options)) {
        case ParseOutcome::ExitSuccess: return ExitAllPages;
        case ParseOutcome::UsageError: return ExitUsage;
        case ParseOutcome::Run: break;
    }
    RenderRun run(options);
    return run.Run();
}
