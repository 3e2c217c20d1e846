// The band route: pages the server draws in bands (nerix::Band, a ring of
// shared band buffers) written to their files as the bands come, by a
// thread of its own, so that the server draws the next band while this one
// is encoded. A page is never held whole: memory stays bounded by the ring.
// Each page's file is written through an OutputFile (renamed into place
// once its last band is in) by a writer that streams (StreamedPageFile),
// cut to the run's region; the files are the bytes the page captured whole
// would have given.
//
// Traps:
// - A band keeps its buffer from the server until its hold ends: the queue
//   holds at most the ring's buffers, and the server waits while it is full.
// - A page whose bands break off (the server gave it up, the session ended)
//   leaves no file; the client reports it lost.
// - A name without a page number is renamed only at Finish, once it is sure
//   that no second page wants it (as the page encoder does).
#ifndef NERIX_RENDER_BAND_OUTPUT_H
#define NERIX_RENDER_BAND_OUTPUT_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image_writers.h"
#include "nerix/client.h"
#include "output_file.h"
#include "page_encoder.h"
#include "progress.h"

namespace Nerix::Render {

class BandOutput {
public:
    // `cancelled`, when set, makes the writer give up within a few rows and
    // every later band be dropped.
    BandOutput(const OutputPlan &plan, Progress *progress, const std::atomic<bool> *cancelled);
    ~BandOutput();  // Discard() unless Finish() succeeded
    BandOutput(const BandOutput &) = delete;
    BandOutput &operator=(const BandOutput &) = delete;

    // Whether the plan's pages can take this route: files of a format whose
    // writer streams, one page a file.
    static bool Takes(const OutputPlan &plan);

    // From the band callback: a band of the page the engine numbers
    // `number` (fixed at its first band). Queued with its hold; the caller
    // returns at once.
    void Take(int number, const nerix::Band &band);
    // Waits for every band queued; a page left short is dropped. True when
    // every page was written.
    bool Finish();
    // Removes every file not yet under its final name.
    void Discard();

    EncodeFailure Failure() const;
    std::string FailureText() const;
    int PagesWritten() const;
    // The message for the first page that a region lay wholly outside; empty for none.
    std::string RegionOutside() const;

private:
    struct Queued {
        int number;
        nerix::Band band;
    };
    void RunWriter();
    void Write(const Queued &queued);
    bool BeginPage(const Queued &queued, std::string *error);
    bool EndPage(std::string *error);
    void DropPage();
    void Fail(EncodeFailure kind, const std::string &text);

    OutputPlan plan;
    Progress *progress;

    mutable std::mutex lock;
    std::condition_variable queued;
    std::condition_variable drained;
    std::deque<Queued> bands;
    bool writing = false;  // the writer holds a band
    bool stopping = false;
    std::thread writer;
    int pagesBegun = 0;
    int pagesWritten = 0;
    EncodeFailure failure = EncodeFailure::None;
    std::string failureText;
    std::string regionOutside;
    bool finished = false;

    // The writer's own: the page being written.
    struct Page {
        bool open = false;
        bool skipped = false;  // a region wholly outside it: nothing written
        int number = 0;
        int left = 0, top = 0, across = 0, down = 0;  // the region on the page
        std::unique_ptr<OutputFile> file;
    } page;
    StreamedPageFile streamed;
    std::unique_ptr<OutputFile> heldFile;
};

}  // namespace Nerix::Render

#endif
