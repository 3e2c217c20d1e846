// The one-line progress display on standard error: pages done, pages per
// second and, when known, the document's page count. Shown only when
// standard error is a terminal.
#ifndef NERIX_RENDER_PROGRESS_H
#define NERIX_RENDER_PROGRESS_H

#include <chrono>
#include <mutex>
#include <string>

namespace Nerix::Render {

// "1 page", "2 pages": a count with its noun as English takes it.
inline std::string PagesText(int count) { return std::to_string(count) + (count == 1 ? " page" : " pages"); }

class Progress {
public:
    // Shown when `wanted` and standard error is a terminal.
    explicit Progress(bool wanted);

    void SetTotal(int pages);
    void PageDone();
    // Ends the line, if one was shown.
    void Finish();

private:
    void Show(bool force);

    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    bool shown;
    bool lineOpen = false;
    int done = 0;
    int total = 0;
    Clock::time_point started;
    Clock::time_point lastShown;
};

}  // namespace Nerix::Render

#endif
