// The device route: pages too big to capture whole are drawn by one of the
// interpreter's own file devices into the session folder and moved out as
// each is finished (device_output.h).
#include <memory>

#include "device_output.h"
#include "page_output.h"

namespace Nerix::Render {

namespace {

class DeviceRoute : public PageOutput {
public:
    explicit DeviceRoute(const RouteContext &context)
        : plan(context.plan->output), progress(context.progress) {
        const Options &options = *context.options;
        // A PDF's pages are drawn from the first asked for; PostScript's from its first.
        firstNumber = context.kind == DocumentKind::Pdf ? options.firstPage : 1;
        firstWanted = options.firstPage;
        lastWanted = options.lastPage;
        list = options.pages.empty() ? nullptr : context.pageList;
    }

    bool CompletedBySessionEnd() const override { return true; }

    void Open(const std::string &sessionFolder) override {
        device = std::make_unique<DeviceOutput>(sessionFolder, plan.name, plan.settings, plan.singleFile, progress);
        device->DeliverTo(plan.delivered, plan.inMemory);
        device->Start(firstNumber, firstWanted, lastWanted, list);
    }

    std::string DevicePostScript(const PageSetup &setup) const override {
        return device->PostScript(setup.resolution, setup.resolutionY, setup.PageSizeEntry(), setup.textAlphaBits,
                                  setup.graphicsAlphaBits) +
               setup.CropPostScript();
    }

    bool RefusedByDelivery() const override { return device != nullptr && device->StoppedByDelivery(); }
    int PageBegun() const override { return device != nullptr ? device->LastPageBegun() : 0; }
    // The files the interpreter completes as it ends must still be readable.
    void BeforeSessionEnd() override {
        if (device != nullptr) device->HoldPending();
    }

    RouteEnd Finish() override {
        RouteEnd end;
        if (device == nullptr || device->Finish(&end.error)) return end;
        end.status = device->TooManyPagesForName() || device->RegionOutsidePage() ? ExitUsage : ExitFileFault;
        return end;
    }

    int PagesWritten() const override { return device != nullptr ? device->PagesWritten() : 0; }

private:
    const OutputPlan &plan;
    Progress *progress;
    int firstNumber = 1, firstWanted = 1, lastWanted = 0;
    const PageList *list = nullptr;
    std::unique_ptr<DeviceOutput> device;  // once the session has its folder
};

}  // namespace

std::unique_ptr<PageOutput> DevicePages(const RouteContext &context) {
    return std::make_unique<DeviceRoute>(context);
}

}  // namespace Nerix::Render
