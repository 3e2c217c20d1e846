#include "page_encoder.h"

#include <algorithm>
#include <cstring>

#include "memory_file.h"
#include "png_writer.h"

namespace Nerix::Render {

std::string ManyPagesOneNameText(const OutputPlan &plan) {
    return "the document has more than one page, but the output name '" + plan.name.Pattern() +
           "' has no %d for the page number" +
           (InfoFor(plan.settings.format).manyPagesInOneFile ? " (or use --single-file)" : "");
}

PageEncoder::PageEncoder(const OutputPlan &outputPlan, int workerCount, uint64_t budgetBytes, Progress *display)
    : plan(outputPlan),
      // One file takes its pages in order: one worker keeps that order.
      jobs(outputPlan.singleFile && workerCount > 1 ? 1 : workerCount),
      budget(budgetBytes),
      progress(display),
      // The copy shares the cores with the encoders: a few helpers take
      // most of it off the serial path, more only fight over memory.
      copier(std::clamp(jobs - 1, 0, 3)) {
    plan.settings.cancelled = &cancelled;
}

PageEncoder::~PageEncoder() {
    if (!finished) Discard();
    StopWorkers();
}

// The workers start as pages come, one whenever a page finds none idle: a
// document of one page, or drawn slower than it is encoded, never starts a
// worker a CPU (and a kept engine pays for its threads at every document).
void PageEncoder::Start() {}

void PageEncoder::Submit(const PageImage &page) {
    if (Failed()) return;
    int sequence = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        sequence = ++pagesSubmitted;
        // Refused before anything is written under the name.
        if (!plan.inMemory && !plan.name.HasPageNumber() && !plan.singleFile && pagesSubmitted > 1) {
            failure = EncodeFailure::ManyPagesOneName;
            failureText = ManyPagesOneNameText(plan);
            Wake();
            return;
        }
    }
    size_t rowBytes = static_cast<size_t>(page.width) * 3;
    uint64_t size = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(page.height);
    std::unique_lock<std::mutex> guard(lock);
    if (jobs == 0 || size > budget) {
        // In page order, after everything queued before it.
        jobDone.wait(guard, [&] { return (queue.empty() && encoding == 0) || failure != EncodeFailure::None; });
        if (failure != EncodeFailure::None) return;
        guard.unlock();
        Encode(page, sequence);
        return;
    }
    // Beyond a page for each worker and one waiting, copies only wait for a
    // worker while the server could be drawing: the server waits instead.
    uint64_t pagesBudget = std::min(budget, static_cast<uint64_t>(jobs + 1) * size);
    // A page handed over is held already, and the server draws the next one
    // into a raster of the ring meanwhile: that raster counts as well, as the
    // server's own raster does against copies.
    uint64_t needed = page.hold ? 2 * size : size;
    jobDone.wait(guard, [&] { return bytesHeld + needed <= pagesBudget || failure != EncodeFailure::None; });
    if (failure != EncodeFailure::None) return;
    auto job = std::make_unique<Job>();
    job->page = page;
    job->sequence = sequence;
    if (page.hold) {
        // Handed over by the server: encoded where it lies, given back after.
        job->inPlaceBytes = size;
        bytesHeld += size;
    } else {
        std::vector<Buffer> dropped;
        job->pixels = TakeBuffer(size, &dropped);
        guard.unlock();
        dropped.clear();
        if (job->pixels.bytes == nullptr) job->pixels.bytes = std::make_unique_for_overwrite<unsigned char[]>(size);

        copier.Copy(job->pixels.bytes.get(), rowBytes, page.rgb, page.stride, rowBytes, page.height);
        job->page.stride = rowBytes;
        job->page.rgb = job->pixels.bytes.get();
        guard.lock();
    }
    queue.push_back(std::move(job));
    // One page wakes one worker: the others have nothing to take.
    if (idleWorkers < static_cast<int>(queue.size()) && static_cast<int>(workers.size()) < jobs)
        workers.emplace_back(&PageEncoder::RunWorker, this);
    else
        jobQueued.notify_one();
}

