#include "band_output.h"

#include <algorithm>

namespace Nerix::Render {

BandOutput::BandOutput(const OutputPlan &given, Progress *display, const std::atomic<bool> *cancelled)
    : plan(given), progress(display) {
    plan.settings.cancelled = cancelled;
}

BandOutput::~BandOutput() {
    if (!finished) Discard();
}

bool BandOutput::Takes(const OutputPlan &plan) {
    return !plan.inMemory && !plan.singleFile && StreamedPageFile::Streams(plan.settings);
}

void BandOutput::Take(int number, const nerix::Band &band) {
    std::lock_guard<std::mutex> guard(lock);
    if (failure != EncodeFailure::None || stopping || plan.settings.Cancelled()) return;
    bands.push_back(Queued{number, band});
    if (!writer.joinable()) writer = std::thread([this] { RunWriter(); });
    queued.notify_one();
}

void BandOutput::RunWriter() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        queued.wait(guard, [this] { return stopping || !bands.empty(); });
        if (bands.empty()) return;
        Queued next = std::move(bands.front());
        bands.pop_front();
        writing = true;
        guard.unlock();
        Write(next);
        // The band's buffer goes back to the server here, with its hold.
        next.band.hold.reset();
        guard.lock();
        writing = false;
        drained.notify_all();
    }
}

void BandOutput::Write(const Queued &queued) {
    const nerix::Band &band = queued.band;
    if (plan.settings.Cancelled() || Failure() != EncodeFailure::None) {
        DropPage();
        return;
    }
    std::string error;
    if (band.firstRow == 0) {
        if (page.open) DropPage();  // the page before broke off
        if (!BeginPage(queued, &error)) {
            DropPage();
            if (!error.empty()) Fail(EncodeFailure::File, error);
            return;
        }
    } else if (!page.open || page.number != queued.number) {
        return;
    }
    if (!page.skipped) {
        int from = std::max(band.firstRow, page.top);
        int to = std::min(band.firstRow + band.rows, page.top + page.down);
        const unsigned char *rows = band.rgb + static_cast<size_t>(from - band.firstRow) * band.stride +
                                    static_cast<size_t>(page.left) * 3;
        if (from < to && !streamed.AddRows(rows, static_cast<size_t>(band.stride), to - from, &error)) {
            Fail(plan.settings.Cancelled() ? EncodeFailure::Interrupted : EncodeFailure::File,
                 page.file->FinalPath() + ": " + error);
            DropPage();
            return;
        }
    }
    if (!band.Last()) return;
    if (page.skipped) {
        page.open = false;
        return;
    }
    if (!EndPage(&error)) {
        Fail(EncodeFailure::File, error);
        DropPage();
    }
}

bool BandOutput::BeginPage(const Queued &queued, std::string *error) {
    const nerix::Band &band = queued.band;
    page.open = true;
    page.skipped = false;
    page.number = queued.number;
    if (!plan.settings.region.OnPage(band.width, band.height, &page.left, &page.top, &page.across, &page.down)) {
        page.skipped = true;
        std::lock_guard<std::mutex> guard(lock);
        if (regionOutside.empty()) regionOutside = RegionOutsideText(plan.settings.region, band.width, band.height);
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Refused before anything is written under the name.
        if (!plan.name.HasPageNumber() && ++pagesBegun > 1) {
            if (failure == EncodeFailure::None) {
                failure = EncodeFailure::ManyPagesOneName;
                failureText = "the document has more than one page, but the output name '" + plan.name.Pattern() +
                              "' has no %d for the page number" +
                              (InfoFor(plan.settings.format).manyPagesInOneFile ? " (or use --single-file)" : "");
            }
            return false;
        }
    }
    page.file = std::make_unique<OutputFile>();
    std::string path = plan.name.ForPage(page.number);
    if (!page.file->Create(path, error)) return false;
    if (!streamed.Begin(page.across, page.down, plan.settings, page.file->Stream(), error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool BandOutput::EndPage(std::string *error) {
    std::string path = page.file->FinalPath();
    if (!streamed.Finish(error)) {
        *error = path + ": " + *error;
        return false;
    }
    page.open = false;
    if (plan.name.HasPageNumber()) {
        if (!page.file->Commit(error)) return false;
        page.file.reset();
    } else {
        if (!page.file->Close(error)) return false;
        std::lock_guard<std::mutex> guard(lock);
        heldFile = std::move(page.file);
    }
    DeliveredPage done;
    done.number = page.number;
    done.width = page.across;
    done.height = page.down;
    done.path = path;
    if (plan.delivered && !plan.delivered(done)) Fail(EncodeFailure::Stopped, "stopped by the page callback");
    {
        std::lock_guard<std::mutex> guard(lock);
        ++pagesWritten;
    }
    if (progress != nullptr) progress->PageDone();
    return true;
}

void BandOutput::DropPage() {
    if (page.file != nullptr) page.file->Discard();
    page.file.reset();
    page.open = false;
}

bool BandOutput::Finish() {
    {
        std::unique_lock<std::mutex> guard(lock);
        drained.wait(guard, [this] { return bands.empty() && !writing; });
        stopping = true;
        queued.notify_all();
    }
    if (writer.joinable()) writer.join();
    // A page whose bands broke off leaves nothing.
    if (page.open) DropPage();
    std::string error;
    if (Failure() == EncodeFailure::None && heldFile != nullptr && !heldFile->Commit(&error))
        Fail(EncodeFailure::File, error);
    if (Failure() != EncodeFailure::None) {
        Discard();
        return false;
    }
    finished = true;
    return true;
}

void BandOutput::Discard() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        bands.clear();
        queued.notify_all();
    }
    if (writer.joinable()) writer.join();
    DropPage();
    if (heldFile != nullptr) heldFile->Discard();
    heldFile.reset();
}

void BandOutput::Fail(EncodeFailure kind, const std::string &text) {
    std::lock_guard<std::mutex> guard(lock);
    if (failure != EncodeFailure::None) return;
    failure = kind;
    failureText = text;
}

EncodeFailure BandOutput::Failure() const {
    std::lock_guard<std::mutex> guard(lock);
    return failure;
}

std::string BandOutput::FailureText() const {
    std::lock_guard<std::mutex> guard(lock);
    return failureText;
}

int BandOutput::PagesWritten() const {
    std::lock_guard<std::mutex> guard(lock);
    return pagesWritten;
}

std::string BandOutput::RegionOutside() const {
    std::lock_guard<std::mutex> guard(lock);
    return regionOutside;
}

}  // namespace Nerix::Render
