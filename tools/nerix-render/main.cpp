// nerix-render: renders a PostScript, EPS or PDF document through a Nerix
// server into image files. A command line over the library's render engine:
// the interpreter's text goes to standard output, the engine's messages to
// standard error, and SIGINT, SIGTERM and SIGHUP cancel the run.
#include <cstdio>
#include <string>

#include "command_line.h"
#include "nerix/render.h"
#include "output_file.h"
#include "signal_watch.h"

namespace {

// The interpreter's text, unless -q silences it.
class StandardOutputSink : public nerix::PageSink {
public:
    explicit StandardOutputSink(bool silent) : quiet(silent) {}
    void Text(const char *text, size_t length) override {
        if (!quiet) std::fwrite(text, 1, length, stdout);
    }

private:
    bool quiet;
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
    Nerix::Render::SignalWatch::BlockInThisThread();
    Nerix::Render::OutputFile::NoteCreationMask();
    CommandLine line;
    switch (ParseCommandLine(argc, argv, &line)) {
        case ParseOutcome::ExitSuccess: return 0;
        case ParseOutcome::UsageError: return static_cast<int>(nerix::RenderStatus::Usage);
        case ParseOutcome::Run: break;
    }
    line.render.showProgress = !line.quiet;

    nerix::Renderer renderer;
    Nerix::Render::SignalWatch signals;
    signals.Start([&renderer](int) { renderer.Cancel(); });
    StandardOutputSink sink(line.quiet);
    nerix::RenderResult result = renderer.Render(line.input, line.render, line.output, &sink);
    signals.Stop();
    std::fflush(stdout);
    if (result.status == nerix::RenderStatus::Cancelled && signals.Taken() != 0)
        return Nerix::Render::ExitStatusForSignal(signals.Taken());
    Complain(result.message);
    if (result.status == nerix::RenderStatus::Usage && result.optionsRefused) PrintUsageHint();
    return static_cast<int>(result.status);
}
