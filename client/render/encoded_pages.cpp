// The encoded route: each captured raster, cut to the region asked for, is
// encoded by the engine's workers into its file or for the sink.
#include <mutex>

#include "interpreter_postscript.h"
#include "page_encoder.h"
#include "page_output.h"

namespace Nerix::Render {

namespace {

class EncodedRoute : public PageOutput {
public:
    explicit EncodedRoute(const RouteContext &context)
        : encoder(context.plan->output, context.jobs, context.options->bufferBytes, context.progress),
          region(RegionOf(*context.options)) {
        encoder.Start();
    }

    bool CapturesPages() const override { return true; }
    std::string DevicePostScript(const PageSetup &setup) const override { return DeviceSetupPostScript(setup, ""); }

    void TakePage(const nerix::Page &page, int number) override {
        PageImage image;
        image.number = number;
        image.width = page.width;
        image.height = page.height;
        image.stride = static_cast<size_t>(page.stride);
        image.rgb = page.rgb;
        image.hold = page.hold;
        if (!CutRegion(&image)) {
            std::lock_guard<std::mutex> guard(lock);
            if (regionOutside.empty()) regionOutside = RegionOutsideText(region, page.width, page.height);
            return;
        }
        encoder.Submit(image);
    }

    bool RefusedByDelivery() const override { return encoder.Failure() == EncodeFailure::Stopped; }
    bool Halted() const override { return encoder.Failure() != EncodeFailure::None; }
    void Cancel() override { encoder.Cancel(); }

    void Drain() override { encoded = encoder.Finish(); }

    RouteEnd Finish() override {
        RouteEnd end;
        std::lock_guard<std::mutex> guard(lock);
        if (!regionOutside.empty()) {
            end.status = ExitUsage;
            end.error = regionOutside;
        } else if (!encoded) {
            end.status = encoder.Failure() == EncodeFailure::ManyPagesOneName ? ExitUsage : ExitFileFault;
            end.error = encoder.FailureText();
            end.fileFault = encoder.Failure() == EncodeFailure::File;
        }
        return end;
    }

    int PagesWritten() const override { return encoder.PagesWritten(); }

private:
    // The region of a captured page, as pdftoppm cuts it; false when it lies
    // wholly outside the page (pdftoppm writes a pixel of its far corner).
    bool CutRegion(PageImage *image) const {
        if (!region.Given()) return true;
        int x = 0, y = 0, width = 0, height = 0;
        if (!region.OnPage(image->width, image->height, &x, &y, &width, &height)) return false;
        image->rgb += static_cast<size_t>(y) * image->stride + static_cast<size_t>(x) * 3;
        image->width = width;
        image->height = height;
        return true;
    }

    PageEncoder encoder;
    PageRegion region;
    bool encoded = true;
    std::mutex lock;            // guards regionOutside
    std::string regionOutside;  // why a page had no region to cut
};

}  // namespace

std::unique_ptr<PageOutput> EncodedPages(const RouteContext &context) {
    return std::make_unique<EncodedRoute>(context);
}

}  // namespace Nerix::Render
