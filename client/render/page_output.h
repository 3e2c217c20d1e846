// Where a run's pages go. One route for each way a page leaves the
// interpreter, chosen by the plan:
//   EncodedPages  captured rasters, encoded by the engine's workers into
//                 files or the sink (page_encoder.h), and large pages that
//                 come in bands, written as the bands come (band_output.h);
//   RawPages      captured rasters handed to the sink as they are;
//   DevicePages   drawn by one of the interpreter's own file devices, which
//                 draws a large page in bands, into the session folder and
//                 moved out (device_output.h);
//   PdfDocument   the interpreter's PDF writer, the file delivered once the
//                 interpreter has completed it;
//   NoPages       counting pages only.
// A run asks the route, in this order: CapturesPages (for the session's
// options); Open, once the session has its folder; DevicePostScript;
// TakePage and TakeBand for each wanted captured page, on the session's
// pump thread;
// BeforeSessionEnd; Drain; Finish. Cancel and the state queries are safe
// from any thread.
#ifndef NERIX_RENDER_PAGE_OUTPUT_H
#define NERIX_RENDER_PAGE_OUTPUT_H

#include <memory>
#include <string>

#include "nerix/client.h"
#include "nerix/render.h"
#include "options.h"
#include "page_list.h"
#include "page_planner.h"
#include "progress.h"

namespace Nerix::Render {

// How a route ended: ExitAllPages, or the exit code with what to say.
struct RouteEnd {
    int status = ExitAllPages;
    std::string error;
    // A page file could not be written, which is told even after a
    // PostScript error stopped the run.
    bool fileFault = false;
};

class PageOutput {
public:
    virtual ~PageOutput() = default;

    // The session hands the route the interpreter's rasters (and keeps them
    // while the route reads them).
    virtual bool CapturesPages() const { return false; }
    // Its files are completed by the interpreter as its session ends, so the
    // session must end before Finish, not in the background.
    virtual bool CompletedBySessionEnd() const { return false; }

    // The session has started, with its private folder.
    virtual void Open(const std::string &sessionFolder) { (void)sessionFolder; }
    // The interpreter's device and page settings for the document.
    virtual std::string DevicePostScript(const PageSetup &setup) const = 0;
    // A captured page the run wants, by the document's number; the raster
    // is valid only during the call.
    virtual void TakePage(const nerix::Page &page, int number) {
        (void)page;
        (void)number;
    }

    // A band of a page the run wants, by the document's number (fixed at
    // the page's first band); the band's buffer is the route's until its
    // hold ends.
    virtual void TakeBand(const nerix::Band &band, int number) {
        (void)band;
        (void)number;
    }

    // The delivery refused a page: the run stops, as a cancel does.
    virtual bool RefusedByDelivery() const { return false; }
    // The route takes no more pages (refused, or failed): feeding stops.
    virtual bool Halted() const { return RefusedByDelivery(); }
    // The document's number of the newest page the route's own device has
    // begun (the newest may be unfinished); -1 when pages are captured.
    virtual int PageBegun() const { return -1; }
    // Drops what is not yet written and makes later pages be dropped.
    virtual void Cancel() {}

    // Before the session ends, and its folder with it.
    virtual void BeforeSessionEnd() {}
    // Once the session has ended: waits for every page still in work.
    virtual void Drain() {}
    // After Drain, once the run can no longer be cancelled: completes the
    // output, with the route's failure if any.
    virtual RouteEnd Finish() = 0;
    virtual int PagesWritten() const = 0;
};

// What a route is made from.
struct RouteContext {
    const PagePlan *plan = nullptr;
    const Options *options = nullptr;
    DocumentKind kind = DocumentKind::PostScript;
    const PageList *pageList = nullptr;  // --pages, when given
    nerix::PageSink *sink = nullptr;
    bool toSink = false;       // pages and the PDF to the sink, no file written
    bool countOnly = false;    // no page is drawn
    int jobs = 1;              // encoder threads
    Progress *progress = nullptr;
};

// The route the plan asks for.
std::unique_ptr<PageOutput> MakePageOutput(const RouteContext &context);

// The routes, each in a file of its own.
std::unique_ptr<PageOutput> EncodedPages(const RouteContext &context);
std::unique_ptr<PageOutput> RawPages(const RouteContext &context);
std::unique_ptr<PageOutput> DevicePages(const RouteContext &context);
std::unique_ptr<PageOutput> PdfDocument(const RouteContext &context);
std::unique_ptr<PageOutput> NoPages();

// Hands a finished page to the sink in the form the sink's interface gives
// it; true without a sink.
bool ToSink(nerix::PageSink *sink, const char *format, const DeliveredPage &page);

}  // namespace Nerix::Render

#endif
