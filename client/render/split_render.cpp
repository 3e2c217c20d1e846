#include "split_render.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <thread>

#include "document_kind.h"
#include "options.h"
#include "page_list.h"
#include "render_result.h"

namespace Nerix::Render {

namespace {

class PartSink : public nerix::PageSink {
public:
    void Text(const char *text, size_t length) override { data.text.append(text, length); }
    bool Page(const nerix::RenderedPage &page) override {
        data.pages.push_back(page);
        data.pages.back().data = nullptr;  // valid only during the call; files have none
        data.pages.back().size = 0;
        return true;
    }

    PartSinkData data;
};

bool IsPdfFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char head[1024];
    size_t length = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return KindOf(head, length) == DocumentKind::Pdf;
}

// Unasked (servers 0), a PDF is split where drawing dominates its time:
// anti-aliased pages draw several times slower, while encoding stays the
// same (40 pages of the valgrind manual at 150 dpi: 1.41 s on one server,
// 0.84 on two, 0.53 on four; on two CPUs 1.49 and 1.01). A server's start
// costs about as much as a page or two: each draws 8 pages at least.
constexpr int MostServersUnasked = 4;
constexpr int FewestPagesAServerUnasked = 8;

bool SplitUnasked(const Options &options) {
    return options.servers == 0 && (options.textAlphaBits > 1 || options.graphicsAlphaBits > 1);
}

}  // namespace

bool CanSplit(const std::string &path, const nerix::RenderOptions &given, const std::string &output) {
    const Options &options = nerix::detail::FieldsOf(given);
    if (options.servers == 1 || (options.servers == 0 && !SplitUnasked(options))) return false;
    if (path == "-" || options.singleFile) return false;
    if (options.format == "pdf" || options.format == "raw") return false;
    if (!output.empty() && output.find('%') == std::string::npos) return false;
    if (output.size() > 4 && output.compare(output.size() - 4, 4, ".pdf") == 0) return false;
    return IsPdfFile(path);
}

nerix::Renderer *SplitRender::AddRenderer() {
    std::lock_guard<std::mutex> guard(lock);
    renderers.push_back(std::make_unique<nerix::Renderer>());
    return renderers.back().get();
}

bool SplitRender::Cancelled() {
    std::lock_guard<std::mutex> guard(lock);
    return cancelled;
}

void SplitRender::Cancel() {
    std::lock_guard<std::mutex> guard(lock);
    cancelled = true;
    if (over) return;
    for (auto &renderer : renderers) renderer->Cancel();
}

nerix::RenderResult SplitRender::Run(const std::string &path, const nerix::RenderOptions &options,
                                     const std::string &output, nerix::PageSink *sink) {
    nerix::PageSink quiet;
    if (sink == nullptr) sink = &quiet;
    nerix::RenderOptions one = options;
    nerix::detail::FieldsOf(one).servers = 1;
    nerix::RenderOptions probing = one;
    Options &probe = nerix::detail::FieldsOf(probing);
    probe.firstPage = INT_MAX;
    probe.lastPage = 0;
    probe.showProgress = false;
    // The probe's server draws the first part: one document, so one server
    // may serve both.
    probe.keepServer = true;
    nerix::Renderer *first = AddRenderer();
    PartSink probeSink;
    nerix::RenderResult counted = first->Render(path, probing, output, &probeSink);
    nerix::RenderResult combined;
    if (Cancelled()) {
        nerix::detail::FieldsOf(counted).status = nerix::RenderStatus::Cancelled;
        combined = counted;
    } else if (counted.PageCount() <= 0) {
        // Not a document the interpreter can count: the probe's server says why.
        combined = first->Render(path, one, output, sink);
    } else {
        combined = RunParts(path, options, output, sink, counted.PageCount());
    }
    std::vector<std::unique_ptr<nerix::Renderer>> ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        over = true;
        ending = std::move(renderers);
    }
    return combined;
}

