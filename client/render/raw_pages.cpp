// The raw route: the shared raster itself, to the sink during the page
// callback, rows top first, 3 bytes a pixel.
#include <atomic>

#include "interpreter_postscript.h"
#include "page_output.h"

namespace Nerix::Render {

namespace {

class RawRoute : public PageOutput {
public:
    explicit RawRoute(nerix::PageSink *pageSink) : sink(pageSink) {}

    bool CapturesPages() const override { return true; }
    std::string DevicePostScript(const PageSetup &setup) const override { return DeviceSetupPostScript(setup, ""); }

    void TakePage(const nerix::Page &page, int number) override {
        if (stopped) return;
        ++delivered;
        if (sink == nullptr) return;
        nerix::RenderedPage out;
        out.number = number;
        out.width = page.width;
        out.height = page.height;
        out.format = "raw";
        out.data = page.rgb;
        out.size = static_cast<size_t>(page.stride) * static_cast<size_t>(page.height);
        out.stride = page.stride;
        if (!sink->Page(out)) stopped = true;
    }

    bool RefusedByDelivery() const override { return stopped.load(); }
    RouteEnd Finish() override { return {}; }
    int PagesWritten() const override { return delivered.load(); }

private:
    nerix::PageSink *sink;
    std::atomic<bool> stopped{false};  // the sink refused a page
    std::atomic<int> delivered{0};
};

}  // namespace

std::unique_ptr<PageOutput> RawPages(const RouteContext &context) {
    return std::make_unique<RawRoute>(context.sink);
}

}  // namespace Nerix::Render
