// nerix-render: renders a PostScript, EPS or PDF document through a Nerix
// server into image files. A command line over the library's render engine:
// the interpreter's text goes to standard output, the engine's messages to
// standard error, and SIGINT, SIGTERM and SIGHUP cancel the run.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "nerix/render.h"
#include "output_file.h"
#include "render_platform.h"
#include "session_folder_platform.h"
#include "signal_watch.h"
#include "temporary_folder.h"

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

// -o -: the pages are written into a folder of their own, then copied to
// standard output one after the other in page order (as gs writes several
// pages to -sOutputFile=-), and removed.
class StandardOutputPages {
public:
    ~StandardOutputPages() {
        for (const std::string &name : Names()) unlink((folder + "/" + name).c_str());
        if (!folder.empty()) rmdir(folder.c_str());
    }

    // The output name to render to; false when no folder could be made.
    bool Prepare(std::string *output, std::string *error) {
        std::string pattern = Nerix::RenderTool::TemporaryFolderBase() + "/nerix-render-XXXXXX";
        if (!Nerix::RenderTool::MakeTemporaryFolder(pattern, &folder)) {
            *error = "cannot make a folder for the pages (" + pattern + "): " + std::strerror(errno);
            return false;
        }
        *output = folder + "/%09d";
        return true;
    }

    bool Copy(std::string *error) {
        Nerix::Render::WriteBinary(stdout);
        for (const std::string &name : Names()) {
            FILE *in = std::fopen((folder + "/" + name).c_str(), "rb");
            if (in == nullptr) continue;
            char buffer[1 << 16];
            size_t count;
            bool written = true;
            while (written && (count = std::fread(buffer, 1, sizeof buffer, in)) > 0)
                written = std::fwrite(buffer, 1, count, stdout) == count;
            std::fclose(in);
            if (!written || std::fflush(stdout) != 0) {
                *error = std::string("cannot write standard output: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

private:
    // The files of the pages, whose names are their page numbers, in order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (folder.empty()) return names;
        Nerix::SessionFolderPlatform::ListFolder(folder, [&](const std::string &name) {
            if (name[0] != '.') names.push_back(name);
        });
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder;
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
    bool toStandardOutput = line.output == "-";
    StandardOutputPages pages;
    if (toStandardOutput) {
        std::string error;
        if (!pages.Prepare(&line.output, &error)) {
            Complain(error);
            return static_cast<int>(nerix::RenderStatus::FileFault);
        }
        // A name of its own says nothing of the format: png unless given.
        if (line.render.format.empty()) line.render.format = "png";
    }
    TextSink sink(line.quiet, toStandardOutput ? stderr : stdout);
    nerix::RenderResult result;
    // The renderer outlives the watcher: a signal at any point cancels a
    // renderer that exists (its parts too, with --servers).
    signals.Start([&renderer](int) { renderer.Cancel(); });
    result = renderer.Render(line.input, line.render, line.output, &sink);
    signals.Stop();
    std::fflush(stdout);
    std::string copyError;
    if (toStandardOutput && signals.Taken() == 0 && !pages.Copy(&copyError)) {
        Complain(result.message);
        Complain(copyError);
        return static_cast<int>(nerix::RenderStatus::FileFault);
    }
    if (result.status == nerix::RenderStatus::Cancelled && signals.Taken() != 0)
        return Nerix::Render::ExitStatusForSignal(signals.Taken());
    Complain(result.message);
    if (result.status == nerix::RenderStatus::Usage && result.optionsRefused) PrintUsageHint();
    return static_cast<int>(result.status);
}
