// The encoded route: each captured raster, cut to the region asked for, is
// encoded by the engine's workers into its file or for the sink; a page that
// comes in bands is written as its bands come, in page order with the rest.
#include <atomic>
#include <mutex>
#include <optional>

#include "band_output.h"
#include "interpreter_postscript.h"
#include "page_encoder.h"
#include "page_output.h"

namespace Nerix::Render {

namespace {

class EncodedRoute : public PageOutput {
public:
    explicit EncodedRoute(const RouteContext &context)
        : encoder(context.plan->output, context.jobs, context.options->bufferBytes, context.progress),
          bandOutput(context.plan->output, context.progress, &cancelled),
          region(RegionOf(*context.options)),
          plan(context.plan->output),
          onePageName(!plan.name.HasPageNumber() && !plan.inMemory && !plan.singleFile) {
        encoder.Start();
    }

    bool CapturesPages() const override { return true; }
    std::string DevicePostScript(const PageSetup &setup) const override { return DeviceSetupPostScript(setup, ""); }

    void TakePage(const nerix::Page &page, int number) override {
        if (!UnderTheName(Whole)) return;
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

    void TakeBand(const nerix::Band &band, int number) override {
        if (band.firstRow == 0) {
            bandsDropped = !UnderTheName(Banded);
            // Pages are handed on in order: the whole ones before it first.
            if (!bandsDropped) encoder.WaitUntilDelivered();
        }
        if (!bandsDropped) bandOutput.Take(number, band);
    }

    bool RefusedByDelivery() const override {
        return encoder.Failure() == EncodeFailure::Stopped || bandOutput.Failure() == EncodeFailure::Stopped;
    }
    bool Halted() const override {
        return manyPagesOneName || encoder.Failure() != EncodeFailure::None ||
               bandOutput.Failure() != EncodeFailure::None;
    }
    void Cancel() override {
        cancelled = true;
        encoder.Cancel();
    }

    void Drain() override {
        if (manyPagesOneName) {
            encoder.Discard();
            bandOutput.Discard();
            return;
        }
        encoded = encoder.Finish();
        bandsWritten = bandOutput.Finish();
    }

    RouteEnd Finish() override {
        RouteEnd end;
        std::lock_guard<std::mutex> guard(lock);
        if (regionOutside.empty()) regionOutside = bandOutput.RegionOutside();
        if (!regionOutside.empty()) {
            end.status = ExitUsage;
            end.error = regionOutside;
        } else if (manyPagesOneName) {
            end.status = ExitUsage;
            end.error = ManyPagesOneNameText(plan);
        } else if (!encoded) {
            end.status = encoder.Failure() == EncodeFailure::ManyPagesOneName ? ExitUsage : ExitFileFault;
            end.error = encoder.FailureText();
            end.fileFault = encoder.Failure() == EncodeFailure::File;
        } else if (!bandsWritten) {
            end.status = bandOutput.Failure() == EncodeFailure::ManyPagesOneName ? ExitUsage : ExitFileFault;
            end.error = bandOutput.FailureText();
        }
        return end;
    }

    int PagesWritten() const override {
        return manyPagesOneName ? 0 : encoder.PagesWritten() + bandOutput.PagesWritten();
    }

private:
    enum Part { Whole, Banded };

    // A name without a page number takes one page. The encoder and the band
    // writer each refuse a second page of their own, but neither sees the
    // other's: a second page that goes to the other one stops the route
    // here, and neither keeps its file. On the pump thread.
    bool UnderTheName(Part part) {
        if (manyPagesOneName) return false;
        if (!onePageName) return true;
        if (!firstPart.has_value()) firstPart = part;
        if (*firstPart == part) return true;
        manyPagesOneName = true;
        return false;
    }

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

    std::atomic<bool> cancelled{false};  // the band writer gives up within a few rows
    PageEncoder encoder;
    BandOutput bandOutput;
    PageRegion region;
    bool encoded = true;
    bool bandsWritten = true;
    const OutputPlan &plan;  // the run's, which outlives its route
    bool onePageName;                     // the name has no page number, and is a file's
    std::optional<Part> firstPart;        // where the first page under it went
    std::atomic<bool> manyPagesOneName{false};
    bool bandsDropped = false;            // the page coming in bands is not taken
    std::mutex lock;            // guards regionOutside
    std::string regionOutside;  // why a page had no region to cut
};

}  // namespace

std::unique_ptr<PageOutput> EncodedPages(const RouteContext &context) {
    return std::make_unique<EncodedRoute>(context);
}

}  // namespace Nerix::Render
