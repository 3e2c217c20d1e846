// Cross-process round trip: one process sets an event, the other's wait returns
// and sets another back; beside it, a one-byte ping-pong over two pipes between
// the same two processes. Prints both and their ratio.
//
// Usage: nerix_bench_events [round trips per sample] [samples]
#include <windows.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The monotonic clock keeps wall-clock adjustments out of the differences. A double holds whole
// nanoseconds exactly up to 2^53, about 104 days.
double NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

// Takes its own copy, so sorting leaves the caller's samples in order. The list must not be empty;
// with an even count the upper of the two middle values is returned, index 2 of 4.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The child echoes `total` round trips, opening both events by name as a
// separate program would.
void EventEcho(const std::string &name, long total) {
    HANDLE ping = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + ".ping").c_str());
    HANDLE pong = OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + ".pong").c_str());
    if (!ping || !pong) _exit(2);
    // The parent blocks on this first signal before it starts timing, so the fork and the two
    // opens stay out of the samples.
    SetEvent(pong);  // ready
    for (long i = 0; i < total; ++i) {
        if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) _exit(3);
        SetEvent(pong);
    }
    CloseHandle(ping);
    CloseHandle(pong);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, and keeps the
    // child from running on into the parent's half of EventRoundTrips.
    _exit(0);
}

std::vector<double> EventRoundTrips(long perSample, int samples) {
    std::string name = "nerix-bench-" + std::to_string(getpid());
    // Both events are auto-reset and start unset: each successful wait consumes one signal, so a
    // round trip cannot be satisfied by the previous one. They are created before the fork so that
    // the child finds the names.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, (name + ".ping").c_str());
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, (name + ".pong").c_str());
    pid_t child = fork();
    // The echo count must equal the number of pings sent below, or one side would be left waiting.
    if (child == 0) EventEcho(name, perSample * samples);
    WaitForSingleObject(pong, INFINITE);
    std::vector<double> results;
    for (int sample = 0; sample < samples; ++sample) {
        double start = NowNs();
        for (long i = 0; i < perSample; ++i) {
            SetEvent(ping);
            WaitForSingleObject(pong, INFINITE);
        }
        // A sample is the mean of its round trips: 100 ms for 20000 of them gives 5000 ns.
        results.push_back((NowNs() - start) / perSample);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "event echo failed\n");
        std::exit(1);
    }
    CloseHandle(ping);
    CloseHandle(pong);
    return results;
}

std::vector<double> PipeRoundTrips(long perSample, int samples) {
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) std::exit(1);
    pid_t child = fork();
    char byte = 'x';
    if (child == 0) {
        for (long i = 0; i < perSample * samples; ++i) {
            if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1) _exit(3);
        }
        _exit(0);
    }
    std::vector<double> results;
    for (int sample = 0; sample < samples; ++sample) {
        double start = NowNs();
        for (long i = 0; i < perSample; ++i) {
            if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) std::exit(1);
        }
        results.push_back((NowNs() - start) / perSample);
    }
    waitpid(child, nullptr, 0);
    // After the fork this process still holds all four ends; closing them here keeps repeated
    // calls from piling up descriptors.
    for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);
    return results;
}

}  // namespace

int main(int argc, char **argv) {
    long perSample = argc > 1 ? std::atol(argv[1]) : 20000;
    int samples = argc > 2 ? std::atoi(argv[2]) : 9;
    // atol and atoi turn text that is not a number into 0, which ends up here too.
    if (perSample <= 0 || samples <= 0) {
        std::fprintf(stderr, "usage: %s [round trips per sample] [samples]\n", argv[0]);
        return 2;
    }
    // Alternate the two so that both see the same machine load.
    std::vector<double> events, pipes;
    for (int sample = 0; sample < samples; ++sample) {
        // One sample per call, so each sample gets a new child and e[0] is the only result.
        std::vector<double> e = EventRoundTrips(perSample, 1);
        std::vector<double> p = PipeRoundTrips(perSample, 1);
        events.push_back(e[0]);
        pipes.push_back(p[0]);
    }
    double event = Median(events), pipe = Median(pipes);
    std::printf("round trips: %ld per sample, %d samples, median per round trip\n", perSample,
                samples);
    std::printf("%-28s %10.2f us\n", "event SetEvent/Wait", event / 1000);
    std::printf("%-28s %10.2f us\n", "pipe one-byte ping-pong", pipe / 1000);
    std::printf("%-28s %10.2f (below 1: events are faster)\n", "ratio event/pipe", event / pipe);
    return 0;
}
