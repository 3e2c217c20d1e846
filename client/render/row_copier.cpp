/*
 * Splits a block of rows into contiguous parts, one for the calling thread and one for each
 * helper. Copy publishes the job under the lock and raises the round; each helper wakes on it,
 * copies its part unlocked and counts itself off. One thread at a time may call Copy.
 */
#include "row_copier.h"

#include <cstring>

namespace Nerix::Render {

namespace {
// Below this a copy takes less than waking a helper does.
constexpr uint64_t SharedCopyBytes = 1u << 20;
}  // namespace

RowCopier::RowCopier(int helpers) : helpersAllowed(helpers < 0 ? 0 : helpers) {}

RowCopier::~RowCopier() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    work.notify_all();
    for (std::thread &helper : helpers) helper.join();
}

int RowCopier::HelpersStarted() const {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(helpers.size());
}

void RowCopier::CopyPart(const Rows &rows, int part) {
    // Neighbouring parts share a boundary, so no row is missed or copied twice: 10 rows in 4 parts
    // give 0-1, 2-4, 5-6 and 7-9.
    int first = static_cast<int>(static_cast<int64_t>(rows.rows) * part / rows.parts);
    int end = static_cast<int>(static_cast<int64_t>(rows.rows) * (part + 1) / rows.parts);
    for (int y = first; y < end; ++y)
        std::memcpy(rows.target + static_cast<size_t>(y) * rows.targetStride,
                    rows.source + static_cast<size_t>(y) * rows.sourceStride, rows.rowBytes);
}

void RowCopier::Copy(unsigned char *target, size_t targetStride, const unsigned char *source, size_t sourceStride,
                     size_t rowBytes, int rows) {
    Rows job{target, targetStride, source, sourceStride, rowBytes, rows, 1};
    bool large = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(rows > 0 ? rows : 0) >= SharedCopyBytes;
    // A small copy short-circuits before the increment, so it does not count towards starting the
    // helpers.
    if (helpersAllowed == 0 || !large || ++largeCopies < 2) {
        CopyPart(job, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        while (static_cast<int>(helpers.size()) < helpersAllowed)
            helpers.emplace_back(&RowCopier::Help, this, static_cast<int>(helpers.size()) + 1);
        job.parts = helpersAllowed + 1;
        current = job;
        pending = helpersAllowed;
        ++round;
    }
    work.notify_all();
    CopyPart(job, 0);
    std::unique_lock<std::mutex> guard(lock);
    // Until pending is 0 helpers may still use the caller's buffers, or have yet to read current,
    // which the next round overwrites.
    done.wait(guard, [this] { return pending == 0; });
}

void RowCopier::Help(int part) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // Comparing rounds catches a notify sent before this thread waited: a new helper has seen
        // 0 while round is already 1.
        work.wait(guard, [&] { return stopping || round != seen; });
        if (stopping) return;
        seen = round;
        Rows job = current;
        guard.unlock();
        CopyPart(job, part);
        guard.lock();
        if (--pending == 0) done.notify_one();
    }
}

}  // namespace Nerix::Render
