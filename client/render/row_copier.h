// Copies a page's rows out of the shared raster with helper threads beside
// the caller. The copy runs inside the page callback, while the server waits
// to draw the next page: one thread copying 6 MB is a good part of a 150-dpi
// page's time on the serial path, and a few threads share it out.
#ifndef NERIX_RENDER_ROW_COPIER_H
#define NERIX_RENDER_ROW_COPIER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Nerix::Render {

class RowCopier {
public:
    // At most `helpers` threads beside the caller; 0 copies on the caller alone.
    explicit RowCopier(int helpers);
    ~RowCopier();
    RowCopier(const RowCopier &) = delete;
    RowCopier &operator=(const RowCopier &) = delete;

    // Copies `rows` rows of `rowBytes` each, returning once all are copied.
    // The helpers start at the second copy large enough to share: a
    // document of one page pays for no thread.
    void Copy(unsigned char *target, size_t targetStride, const unsigned char *source, size_t sourceStride,
              size_t rowBytes, int rows);

    int HelpersStarted() const;

private:
    struct Rows {
        unsigned char *target = nullptr;
        size_t targetStride = 0;
        const unsigned char *source = nullptr;
        size_t sourceStride = 0;
        size_t rowBytes = 0;
        int rows = 0;
        int parts = 1;
    };

    static void CopyPart(const Rows &rows, int part);
    void Help(int part);

    const int helpersAllowed;
    int largeCopies = 0;  // on the caller's thread

    mutable std::mutex lock;
    std::condition_variable work;
    std::condition_variable done;
    Rows current;
    uint64_t round = 0;  // one a shared copy
    int pending = 0;     // helpers still at the current round's parts
    bool stopping = false;
    std::vector<std::thread> helpers;
};

}  // namespace Nerix::Render

#endif
