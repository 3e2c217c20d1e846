#include "progress.h"

#include <cstdio>

#include "render_platform.h"

namespace Nerix::Render {

namespace {

// Redrawing more often than this costs the terminal more than it tells.
constexpr std::chrono::milliseconds RedrawInterval(100);

}  // namespace

Progress::Progress(bool wanted) : shown(wanted && ErrorStreamIsTerminal()), started(Clock::now()) {}

void Progress::SetTotal(int pages) {
    std::lock_guard<std::mutex> guard(lock);
    total = pages;
}

void Progress::PageDone() {
    std::lock_guard<std::mutex> guard(lock);
    ++done;
    Show(false);
}

void Progress::Finish() {
    std::lock_guard<std::mutex> guard(lock);
    if (!lineOpen) return;
    Show(true);
    std::fputc('\n', stderr);
    lineOpen = false;
}

void Progress::Show(bool force) {
    if (!shown) return;
    Clock::time_point now = Clock::now();
    if (!force && lineOpen && now - lastShown < RedrawInterval) return;
    lastShown = now;
    double seconds = std::chrono::duration<double>(now - started).count();
    double rate = seconds > 0 ? done / seconds : 0;
    char totalText[32] = "";
    if (total > 0) std::snprintf(totalText, sizeof totalText, " of %d", total);
    // \r and "erase to the end of the line" redraw the same line.
    std::fprintf(stderr, "\rnerix-render: %d%s pages, %.1f pages/s\033[K", done, totalText, rate);
    std::fflush(stderr);
    lineOpen = true;
}

}  // namespace Nerix::Render
