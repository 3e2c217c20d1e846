/*
 * Chooses the one route a run's pages take and passes finished pages to the sink. MakePageOutput
 * decides from the context and its plan; the route that only counts is defined here, the others
 * come from their own factory functions.
 */
#include "page_output.h"

#include "interpreter_postscript.h"

namespace Nerix::Render {

bool ToSink(nerix::PageSink *sink, const char *format, const DeliveredPage &page) {
    if (sink == nullptr) return true;
    nerix::RenderedPage out;
    out.number = page.number;
    out.width = page.width;
    out.height = page.height;
    out.format = format;
    out.data = page.data;
    out.size = page.size;
    out.path = page.path;
    return sink->Page(out);
}

namespace {

// Counting: the interpreter draws nothing the run keeps.
class CountedOnly : public PageOutput {
public:
    std::string DevicePostScript(const PageSetup &setup) const override { return DeviceSetupPostScript(setup, ""); }
    // The default RouteEnd carries ExitAllPages and no error.
    RouteEnd Finish() override { return {}; }
    int PagesWritten() const override { return 0; }
};

}  // namespace

std::unique_ptr<PageOutput> NoPages() { return std::make_unique<CountedOnly>(); }

std::unique_ptr<PageOutput> MakePageOutput(const RouteContext &context) {
    const PagePlan &plan = *context.plan;
    // The order of these tests matters: counting wins over every format, PDF over bands, and bands
    // over raw pages.
    if (context.countOnly) return NoPages();
    if (plan.output.settings.format == ImageFormat::Pdf) return PdfDocument(context);
    if (plan.banded) return DevicePages(context);
    if (plan.raw) return RawPages(context);
    return EncodedPages(context);
}

}  // namespace Nerix::Render
