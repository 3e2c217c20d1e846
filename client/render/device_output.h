// Pages too big to capture whole: the interpreter draws them with one of its
// own file devices, which draws a large page in bands within bounded
// memory, into the session's private folder; nerix-render moves each
// finished file to its output name.
#ifndef NERIX_RENDER_DEVICE_OUTPUT_H
#define NERIX_RENDER_DEVICE_OUTPUT_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image_writers.h"
#include "output_name.h"
#include "page_list.h"
#include "page_encoder.h"
#include "progress.h"

namespace Nerix::Render {

class DeviceOutput {
public:
    // `firstNumber` is the document's number of the first page the device writes.
    DeviceOutput(const std::string &folder, const OutputName &name, const EncoderSettings &settings, bool singleFile,
                 Progress *progress);
    ~DeviceOutput();  // Stop()
    DeviceOutput(const DeviceOutput &) = delete;
    DeviceOutput &operator=(const DeviceOutput &) = delete;

    // Each page moved is told to `delivered`, in page order (with its name,
    // or with its bytes and no file written when `inMemory`; its pixel size
    // is known only for a file converted here, else it stays 0). Call before Start.
    void DeliverTo(PageDelivered delivered, bool inMemory);
    // The delivery refused a page: the run stops.
    bool StoppedByDelivery() const { return stoppedByDelivery.load(); }

    // The interpreter's device for a format (png16m for png, ...).
    static const char *DeviceFor(ImageFormat format);

    // Selects the device, writing into the folder.
    std::string PostScript(double resolution, double resolutionY, const std::string &pageSize, int textAlphaBits,
                           int graphicsAlphaBits) const;

    // Moves the files as they are finished (a file is finished once the
    // next one exists) on a thread of its own; pages outside [first, last]
    // (last 0: no end), or not in the list when one is given, are removed instead.
    void Start(int firstNumber, int firstWanted, int lastWanted, const PageList *list = nullptr);
    // Before the session ends (and its folder with it): opens every file not
    // yet moved, so that what the interpreter completes as it ends can still
    // be read.
    void HoldPending();
    // Once the interpreter has ended: moves what is left. False (with a
    // reason) when a file could not be moved.
    bool Finish(std::string *error);
    void Stop();

    int PagesWritten() const { return written.load(); }
    // Pages the device has begun, by the document's numbers (the newest may be unfinished).
    int LastPageBegun() const { return lastBegun.load(); }
    // Finish failed because a name without %d would have had to take several pages.
    bool TooManyPagesForName() const { return tooManyPages; }
    // Finish failed because the region asked for lay wholly outside a page.
    bool RegionOutsidePage() const { return regionOutside.load(); }

private:
    std::string FolderFile(int index) const;  // the device's own name for its index-th file (from 1)
    bool Exists(int index) const;
    bool Wanted(int index) const;
    bool MoveOut(int index, std::string *error);
    bool CopyOut(int index, int descriptor, std::string *error);
    // Hands the file read from the descriptor to the delivery, no file written.
    bool DeliverBytes(int index, int descriptor, std::string *error);
    bool DeliverBytesRead(int index, int descriptor, std::string *error);  // as they are, unconverted
    void Delivered(int index, DeliveredPage page);
    void Watch();

    std::string folder;
    OutputName name;
    EncoderSettings settings;
    bool singleFile;
    Progress *progress;
    int firstNumber = 1, firstWanted = 1, lastWanted = 0;
    const PageList *list = nullptr;  // within them, only these

    std::mutex lock;  // one mover at a time
    int nextIndex = 1;
    std::string failure;
    bool tooManyPages = false;
    std::atomic<bool> regionOutside{false};
    std::atomic<int> written{0};
    std::atomic<int> lastBegun{0};
    PageDelivered delivered;
    bool inMemory = false;
    std::atomic<bool> stoppedByDelivery{false};
    std::atomic<bool> stopping{false};
    std::thread watcher;
    std::vector<std::pair<int, int>> held;  // index and open descriptor of each file not yet moved
};

class OutputFile;

// Copies what the descriptor reads, to its end, into the open output file;
// a failure to read names `from`.
bool CopyInto(int in, const std::string &from, OutputFile *out, std::string *error);

}  // namespace Nerix::Render

#endif
