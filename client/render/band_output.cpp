/*
 * Carries page bands from the caller of Take to one writer thread, through a queue under a mutex.
 * The writer takes a band whose firstRow is 0 as the start of a page, pulls the bands after it up
 * to the last, cuts each to the region and feeds the rows to the streaming encoder. The lock
 * covers the queue, the stop flag, the counts and the failure; the region numbers, the open file
 * and the encoder are the writer's, and Finish and Discard touch files only after joining it. Take
 * must precede Finish, since later bands are dropped.
 */
#include "band_output.h"

#include <algorithm>
#include <vector>

#include "memory_file.h"

namespace Nerix::Render {

BandOutput::BandOutput(const OutputPlan &given, Progress *display, const std::atomic<bool> *cancelled)
    : plan(given), progress(display) {
    plan.settings.cancelled = cancelled;
}

BandOutput::~BandOutput() {
    if (!finished) Discard();
}

bool BandOutput::Takes(const OutputPlan &plan) {
    return !plan.singleFile && StreamedPageFile::Streams(plan.settings);
}

// The thread starts with the first band accepted, so a run without bands has none to join. After a
// failure or a stop nothing more is queued, and no further buffer is kept from the server.
void BandOutput::Take(int number, const nerix::Band &band) {
    std::lock_guard<std::mutex> guard(lock);
    if (failure != EncodeFailure::None || stopping || plan.settings.Cancelled()) return;
    bands.push_back(Queued{number, band});
    if (!writer.joinable()) writer = std::thread([this] { RunWriter(); });
    queued.notify_one();
}

bool BandOutput::Pop(Queued *next) {
    std::unique_lock<std::mutex> guard(lock);
    // Stopping alone does not end the queue: bands still in it are handed out first, which lets
    // Finish drain them, while Discard empties the queue to end at once.
    queued.wait(guard, [this] { return stopping || !bands.empty(); });
    if (bands.empty()) return false;
    *next = std::move(bands.front());
    bands.pop_front();
    return true;
}

bool BandOutput::PopSamePage(int number, Queued *next) {
    std::unique_lock<std::mutex> guard(lock);
    queued.wait(guard, [this] { return stopping || !bands.empty(); });
    if (bands.empty()) return false;
    const Queued &front = bands.front();
    // The band is looked at before it is taken, so the next page's first band stays for RunWriter
    // to pop. Testing firstRow as well catches a page begun again under the same number.
    if (front.band.firstRow == 0 || front.number != number) return false;
    *next = std::move(bands.front());
    bands.pop_front();
    return true;
}

void BandOutput::RunWriter() {
    Queued first;
    while (Pop(&first)) {
        // The rest of a page broken off, or given up here, goes unread.
        if (first.band.firstRow != 0) continue;
        WritePage(std::move(first));
    }
}

// Reads the page to its last band, so that the buffers go back to the server and RunWriter next
// meets a new page.
void BandOutput::SkipPage(const Queued &first) {
    if (first.band.Last()) return;
    Queued next;
    while (PopSamePage(first.number, &next))
        if (next.band.Last()) return;
}

void BandOutput::WritePage(Queued first) {
    const nerix::Band &band = first.band;
    if (plan.settings.Cancelled() || Failure() != EncodeFailure::None) {
        SkipPage(first);
        return;
    }
    // OnPage fills in the cut for this page, which WriteRows reads. A page outside the region is
    // skipped without a failure, and later pages are still written.
    if (!plan.settings.region.OnPage(band.width, band.height, &left, &top, &across, &down)) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (regionOutside.empty())
                regionOutside = RegionOutsideText(plan.settings.region, band.width, band.height);
        }
        SkipPage(first);
        return;
    }
    int number = first.number;
    std::string error;
    bool brokenOff = false;
    DeliveredPage done;
    done.number = number;
    done.width = across;
    done.height = down;
    std::vector<unsigned char> bytes;
    if (plan.inMemory) {
        bool written = WriteIntoMemory(
            [&](FILE *stream, std::string *why) { return WriteRows(std::move(first), stream, &brokenOff, why); },
            &bytes, &error);
        // A page broken off is no failure of the run: nothing is delivered and the writer goes on
        // to the next page.
        if (brokenOff) return;
        if (!written) {
            Fail(plan.settings.Cancelled() ? EncodeFailure::Interrupted : EncodeFailure::File, error);
            return;
        }
        done.data = bytes.empty() ? nullptr : bytes.data();
        done.size = bytes.size();
    } else {
        if (!OpenFile(number, &error)) {
            SkipPage(first);
            // An empty error means OpenFile has already recorded the failure itself.
            if (!error.empty()) Fail(EncodeFailure::File, error);
            return;
        }
        std::string path = file->FinalPath();
        bool written = WriteRows(std::move(first), file->Stream(), &brokenOff, &error);
        if (!written) {
            file->Discard();
            file.reset();
            if (!brokenOff)
                Fail(plan.settings.Cancelled() ? EncodeFailure::Interrupted : EncodeFailure::File,
                     path + ": " + error);
            return;
        }
        if (plan.name.HasPageNumber()) {
            written = file->Commit(&error);
            file.reset();
        } else {
            // Closed but not yet renamed: a second page may still turn up for this name, so Finish
            // commits it.
            written = file->Close(&error);
            std::lock_guard<std::mutex> guard(lock);
            heldFile = std::move(file);
        }
        if (!written) {
            Fail(EncodeFailure::File, error);
            return;
        }
        done.path = path;
    }
    if (!Deliver(done)) Fail(EncodeFailure::Stopped, "stopped by the page callback");
}

