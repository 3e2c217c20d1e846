// SIGINT, SIGTERM and SIGHUP for a run with threads: blocked in every thread
// and taken by one watcher thread of ours, which calls back once. On Windows
// the console's Ctrl+C, Ctrl+Break and close events, taken by a console
// control handler (signal_watch_win32.cpp), call back the same way.
#ifndef NERIX_RENDER_TOOL_SIGNAL_WATCH_H
#define NERIX_RENDER_TOOL_SIGNAL_WATCH_H

#include <atomic>
#include <functional>
#include <thread>

namespace Nerix::RenderTool {

class SignalWatch {
public:
    SignalWatch() = default;
    ~SignalWatch();  // Stop()
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    // Blocks the signals in the calling thread, and so in every thread it
    // starts afterwards: call before any other thread starts.
    static void BlockInThisThread();

    void Start(std::function<void(int signal)> onSignal);
    void Stop();
    // The signal taken, or 0.
    int Taken() const { return taken.load(); }

private:
    void Watch();
#ifdef _WIN32
    static int __stdcall OnConsoleEvent(unsigned long event);
#endif

    std::function<void(int)> callback;
    std::thread watcher;
    std::atomic<bool> stopping{false};
    std::atomic<int> taken{0};
};

// The exit status of a run ended by the signal, as a shell reports it.
inline int ExitStatusForSignal(int signal) { return 128 + signal; }

}  // namespace Nerix::RenderTool

#endif