void PageEncoder::RunWorker() {
    KeepPngStateOnThisThread();
    struct Release {
        ~Release() { ReleasePngStateOfThisThread(); }
    } release;
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(lock);
            ++idleWorkers;
            jobQueued.wait(guard, [&] { return !queue.empty() || stopping; });
            --idleWorkers;
            if (queue.empty()) return;
            job = std::move(queue.front());
            queue.pop_front();
            ++encoding;
        }
        if (!Failed()) Encode(job->page, job->sequence);
        // A page handed over goes back to the server before anybody waits for room.
        job->page.hold.reset();
        std::lock_guard<std::mutex> guard(lock);
        bytesHeld -= job->pixels.capacity + job->inPlaceBytes;
        if (job->pixels.bytes != nullptr) {
            spareBytes += job->pixels.capacity;
            spares.push_back(std::move(job->pixels));
        }
        --encoding;
        jobDone.notify_all();
    }
}

// Picks the smallest spare that fits, but not one over twice the size. With spares of 30 and 50
// MB, a 20 MB page takes the 30, while a 12 MB page gets a fresh buffer.
PageEncoder::Buffer PageEncoder::TakeBuffer(uint64_t size, std::vector<Buffer> *dropped) {
    Buffer taken;
    auto fits = spares.end();
    for (auto spare = spares.begin(); spare != spares.end(); ++spare) {
        if (spare->capacity >= size && (fits == spares.end() || spare->capacity < fits->capacity)) fits = spare;
    }
    if (fits != spares.end() && bytesHeld + fits->capacity <= budget && fits->capacity <= 2 * size) {
        taken = std::move(*fits);
        spares.erase(fits);
        spareBytes -= taken.capacity;
    } else {
        // Allocated by the caller, outside the lock.
        taken.capacity = size;
    }
    bytesHeld += taken.capacity;
    // The smallest spares go first: the larger ones serve every page.
    std::sort(spares.begin(), spares.end(),
              [](const Buffer &a, const Buffer &b) { return a.capacity > b.capacity; });
    // With a budget of 100, 60 in use and spares of 40, 20 and 10, the 10 and the 20 go and the 40
    // stays.
    while (!spares.empty() && bytesHeld + spareBytes > budget) {
        spareBytes -= spares.back().capacity;
        dropped->push_back(std::move(spares.back()));
        spares.pop_back();
    }
    return taken;
}

// Runs on a worker, or on Submit's thread when the page is not copied. A failed page is never
// delivered, which leaves later ones waiting; the failure recorded here keeps them from being
// needed.
void PageEncoder::Encode(const PageImage &page, int sequence) {
    std::string error;
    std::vector<unsigned char> bytes;
    bool written = plan.inMemory     ? EncodeInMemory(page, &bytes, &error)
                   : plan.singleFile ? EncodeIntoSingleFile(page, &error)
                                     : EncodeOneFile(page, &error);
    if (!written) {
        Fail(EncodeFailure::File, error);
        return;
    }
    DeliveredPage done;
    done.number = page.number;
    done.width = page.width;
    done.height = page.height;
    if (!plan.inMemory) done.path = plan.name.ForPage(page.number);
    Deliver(sequence, std::move(done), std::move(bytes));
}

bool PageEncoder::EncodeInMemory(const PageImage &page, std::vector<unsigned char> *bytes, std::string *error) {
    return WriteIntoMemory([&](FILE *file, std::string *why) { return WritePageFile(page, plan.settings, file, why); },
                           bytes, error);
}

// If page 2 is done first it waits in the map; page 1 then releases both. The delivery lock is
// held through the callback to keep calls single and ordered, and is taken before the main lock,
// never while holding it.
void PageEncoder::Deliver(int sequence, DeliveredPage page, std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> delivering(deliveryLock);
    waiting[sequence] = Done{std::move(page), std::move(bytes)};
    for (auto next = waiting.find(nextDelivery); next != waiting.end(); next = waiting.find(nextDelivery)) {
        Done done = std::move(next->second);
        waiting.erase(next);
        ++nextDelivery;
        if (Failed()) continue;
        // Points into this iteration's bytes, so the callback must copy what it wants to keep. For
        // files it is null with size 0.
        done.page.data = done.bytes.empty() ? nullptr : done.bytes.data();
        done.page.size = done.bytes.size();
        if (plan.delivered && !plan.delivered(done.page)) {
            Fail(EncodeFailure::Stopped, "stopped by the page callback");
            cancelled = true;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            ++pagesWritten;
        }
        if (progress != nullptr) progress->PageDone();
    }
}

