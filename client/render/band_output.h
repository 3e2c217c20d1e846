// The band route: pages the server draws in bands (nerix::Band, a ring of
// shared band buffers) written to their files as the bands come, by a
// thread of its own, so that the server draws the next band while this one
// is encoded. A page is never held whole: memory stays bounded by the ring.
// Each page's file is written through an OutputFile (renamed into place
// once its last band is in), or into memory for a sink, by a writer that
// streams (StreamedPageFile), cut to the run's region; the files are the
// bytes the page captured whole would have given.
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
#include <cstdio>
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

    // Whether the plan's pages can take this route: a format whose writer
    // streams, one page a file (or in memory, for a sink).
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
    // The writer's queue: the next band, waiting for it; false once the
    // output stops with nothing queued.
    bool Pop(Queued *next);
    // The next band of the page being written; false when the page broke
    // off (the next page's first band, left queued, or the output's end).
    bool PopSamePage(int number, Queued *next);
    void RunWriter();
    void WritePage(Queued first);
    // The page's rows from its first band on, into file.
    bool WriteRows(Queued first, FILE *file, bool *brokenOff, std::string *error);
    bool OpenFile(int number, std::string *error);
    void SkipPage(const Queued &first);
    bool Deliver(const DeliveredPage &done);
    void Fail(EncodeFailure kind, const std::string &text);

    OutputPlan plan;
    Progress *progress;

    mutable std::mutex lock;
    std::condition_variable queued;
    std::deque<Queued> bands;
    bool stopping = false;
    std::thread writer;
    int pagesBegun = 0;
    int pagesWritten = 0;
    EncodeFailure failure = EncodeFailure::None;
    std::string failureText;
    std::string regionOutside;
    bool finished = false;

    // The writer's own: the page being written and its region.
    int left = 0, top = 0, across = 0, down = 0;
    std::unique_ptr<OutputFile> file;
    StreamedPageFile streamed;
    std::unique_ptr<OutputFile> heldFile;
};

}  // namespace Nerix::Render

#endif
