#include "signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace Nerix::RenderTool {

namespace {

// Sent by Stop to the watcher thread alone, so that the end of a run does not
// wait out the watcher's slice (up to 100 ms, a third of a one-page run). It
// is blocked with the others, so it can only ever be taken by sigtimedwait.
int WakeSignal() { return SIGRTMIN; }

bool IgnoredAtStart(int signal) {
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// The signals the run answers, settled once, before any thread starts: one
// that our parent ignored (nohup's SIGHUP, a background job's SIGINT) stays
// ignored, as the user who asked for that expects. Blocked, it would instead
// be kept pending for sigtimedwait to take.
sigset_t WatchedSignals() {
    static const sigset_t watched = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            if (!IgnoredAtStart(signal)) sigaddset(&set, signal);
        sigaddset(&set, WakeSignal());
        return set;
    }();
    return watched;
}

}  // namespace

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::BlockInThisThread() {
    sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWatch::Start(std::function<void(int signal)> onSignal) {
    callback = std::move(onSignal);
    watcher = std::thread(&SignalWatch::Watch, this);
}

void SignalWatch::Stop() {
    stopping = true;
    if (!watcher.joinable()) return;
    pthread_kill(watcher.native_handle(), WakeSignal());
    watcher.join();
}

void SignalWatch::Watch() {
    sigset_t set = WatchedSignals();
    // Stop's wake signal ends a wait at once (and one sent before the wait
    // stays pending until it); the slice only bounds a wait that it missed.
    const timespec slice = {0, 100 * 1000 * 1000};
    while (!stopping) {
        int signal = sigtimedwait(&set, nullptr, &slice);
        if (signal <= 0 || signal == WakeSignal()) continue;
        if (taken.exchange(signal) == 0 && callback) callback(signal);
    }
}

}  // namespace Nerix::RenderTool
