// Encodes captured pages into files while the server draws the next ones.
// A page is copied out of the shared raster into a buffer and encoded by a
// worker (or, handed over by the server's raster ring, encoded in place and
// given back after); the buffers together hold at most a set number of bytes, and at
// most a page for each worker and one more, so the server waits (inside the
// page callback) when the workers fall behind. A page bigger than that
// budget, and every page with no workers, is encoded in the callback straight
// from the shared raster. The buffers are handed from page to page.
#ifndef NERIX_RENDER_PAGE_ENCODER_H
#define NERIX_RENDER_PAGE_ENCODER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_writers.h"
#include "output_file.h"
#include "output_name.h"
#include "progress.h"
#include "row_copier.h"

namespace Nerix::Render {

// A page done: its file's bytes (encoded in memory) or the file written.
struct DeliveredPage {
    int number = 0;
    int width = 0;
    int height = 0;
    const unsigned char *data = nullptr;
    size_t size = 0;
    std::string path;
};

// Told of each page in page order, one at a time; false stops the run.
using PageDelivered = std::function<bool(const DeliveredPage &page)>;

struct OutputPlan {
    OutputName name;
    EncoderSettings settings;
    bool singleFile = false;  // every page in one file (TIFF)
    bool inMemory = false;    // pages encoded into memory for `delivered`, no file written
    PageDelivered delivered;  // may be empty for files
};

enum class EncodeFailure { None, File, ManyPagesOneName, Interrupted, Stopped };

// Why a second page cannot go under the plan's name, which has no page number.
std::string ManyPagesOneNameText(const OutputPlan &plan);

class PageEncoder {
public:
    PageEncoder(const OutputPlan &plan, int jobs, uint64_t budgetBytes, Progress *progress);
    ~PageEncoder();  // Discard() unless Finish() succeeded
    PageEncoder(const PageEncoder &) = delete;
    PageEncoder &operator=(const PageEncoder &) = delete;

    void Start();
    // From the page callback: `page.rgb` is valid only during the call.
    void Submit(const PageImage &page);
    // Waits until every page submitted so far is encoded and handed on (or
    // the run failed): a page that comes by another route (in bands) is
    // handed on after them.
    void WaitUntilDelivered();
    // Waits for every page; the files named without a page number are
    // renamed only now. The first failure wins.
    bool Finish();
    // Stops the workers and removes every file not yet under its final name.
    void Discard();
    // Makes every writer give up soon and every later page be dropped; safe
    // from any thread.
    void Cancel();

    EncodeFailure Failure() const;
    std::string FailureText() const;
    int PagesWritten() const;

private:
    // A page's copy. Buffers are handed from page to page: a fresh one of a
    // page's size costs the kernel its clearing and a fault for every 4 KiB.
    struct Buffer {
        std::unique_ptr<unsigned char[]> bytes;
        uint64_t capacity = 0;
    };
    struct Job {
        PageImage page;
        Buffer pixels;            // the page's copy; none for a page encoded in place
        uint64_t inPlaceBytes = 0;  // a page handed over, counted against the budget like a copy
        int sequence = 0;
    };

    // Under the lock: a buffer of at least size bytes, a spare one where one
    // is large enough; the spares are trimmed so that the buffers in use and
    // the spares together stay within the budget.
    Buffer TakeBuffer(uint64_t size, std::vector<Buffer> *dropped);

    void RunWorker();
    void Encode(const PageImage &page, int sequence);
    bool EncodeInMemory(const PageImage &page, std::vector<unsigned char> *bytes, std::string *error);
    // Hands the page on once every page before it has been handed on.
    void Deliver(int sequence, DeliveredPage page, std::vector<unsigned char> bytes);
    bool EncodeOneFile(const PageImage &page, std::string *error);
    bool EncodeIntoSingleFile(const PageImage &page, std::string *error);
    void Fail(EncodeFailure kind, const std::string &text);
    // Under the lock: a failure or the end, for everybody who waits.
    void Wake();
    bool Failed();
    void StopWorkers();

    OutputPlan plan;
    int jobs;
    uint64_t budget;
    Progress *progress;
    RowCopier copier;  // copies pages out of the shared raster, on the page callback's thread

    mutable std::mutex lock;
    // Workers wait for a page on one, the page callback for room (or for
    // every page before it to be done) on the other.
    std::condition_variable jobQueued;
    std::condition_variable jobDone;
    std::deque<std::unique_ptr<Job>> queue;
    uint64_t bytesHeld = 0;  // capacity of the buffers in use
    std::vector<Buffer> spares;
    uint64_t spareBytes = 0;
    int encoding = 0;  // pages a worker has taken and not finished
    bool stopping = false;
    std::vector<std::thread> workers;  // started as pages come, up to `jobs`
    int idleWorkers = 0;               // waiting for a page
    int pagesSubmitted = 0;
    int pagesWritten = 0;
    EncodeFailure failure = EncodeFailure::None;
    std::string failureText;

    // A name without a page number is renamed at the end, once it is sure
    // that no second page wants it; the single file likewise.
    std::unique_ptr<OutputFile> heldFile;
    std::unique_ptr<TiffFile> singleTiff;

    // Pages done out of order wait here for the ones before them.
    std::mutex deliveryLock;
    struct Done {
        DeliveredPage page;
        std::vector<unsigned char> bytes;
    };
    std::map<int, Done> waiting;
    int nextDelivery = 1;
    bool finished = false;
    std::atomic<bool> cancelled{false};
};

}  // namespace Nerix::Render

#endif