bool PageEncoder::EncodeOneFile(const PageImage &page, std::string *error) {
    auto file = std::make_unique<OutputFile>();
    std::string path = plan.name.ForPage(page.number);
    if (!file->Create(path, error)) return false;
    if (!WritePageFile(page, plan.settings, file->Stream(), error)) {
        *error = path + ": " + *error;
        return false;
    }
    // A numbered file gets its final name at once. Otherwise it is closed but kept under its
    // temporary name, since a second page would make the run fail. On an early return, the
    // OutputFile destructor removes the temporary file.
    if (plan.name.HasPageNumber()) return file->Commit(error);
    if (!file->Close(error)) return false;
    std::lock_guard<std::mutex> guard(lock);
    heldFile = std::move(file);
    return true;
}

bool PageEncoder::EncodeIntoSingleFile(const PageImage &page, std::string *error) {
    // Read without the lock because only one thread encodes at a time in this mode: there is at
    // most one worker, and Submit waits for it to be idle before encoding itself. The first page's
    // number fills any %d in the name.
    if (heldFile == nullptr) {
        auto file = std::make_unique<OutputFile>();
        if (!file->Create(plan.name.ForPage(page.number), error)) return false;
        auto tiff = std::make_unique<TiffFile>();
        if (!tiff->Open(file->Stream(), file->FinalPath(), error)) return false;
        std::lock_guard<std::mutex> guard(lock);
        heldFile = std::move(file);
        singleTiff = std::move(tiff);
    }
    if (!singleTiff->AddPage(page, plan.settings, error)) {
        *error = heldFile->FinalPath() + ": " + *error;
        return false;
    }
    return true;
}

void PageEncoder::Fail(EncodeFailure kind, const std::string &text) {
    std::lock_guard<std::mutex> guard(lock);
    if (failure == EncodeFailure::None) {
        failure = kind;
        failureText = text;
    }
    Wake();
}

void PageEncoder::Wake() {
    jobQueued.notify_all();
    jobDone.notify_all();
}

bool PageEncoder::Failed() {
    std::lock_guard<std::mutex> guard(lock);
    return failure != EncodeFailure::None;
}

void PageEncoder::StopWorkers() {
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        Wake();
        ending.swap(workers);
    }
    for (std::thread &worker : ending) worker.join();
}

void PageEncoder::WaitUntilDelivered() {
    std::unique_lock<std::mutex> guard(lock);
    jobDone.wait(guard, [&] { return (queue.empty() && encoding == 0) || failure != EncodeFailure::None; });
}

bool PageEncoder::Finish() {
    StopWorkers();
    std::string error;
    if (!Failed()) {
        // The TIFF is closed before Commit closes the stream beneath it. A failure here skips the
        // rename, and Discard then removes the held file; numbered files already renamed stay.
        if (singleTiff != nullptr && !singleTiff->Close(&error)) Fail(EncodeFailure::File, error);
    }
    if (!Failed() && heldFile != nullptr && !heldFile->Commit(&error)) Fail(EncodeFailure::File, error);
    if (Failed()) {
        Discard();
        return false;
    }
    finished = true;
    return true;
}

void PageEncoder::Discard() {
    // Without a recorded failure, this first lets the workers encode what is queued; Cancel
    // beforehand avoids that.
    StopWorkers();
    singleTiff.reset();
    if (heldFile != nullptr) heldFile->Discard();
    heldFile.reset();
}

void PageEncoder::Cancel() {
    // Failed first, so that a writer that gives up is not taken for a file fault.
    Fail(EncodeFailure::Interrupted, "interrupted");
    cancelled = true;
}

EncodeFailure PageEncoder::Failure() const {
    std::lock_guard<std::mutex> guard(lock);
    return failure;
}

std::string PageEncoder::FailureText() const {
    std::lock_guard<std::mutex> guard(lock);
    return failureText;
}

int PageEncoder::PagesWritten() const {
    std::lock_guard<std::mutex> guard(lock);
    return pagesWritten;
}

}  // namespace Nerix::Render