nerix::RenderResult SplitRender::RunParts(const std::string &path, const nerix::RenderOptions &given,
                                          const std::string &output, nerix::PageSink *sink, int pageCount) {
    const Options &options = nerix::detail::FieldsOf(given);
    int first = options.firstPage;
    int last = options.lastPage == 0 ? pageCount : std::min(options.lastPage, pageCount);
    int pages = last - first + 1;
    int cpus = ProcessorsAvailable();
    int parts = std::max(1, std::min(options.servers, pages));
    if (SplitUnasked(options))
        parts = std::max(1, std::min({MostServersUnasked, cpus, pages / FewestPagesAServerUnasked}));
    int jobs = options.jobs < 0 ? std::max(1, cpus / parts) : options.jobs;
    std::vector<nerix::Renderer *> partRenderers;
    {
        std::lock_guard<std::mutex> guard(lock);
        partRenderers.push_back(renderers.front().get());
    }
    // Split for nothing: the probe's server, kept, draws them all.
    if (parts == 1 && SplitUnasked(options)) {
        nerix::RenderOptions whole = given;
        nerix::detail::FieldsOf(whole).servers = 1;
        nerix::detail::FieldsOf(whole).keepServer = true;
        return partRenderers.front()->Render(path, whole, output, sink);
    }
    for (int index = 1; index < parts; ++index) partRenderers.push_back(AddRenderer());
    std::vector<nerix::RenderResult> results(static_cast<size_t>(parts));
    std::vector<PartSink> sinks(static_cast<size_t>(parts));
    if (Cancelled()) {
        nerix::RenderResult cancelled;
        nerix::detail::FieldsOf(cancelled).status = nerix::RenderStatus::Cancelled;
        nerix::detail::FieldsOf(cancelled).message = "cancelled";
        return cancelled;
    }
    std::vector<std::thread> threads;
    for (int index = 0; index < parts; ++index) {
        nerix::RenderOptions part = given;
        Options &partFields = nerix::detail::FieldsOf(part);
        partFields.servers = 1;
        partFields.firstPage = first + static_cast<int>(static_cast<long long>(pages) * index / parts);
        partFields.lastPage = first + static_cast<int>(static_cast<long long>(pages) * (index + 1) / parts) - 1;
        partFields.jobs = jobs;
        partFields.showProgress = false;
        partFields.keepServer = index == 0;  // the probe's server, kept for this part of the same document
        size_t at = static_cast<size_t>(index);
        nerix::Renderer *renderer = partRenderers[at];
        threads.emplace_back([&results, &sinks, at, renderer, part, &path, &output] {
            results[at] = renderer->Render(path, part, output, &sinks[at]);
        });
    }
    for (std::thread &thread : threads) thread.join();
    std::vector<PartSinkData> data;
    for (PartSink &partSink : sinks) data.push_back(std::move(partSink.data));
    return Combine(results, data, sink, pageCount);
}

nerix::RenderResult SplitRender::Combine(std::vector<nerix::RenderResult> &results, std::vector<PartSinkData> &parts,
                                         nerix::PageSink *sink, int pageCount) {
    nerix::RenderResult whole;
    // Assigning a part's result to whole copies into these same fields.
    nerix::detail::RenderResultFields &combined = nerix::detail::FieldsOf(whole);
    combined.pageCount = pageCount;
    bool stopped = false;
    // Pages not drawn fail the run as they fail one server's, named together.
    std::vector<int> missing;
    std::string missingReason;
    for (size_t index = 0; index < results.size(); ++index) {
        const nerix::detail::RenderResultFields &result = nerix::detail::FieldsOf(results[index]);
        PartSinkData &part = parts[index];
        if (stopped) {
            for (const nerix::RenderedPage &page : part.pages) unlink(page.path.c_str());
            continue;
        }
        sink->Text(part.text.data(), part.text.size());
        for (const nerix::RenderedPage &page : part.pages) sink->Page(page);
        combined.pages += result.pages;
        if (!result.missingPages.empty()) {
            missing.insert(missing.end(), result.missingPages.begin(), result.missingPages.end());
            if (missingReason.empty()) missingReason = result.missingReason;
            if (result.errorName.empty() && result.status == nerix::RenderStatus::PostScriptError) continue;
        }
        if (result.status == nerix::RenderStatus::Ok) continue;
        int pagesBefore = combined.pages;
        combined = result;
        combined.pages = pagesBefore;
        combined.pageCount = pageCount;
        // A page too big to draw (a failure without an error name) does not
        // stop one server either; a PostScript error, a cancel or a fault does.
        stopped = result.status != nerix::RenderStatus::PostScriptError || !result.errorName.empty();
    }
    if (!missing.empty() && combined.status == nerix::RenderStatus::Ok) {
        combined.status = nerix::RenderStatus::PostScriptError;
        combined.missingPages = missing;
        combined.missingReason = missingReason;
        combined.message = MissingPagesText(missing, missingReason, combined.pages);
    }
    return whole;
}

}  // namespace Nerix::Render
