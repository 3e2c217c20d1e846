// nerix-render: renders a PostScript, EPS or PDF document through a Nerix
// server into image files. A command line over the library's render engine:
// the interpreter's text goes to standard output, the engine's messages to
// standard error, and SIGINT, SIGTERM and SIGHUP cancel the run.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "command_line.h"
#include "nerix/render.h"
#include "signal_watch.h"

namespace {

// The interpreter's text, unless -q silences it; on standard error while
// the pages go to standard output.
class TextSink : public nerix::PageSink {
public:
    TextSink(bool silent, FILE *stream) : quiet(silent), out(stream) {}
    void Text(const char *text, size_t length) override {
        if (!quiet) std::fwrite(text, 1, length, out);
    }

private:
    bool quiet;
    FILE *out;
};

// -o -: each page goes to standard output as soon as it is encoded, in page
// order (as gs writes several pages to -sOutputFile=-), from memory: no page
// is spooled, and the first comes while the interpreter draws the next.
class StreamedPages : public TextSink {
public:
    StreamedPages(bool silent) : TextSink(silent, stderr) { nerix::WriteBinary(stdout); }

    bool Page(const nerix::RenderedPage &page) override {
        if (std::fwrite(page.data, 1, page.size, stdout) == page.size && std::fflush(stdout) == 0) return true;
        // A reader that stopped reading (| head) wants no more, and no message.
        failure = errno == EPIPE ? std::string() : std::string("cannot write standard output: ") + std::strerror(errno);
        stopped = true;
        return false;
    }

    // A page could not be written, and why (empty when the reader went away).
    bool Stopped() const { return stopped; }
    const std::string &Failure() const { return failure; }

private:
    bool stopped = false;
    std::string failure;
};

// -o - for one TIFF file of every page, whose directory is written at its
// end: the file is made in the engine's spool folder, then copied to
// standard output, and the folder removed.
class StandardOutputPages {
public:
    // The output name to render to; false when no folder could be made.
    bool Prepare(std::string *output, std::string *error) {
        if (!spool.Create(error)) return false;
        *output = spool.Folder() + "/pages.tif";
        return true;
    }

    bool Copy(std::string *error) { return spool.CopyTo(stdout, "standard output", error); }

private:
    nerix::PageSpool spool;
};

// Each line of the engine's message, as the tool's own.
void Complain(const std::string &message) {
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        std::fprintf(stderr, "nerix-render: %s\n", message.substr(start, end - start).c_str());
        start = end + 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    using namespace Nerix::RenderTool;
    // The server, started with these signals blocked too, is not ended by
    // the terminal's interrupt: the run ends it.
    Nerix::RenderTool::SignalWatch::BlockInThisThread();
    nerix::NoteFileCreationMask();
    CommandLine line;
    switch (ParseCommandLine(argc, argv, &line)) {
        case ParseOutcome::ExitSuccess: return 0;
        case ParseOutcome::UsageError: return static_cast<int>(nerix::RenderStatus::Usage);
        case ParseOutcome::Run: break;
    }
    std::string ignored;
    if (!line.quiet) line.render.Set("progress", nullptr, &ignored);

    nerix::Renderer renderer;
    // Declared before the watcher, whose callback calls it until Stop.
    Nerix::RenderTool::SignalWatch signals;
    bool toStandardOutput = line.output == "-";
    // A name of its own says nothing of the format: png unless given.
    if (toStandardOutput && line.render.Format().empty()) line.render.Set("format", "png", &ignored);
    bool streamed = toStandardOutput && !line.render.SingleFile();
    StandardOutputPages pages;
    if (toStandardOutput && !streamed) {
        std::string error;
        if (!pages.Prepare(&line.output, &error)) {
            Complain(error);
            return static_cast<int>(nerix::RenderStatus::FileFault);
        }
    }
    TextSink sink(line.quiet, toStandardOutput ? stderr : stdout);
    StreamedPages stream(line.quiet);
    nerix::RenderResult result;
    // The renderer outlives the watcher: a signal at any point cancels a
    // renderer that exists (its parts too, with --servers).
    signals.Start([&renderer](int) { renderer.Cancel(); });
    if (streamed) {
#ifdef SIGPIPE
        // A reader that goes away fails the write, which ends the run as a
        // failure to write, with nothing left behind.
        signal(SIGPIPE, SIG_IGN);
#endif
        result = renderer.RenderToSink(line.input, line.render, &stream);
    } else {
        result = renderer.Render(line.input, line.render, line.output, &sink);
    }
    signals.Stop();
    std::fflush(stdout);
    if (streamed && stream.Stopped() && signals.Taken() == 0) {
        if (!stream.Failure().empty()) Complain(stream.Failure());
        return static_cast<int>(nerix::RenderStatus::FileFault);
    }
    std::string copyError;
    if (toStandardOutput && !streamed && signals.Taken() == 0 && !pages.Copy(&copyError)) {
        Complain(result.Message());
        Complain(copyError);
        return static_cast<int>(nerix::RenderStatus::FileFault);
    }
    // A signal taken after the last page still ends the run as signalled:
    // standard output was not written, and a shell expects the status.
    if (signals.Taken() != 0) {
        if (result.Status() != nerix::RenderStatus::Cancelled) Complain(result.Message());
        return Nerix::RenderTool::ExitStatusForSignal(signals.Taken());
    }
    Complain(result.Message());
    if (result.Status() == nerix::RenderStatus::Usage && result.OptionsRefused()) PrintUsageHint();
    return static_cast<int>(result.Status());
}
