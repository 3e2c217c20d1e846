// Traps:
// - The page count comes from a first, empty run (its first page past any
//   document's end): the interpreter is the one that knows a PDF's pages.
// - Each part draws consecutive pages, so that a server keeps the fonts and
//   resources of neighbouring pages, and encodes with its share of the CPUs.
// - One server stops at the first PostScript error (without --keep-going):
//   the files that later parts wrote for pages after it are removed again,
//   so that the files are the same as one server's.
#include "split_run.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "document_kind.h"
#include "options.h"

namespace Nerix::RenderTool {

namespace {

class PartSink : public nerix::PageSink {
public:
    void Text(const char *text, size_t length) override { this->text.append(text, length); }
    bool Page(const nerix::RenderedPage &page) override {
        paths.push_back(page.path);
        return true;
    }

    std::string text;
    std::vector<std::string> paths;
};

bool IsPdfFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char head[1024];
    size_t length = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return Render::KindOf(head, length) == Render::DocumentKind::Pdf;
}

}  // namespace

namespace {

// Unasked, a PDF is split where drawing dominates its time: anti-aliased
// pages draw several times slower, while encoding stays the same (40 pages
// of the valgrind manual at 150 dpi: 1.41 s on one server, 0.84 on two, 0.53
// on four; on two CPUs 1.49 and 1.01). A server's start costs about as much
// as a page or two: each draws 8 pages at least.
constexpr int MostServersUnasked = 4;
constexpr int FewestPagesAServerUnasked = 8;

bool SplitUnasked(const CommandLine &line) {
    return line.servers == 0 && (line.render.textAlphaBits > 1 || line.render.graphicsAlphaBits > 1);
}

}  // namespace

bool CanSplit(const CommandLine &line) {
    if (line.servers == 1 || (line.servers == 0 && !SplitUnasked(line))) return false;
    if (line.input == "-" || line.render.singleFile) return false;
    if (line.render.format == "pdf") return false;
    std::string output = line.output;
    if (!output.empty() && output.find('%') == std::string::npos) return false;
    if (output.size() > 4 && output.compare(output.size() - 4, 4, ".pdf") == 0) return false;
    return IsPdfFile(line.input);
}

nerix::RenderResult RenderSplit(const CommandLine &line, nerix::PageSink *sink,
                                const std::function<void(std::function<void()>)> &onStart) {
    std::vector<std::unique_ptr<nerix::Renderer>> renderers;
    std::mutex lock;
    bool cancelled = false;
    auto cancelAll = [&] {
        std::lock_guard<std::mutex> guard(lock);
        cancelled = true;
        for (auto &renderer : renderers) renderer->Cancel();
    };
    onStart(cancelAll);

    nerix::RenderOptions probe = line.render;
    probe.firstPage = INT_MAX;
    probe.lastPage = 0;
    probe.showProgress = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        renderers.push_back(std::make_unique<nerix::Renderer>());
    }
    PartSink probeSink;
    nerix::RenderResult counted = renderers[0]->Render(line.input, probe, line.output, &probeSink);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (cancelled) return counted;
    }
    // Not a document the interpreter can count: the probe's server says why.
    if (counted.pageCount <= 0) return renderers[0]->Render(line.input, line.render, line.output, sink);
    int first = line.render.firstPage;
    int last = line.render.lastPage == 0 ? counted.pageCount : std::min(line.render.lastPage, counted.pageCount);
    int pages = last - first + 1;
    int cpus = Render::ProcessorsAvailable();
    int parts = std::max(1, std::min(line.servers, pages));
    if (SplitUnasked(line))
        parts = std::max(1, std::min({MostServersUnasked, cpus, pages / FewestPagesAServerUnasked}));
    // Split for nothing: the probe's server, kept, draws them all.
    if (parts == 1 && SplitUnasked(line)) return renderers[0]->Render(line.input, line.render, line.output, sink);
    int jobs = line.render.jobs < 0 ? std::max(1, cpus / parts) : line.render.jobs;

    struct Part {
        nerix::RenderOptions options;
        PartSink sink;
        nerix::RenderResult result;
    };
    std::vector<Part> runs(static_cast<size_t>(parts));
    {
        // The probe's renderer, and the server it may have kept, draws the first part.
        std::lock_guard<std::mutex> guard(lock);
        for (int index = 1; index < parts; ++index) renderers.push_back(std::make_unique<nerix::Renderer>());
        if (cancelled) {
            counted.status = nerix::RenderStatus::Cancelled;
            return counted;
        }
    }
    std::vector<std::thread> threads;
    for (int index = 0; index < parts; ++index) {
        Part &part = runs[static_cast<size_t>(index)];
        part.options = line.render;
        part.options.firstPage = first + static_cast<int>(static_cast<long long>(pages) * index / parts);
        part.options.lastPage = first + static_cast<int>(static_cast<long long>(pages) * (index + 1) / parts) - 1;
        part.options.jobs = jobs;
        part.options.showProgress = false;
        nerix::Renderer *renderer = renderers[static_cast<size_t>(index)].get();
        threads.emplace_back([&part, renderer, &line] {
            part.result = renderer->Render(line.input, part.options, line.output, &part.sink);
        });
    }
    for (std::thread &thread : threads) thread.join();

    nerix::RenderResult combined;
    combined.pageCount = counted.pageCount;
    bool stopped = false;
    for (Part &part : runs) {
        if (stopped) {
            for (const std::string &path : part.sink.paths) unlink(path.c_str());
            continue;
        }
        sink->Text(part.sink.text.data(), part.sink.text.size());
        combined.pages += part.result.pages;
        if (part.result.status == nerix::RenderStatus::Ok) continue;
        int pagesBefore = combined.pages;
        combined = part.result;
        combined.pages = pagesBefore;
        combined.pageCount = counted.pageCount;
        // A page too big to draw (a failure without an error name) does not
        // stop one server either; a PostScript error, a cancel or a fault does.
        stopped = part.result.status != nerix::RenderStatus::PostScriptError || !part.result.errorName.empty();
    }
    return combined;
}

}  // namespace Nerix::RenderTool
