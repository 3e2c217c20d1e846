// --servers N: a PDF's pages split across N servers at once, each drawing one
// run of consecutive pages, with the same files as one server would write;
// unasked where drawing dominates (anti-aliased pages).
#ifndef NERIX_RENDER_SPLIT_RUN_H
#define NERIX_RENDER_SPLIT_RUN_H

#include <functional>
#include <string>

#include "command_line.h"
#include "nerix/render.h"

namespace Nerix::RenderTool {

// True when the run can be split: more than one server asked for (or none
// asked for, and pages anti-aliased), a PDF file (not standard input: each
// server reads it), and one file a page.
bool CanSplit(const CommandLine &line);

// Renders as a single Renderer would: the interpreter's text of each part in
// page order to sink, the first failure in page order as the
// result, and no file of a page after a failure that would have stopped one
// server there. onStart is given a function that cancels every part.
nerix::RenderResult RenderSplit(const CommandLine &line, nerix::PageSink *sink,
                                const std::function<void(std::function<void()>)> &onStart);

}  // namespace Nerix::RenderTool

#endif
