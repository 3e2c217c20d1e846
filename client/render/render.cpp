// nerix-render: streams a PostScript or EPS document through a Nerix server,
// prints the interpreter's text and writes the pages as image files.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "document_kind.h"
#include "image_writers.h"
#include "nerix/client.h"
#include "options.h"
#include "output_file.h"
#include "page_encoder.h"
#include "paper_size.h"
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

    bool Open(const std::string &path, std::string *error) {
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

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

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

    // Sent after the session's prologue, before the document.
    std::string PostScript() const {
        std::string text = "<< /HWResolution [" + Number(resolution) + " " + Number(resolution) + "] /PageSize [" +
                           Number(width) + " " + Number(height) + "] /TextAlphaBits " +
                           std::to_string(textAlphaBits) + " /GraphicsAlphaBits " +
                           std::to_string(graphicsAlphaBits) + " >> setpagedevice\n";
        // As the interpreter's own EPS crop: the box's corner at the page's.
        if (cropped) text += Number(-box.llx) + " " + Number(-box.lly) + " translate\n";
        return text;
    }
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
        if (kind == DocumentKind::Pdf) {
            Complain("PDF input is not supported yet");
            return ExitUsage;
        }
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
            Complain("--scale-to " + std::to_string(options.scaleTo) + " needs " + Number(setup.resolution) +
                     " dpi, outside 0.01 to 10000");
            return ExitUsage;
        }
        if (setup.RasterBytes() > LargestRaster) {
            Complain("a " + Number(setup.width) + " x " + Number(setup.height) + " point page at " +
                     Number(setup.resolution) + " dpi needs a raster of " +
                     std::to_string(setup.RasterBytes() >> 20) +
                     " MiB; the server shares at most 4 GiB a page (see --help)");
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
        if (format->format == ImageFormat::Pdf) {
            Complain("PDF output is not supported yet");
            return ExitUsage;
        }
        std::string name = options.output;
        if (name.empty()) name = options.singleFile ? std::string("pages.") + format->extension
                                                    : std::string("page-%d.") + format->extension;
        std::string error;
        if (!plan.name.Parse(name, &error)) {
            Complain(error);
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

    bool PastLastPage(const nerix::Client &client) const {
        return options.lastPage != 0 && client.PagesCaptured() >= options.lastPage;
    }

    int Render() {
        int jobs = options.jobs < 0 ? ProcessorsAvailable() : options.jobs;
        PageEncoder encoder(plan, jobs, options.bufferBytes, &progress);
        encoder.Start();

        nerix::ServerOptions serverOptions;
        serverOptions.serverPath = options.server;
        serverOptions.capturePages = true;
        serverOptions.resolution = std::max(1, static_cast<int>(std::lround(setup.resolution)));

        nerix::Callbacks callbacks;
        callbacks.onText = [](const char *text, size_t length) { std::fwrite(text, 1, length, stdout); };
        callbacks.onPage = [this, &encoder](const nerix::Page &page) {
            if (!Wanted(page.number)) return;
            PageImage image;
            image.number = page.number;
            image.width = page.width;
            image.height = page.height;
            image.stride = static_cast<size_t>(page.stride);
            image.rgb = page.rgb;
            encoder.Submit(image);
        };

        // An interrupted run stops reading, drops the pages not yet written
        // and ends the session as usual; the server, started with these
        // signals blocked too, is not ended by the terminal's interrupt.
        SignalWatch signals;
        signals.Start([&encoder](int) { encoder.Cancel(); });
        reader.StopWhen([&signals] { return signals.Taken() != 0; });

        nerix::Client client;
        if (!client.Start(serverOptions, callbacks)) {
            client.Close();
            ReportServerEnd(client, true);
            return ExitServerFault;
        }

        bool serverLost = !client.Write(setup.PostScript());
        bool readFailed = false;
        while (!serverLost && encoder.Failure() == EncodeFailure::None && !PastLastPage(client)) {
            std::vector<unsigned char> piece = reader.Next();
            if (piece.empty()) break;
            if (!client.Write(piece.data(), piece.size())) serverLost = true;
        }
        std::string error;
        if (!reader.CheckRead(&error)) readFailed = true;
        // An EPS file need not show its page: the interpreter's own EPS handling shows it then.
        bool eps = kind == DocumentKind::Eps || kind == DocumentKind::DosEps;
        if (eps && !serverLost && !readFailed && !signals.Taken() && client.Sync() && client.PagesCaptured() == 0)
            serverLost = !client.Write("showpage\n");

        // The server answers the abort once it has run everything written.
        if (!serverLost && !client.Abort()) serverLost = true;
        client.Close();
        std::fflush(stdout);
        bool finished = encoder.Finish();
        progress.Finish();
        signals.Stop();
        if (signals.Taken() != 0) return ExitStatusForSignal(signals.Taken());

        nerix::ServerExit end = client.ExitStatus();
        if (serverLost || !end.exited || end.exitCode != 0) {
            ReportServerEnd(client, serverLost);
            return ExitServerFault;
        }
        if (readFailed) {
            Complain(error);
            return ExitFileFault;
        }
        if (!finished) {
            Complain(encoder.FailureText());
            return encoder.Failure() == EncodeFailure::ManyPagesOneName ? ExitUsage : ExitFileFault;
        }
        if (encoder.PagesWritten() == 0) {
            if (client.PagesCaptured() == 0) Complain("the document gave no page");
            else Complain("no page in the range asked for: the document has " +
                          std::to_string(client.PagesCaptured()) + " pages");
            return ExitInterpreterError;
        }
        return ExitAllPages;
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