bool BandOutput::OpenFile(int number, std::string *error) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Refused before anything is written under the name.
        if (!plan.name.HasPageNumber() && ++pagesBegun > 1) {
            if (failure == EncodeFailure::None) {
                failure = EncodeFailure::ManyPagesOneName;
                failureText = ManyPagesOneNameText(plan);
            }
            return false;
        }
    }
    file = std::make_unique<OutputFile>();
    return file->Create(plan.name.ForPage(number), error);
}

bool BandOutput::WriteRows(Queued band, FILE *stream, bool *brokenOff, std::string *error) {
    if (!streamed.Begin(across, down, plan.settings, stream, error)) {
        SkipPage(band);
        return false;
    }
    // A page given up lets go of the bands its strips still read.
    struct AbandonUnlessFinished {
        StreamedPageFile &streamed;
        bool finished = false;
        ~AbandonUnlessFinished() {
            if (!finished) streamed.Abandon();
        }
    } abandon{streamed};
    int number = band.number;
    for (;;) {
        const nerix::Band &rows = band.band;
        // With top 100 and down 50, a band of rows 96 to 127 gives from 100 and to 128: 4 rows are
        // skipped and 28 added. The next band, from row 128, adds the last 22. Bands wholly
        // outside the cut give from >= to and add nothing, but are still read up to the last one.
        int from = std::max(rows.firstRow, top);
        int to = std::min(rows.firstRow + rows.rows, top + down);
        const unsigned char *first = rows.rgb + static_cast<size_t>(std::max(from - rows.firstRow, 0)) * rows.stride +
                                     static_cast<size_t>(left) * 3;
        // The writer's strips may read the band after this, while they hold it.
        if (from < to && !streamed.AddRows(first, static_cast<size_t>(rows.stride), to - from, error, rows.hold)) {
            SkipPage(band);
            return false;
        }
        bool last = rows.Last();
        // The band's buffer goes back to the server here, with its hold.
        band.band.hold.reset();
        if (last) break;
        if (!PopSamePage(number, &band)) {
            *brokenOff = true;
            *error = "the page's bands broke off";
            return false;
        }
    }
    // Set before Finish runs, so the guard abandons the page only on the earlier returns.
    abandon.finished = true;
    return streamed.Finish(error);
}

bool BandOutput::Deliver(const DeliveredPage &done) {
    // Called without the lock, so a callback may ask for PagesWritten or Failure without deadlock.
    // The page counts as written even when the callback asks to stop.
    bool going = !plan.delivered || plan.delivered(done);
    {
        std::lock_guard<std::mutex> guard(lock);
        ++pagesWritten;
    }
    if (progress != nullptr) progress->PageDone();
    return going;
}

bool BandOutput::Finish() {
    {
        // The writer drains what is queued; a page left short ends there.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        queued.notify_all();
    }
    // Once joined, the writer can no longer change heldFile or the failure, so the checks below
    // see the final state.
    if (writer.joinable()) writer.join();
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
        // With the queue empty, a writer in the middle of a page finds no next band and treats the
        // page as broken off. A second call, as from the destructor after a failed Finish, finds
        // nothing left to do.
        bands.clear();
        queued.notify_all();
    }
    if (writer.joinable()) writer.join();
    if (file != nullptr) file->Discard();
    file.reset();
    if (heldFile != nullptr) heldFile->Discard();
    heldFile.reset();
}

void BandOutput::Fail(EncodeFailure kind, const std::string &text) {
    std::lock_guard<std::mutex> guard(lock);
    // The first failure stays, so that errors following from it do not hide the cause.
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
