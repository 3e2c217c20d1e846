/*
 * Takes blocked signals with sigtimedwait on a watcher thread, so the callback runs as ordinary
 * code, free of a signal handler's limits.
 */
#include "signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace Nerix::Render {

namespace {

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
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
    // Set before the join, which otherwise would not end; the watcher may take a whole slice to
    // see it.
    stopping = true;
    if (watcher.joinable()) watcher.join();
}

void SignalWatch::Watch() {
    sigset_t set = WatchedSignals();
    // Woken every 100 ms to see whether the run has ended.
    const timespec slice = {0, 100 * 1000 * 1000};
    while (!stopping) {
        int signal = sigtimedwait(&set, nullptr, &slice);
        if (signal <= 0) continue;
        // Only the first signal finds 0 and calls back; a later one still replaces the number
        // kept.
        if (taken.exchange(signal) == 0 && callback) callback(signal);
    }
}

}  // namespace Nerix::Render
