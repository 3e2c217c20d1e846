// A PDF's pages split across several servers at once (RenderOptions::servers),
// each drawing one run of consecutive pages, with the same files, text and
// outcome as one server.
//
// Traps:
// - The page count comes from a first, empty run (its first page past any
//   document's end): the interpreter is the one that knows a PDF's pages.
// - Each part draws consecutive pages, so that a server keeps the fonts and
//   resources of neighbouring pages, and encodes with its share of the CPUs.
// - One server stops at the first PostScript error (without keepGoing): the
//   files that later parts wrote for pages after it are removed again, so
//   that the files are the same as one server's.
// - Cancel may come from any thread at any time, also after the run has
//   ended and its parts' renderers are gone: it reaches them only under the
//   run's lock, and not once the run is over.
#ifndef NERIX_RENDER_SPLIT_RENDER_H
#define NERIX_RENDER_SPLIT_RENDER_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nerix/render.h"

namespace Nerix::Render {

// True when the run can be split: more than one server asked for, a PDF
// file (not standard input: each server reads it), one file a page.
bool CanSplit(const std::string &path, const nerix::RenderOptions &options, const std::string &output);

// What a part's run hands over: its text, and the pages it wrote.
struct PartSinkData {
    std::string text;
    std::vector<nerix::RenderedPage> pages;
};

class SplitRender {
public:
    // As Renderer::Render: the text of each part in page order to the sink,
    // then the pages written, in page order; the first failure in page order
    // as the result.
    nerix::RenderResult Run(const std::string &path, const nerix::RenderOptions &options, const std::string &output,
                            nerix::PageSink *sink);
    void Cancel();

private:
    // Each part's renderer, made under the lock; Cancel reaches them until the run is over.
    nerix::Renderer *AddRenderer();
    nerix::RenderResult RunParts(const std::string &path, const nerix::RenderOptions &options,
                                 const std::string &output, nerix::PageSink *sink, int pageCount);
    static nerix::RenderResult Combine(std::vector<nerix::RenderResult> &results, std::vector<PartSinkData> &parts,
                                       nerix::PageSink *sink, int pageCount);
    bool Cancelled();

    std::mutex lock;
    bool cancelled = false;
    bool over = false;
    std::vector<std::unique_ptr<nerix::Renderer>> renderers;
};

}  // namespace Nerix::Render

#endif
