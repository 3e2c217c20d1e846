// What stops a document's run from outside it: Cancel on another thread,
// and the document's time running out.
#ifndef NERIX_RENDER_RUN_CONTROL_H
#define NERIX_RENDER_RUN_CONTROL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "page_output.h"
#include "render_platform.h"

namespace Nerix::Render {

// What Cancel, on any thread, shares with the run it stops.
struct CancelControl {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> timedOut{false};
    std::atomic<bool> feedingStopped{false};
    std::atomic<long> serverPid{-1};
    std::mutex lock;  // guards output and retired
    PageOutput *output = nullptr;
    bool retired = false;  // the run is past being cancelled

    // True when the run was cancelled; a later Cancel does nothing.
    bool Retire() {
        std::lock_guard<std::mutex> guard(lock);
        retired = true;
        return cancelled;
    }

    void SetOutput(PageOutput *given) {
        std::lock_guard<std::mutex> guard(lock);
        output = given;
        if (output != nullptr && cancelled) output->Cancel();
    }

    // Drops the pages not yet written, and ends a server still being fed at
    // once, by its pid: a document may draw on for seconds without reading
    // (a PDF page is one long run), and the user who interrupts waits for
    // none of it. The session's end cleans up after the server.
    void Cancel() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (retired) return;
            cancelled = true;
            if (output != nullptr) output->Cancel();
        }
        if (!feedingStopped) EndServer();
    }

    // The document's time has run out: nothing of it is wanted any more.
    void TimeOut() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (retired) return;
            timedOut = true;
            cancelled = true;
            if (output != nullptr) output->Cancel();
        }
        EndServer();
    }

    void EndServer() {
        long pid = serverPid.load();
        EndProcessNow(pid);
    }
};

// Ends the document's run when its time is up, on a thread of its own.
class DocumentTimer {
public:
    DocumentTimer(uint32_t timeoutMs, CancelControl *control) {
        if (timeoutMs == 0) return;
        watcher = std::thread([this, timeoutMs, control] {
            std::unique_lock<std::mutex> guard(lock);
            if (!changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return stopping; })) {
                guard.unlock();
                control->TimeOut();
            }
        });
    }
    ~DocumentTimer() { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        if (watcher.joinable()) watcher.join();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    std::thread watcher;
};

}  // namespace Nerix::Render

#endif
