// The channel between two processes, each figure beside a pipe between the
// same two processes and beside memcpy of the same bytes (the ceiling):
//
//   (a) client to server: the client's writer fills block 1, the server's
//       reader takes the segments in place and only reads the bytes;
//   (b) server to client: the server's WriteAll into block 0, which drains and
//       syncs after every ring's worth, the client's reader taking the bytes;
//   (c) the CmdSync round trip against a one-byte pipe ping-pong.
//
// A plain timing program: nerix_bench_channel [--quick] [--pin A,B]. The other
// process is this program again, started with --child.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "region_builder.h"
#include "channel.h"

extern char **environ;

namespace Nerix::Test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t PipeChunk = 65536;
constexpr size_t SourceSize = 1 << 20;

// --pin A,B puts this process on processor A and the other one on B, so that
// the figures do not depend on where the scheduler happens to put them.
int pinParent = -1;
int pinChild = -1;

void PinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::vector<unsigned char> SourceBytes() {
    std::vector<unsigned char> bytes(SourceSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    return bytes;
}

// What the reader does with each byte: reads it once.
uint64_t Touch(const unsigned char *bytes, size_t count) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

volatile uint64_t sink;

bool ReadFully(int fd, void *buffer, size_t count) {
    unsigned char *at = static_cast<unsigned char *>(buffer);
    while (count > 0) {
        ssize_t got = read(fd, at, count);
        if (got <= 0) return false;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFully(int fd, const void *buffer, size_t count) {
    const unsigned char *at = static_cast<const unsigned char *>(buffer);
    while (count > 0) {
        ssize_t put = write(fd, at, count);
        if (put <= 0) return false;
        at += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

// ---- the region, as a client prepares it ----------------------------------

struct Region {
    std::string name;
    Nerix::RegionBuilder region;

    bool Create(const std::string &regionName) {
        name = regionName;
        return region.Create(name.c_str());
    }
    // Both rings empty and both flags down again, between measurements.
    void Reset() {
        for (int b = 0; b < 2; ++b) region.PrepareBlock(b, ChannelRingCapacity);
    }
};

// ---- the other process -------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int toChild = -1;    // the child's standard input
    int fromChild = -1;  // the child's standard output

    bool Start(const std::vector<std::string> &arguments) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, down[0], 0);
        posix_spawn_file_actions_adddup2(&actions, up[1], 1);
        posix_spawn_file_actions_addclose(&actions, down[1]);
        posix_spawn_file_actions_addclose(&actions, up[0]);
        std::vector<std::string> words = {"/proc/self/exe", "--child"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(down[0]);
        close(up[1]);
        toChild = down[1];
        fromChild = up[0];
        if (failed != 0) return false;
        char ready = 0;
        return ReadFully(fromChild, &ready, 1) && ready == 'r';
    }
    void Go() { WriteFully(toChild, "g", 1); }
    bool Done() {
        char done = 0;
        return ReadFully(fromChild, &done, 1) && done == 'd';
    }
    void Finish() {
        if (toChild >= 0) close(toChild);
        if (fromChild >= 0) close(fromChild);
        if (pid > 0) waitpid(pid, nullptr, 0);
        toChild = fromChild = -1;
        pid = -1;
    }
    ~Child() { Finish(); }
};

void SayReady() { WriteFully(1, "r", 1); }
void SayDone() { WriteFully(1, "d", 1); }
void AwaitGo() {
    char go;
    ReadFully(0, &go, 1);
}

// Client writer of block 1, for `rounds` transfers of `total` bytes, each
// started by the parent. "pipelined" keeps the ring as full as it can,
// yielding while it is full; "writeall" uses WriteAll, which waits for the
// ring to empty and a sync after every ring's worth.
int ChildRingWriter(const std::string &name, size_t total, const std::string &mode, int rounds) {
    ChannelWriter writer(name.c_str(), 1);
    if (writer.Block() == nullptr) return 1;
    std::vector<unsigned char> source = SourceBytes();
    SayReady();
    for (int round = 0; round < rounds; ++round) {
        AwaitGo();
        size_t sent = 0;
        while (sent < total) {
            size_t offset = sent % SourceSize;
            size_t piece = std::min(total - sent, SourceSize - offset);
            if (mode == "writeall") {
                if (!writer.WriteAll(source.data() + offset, static_cast<DWORD>(piece), INFINITE)) return 1;
                sent += piece;
            } else {
                DWORD length = static_cast<DWORD>(piece);
                if (writer.Write(source.data() + offset, &length))
                    sent += length;
                else
                    sched_yield();
            }
        }
        SayDone();
    }
    return 0;
}

// Client reader of block 0: takes everything and answers commands until CmdAbort.
int ChildRingReader(const std::string &name) {
    ChannelReader reader(name.c_str(), 0);
    if (reader.Block() == nullptr) return 1;
    SayReady();
    uint64_t sum = 0;
    for (;;) {
        if (!reader.WaitForData(INFINITE, nullptr)) {
            if (reader.AbortReceived()) break;
            return 1;
        }
        const unsigned char *segment;
        int32_t length;
        while (reader.Peek(&segment, &length)) {
            sum += Touch(segment, static_cast<size_t>(length));
            reader.Consume();
        }
    }
    sink = sum;
    return 0;
}

int ChildPipeWriter(size_t total, int rounds) {
    std::vector<unsigned char> source = SourceBytes();
    SayReady();
    int fd = 3;
    for (int round = 0; round < rounds; ++round) {
        AwaitGo();
        for (size_t sent = 0; sent < total;) {
            size_t piece = std::min({total - sent, PipeChunk, SourceSize - sent % SourceSize});
            if (!WriteFully(fd, source.data() + sent % SourceSize, piece)) return 1;
            sent += piece;
        }
        SayDone();
    }
    return 0;
}

int ChildPipeReader(size_t total, int rounds) {
    std::vector<unsigned char> buffer(PipeChunk);
    SayReady();
    uint64_t sum = 0;
    int fd = 3;
    for (int round = 0; round < rounds; ++round) {
        for (size_t received = 0; received < total;) {
            ssize_t got = read(fd, buffer.data(), std::min(PipeChunk, total - received));
            if (got <= 0) return 1;
            sum += Touch(buffer.data(), static_cast<size_t>(got));
            received += static_cast<size_t>(got);
        }
        SayDone();
    }
    sink = sum;
    return 0;
}

int ChildPonger() {
    SayReady();
    char byte;
    while (read(3, &byte, 1) == 1)
        if (write(4, &byte, 1) != 1) return 1;
    return 0;
}

// ---- the measurements --------------------------------------------------------

// A data pipe between the two processes beside the control pipes, as fds 3 and 4 of the child.
struct DataPipe {
    int forward[2] = {-1, -1};   // parent writes, child reads (child fd 3)
    int backward[2] = {-1, -1};  // child writes, parent reads (child fd 4)
};

bool StartWithPipes(Child &child, DataPipe &pipes, const std::vector<std::string> &arguments, bool childWrites) {
    if (pipe(pipes.forward) != 0 || pipe(pipes.backward) != 0) return false;
    // The child gets the read end of forward as fd 3 (or write end of backward as 3).
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], 0);
    posix_spawn_file_actions_adddup2(&actions, up[1], 1);
    if (childWrites) {
        posix_spawn_file_actions_adddup2(&actions, pipes.backward[1], 3);
    } else {
        posix_spawn_file_actions_adddup2(&actions, pipes.forward[0], 3);
        posix_spawn_file_actions_adddup2(&actions, pipes.backward[1], 4);
    }
    for (int fd : {down[1], up[0], pipes.forward[1], pipes.backward[0]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> words = {"/proc/self/exe", "--child"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(down[0]);
    close(up[1]);
    close(pipes.forward[0]);
    close(pipes.backward[1]);
    child.toChild = down[1];
    child.fromChild = up[0];
    if (failed != 0) return false;
    char ready = 0;
    return ReadFully(child.fromChild, &ready, 1) && ready == 'r';
}

void ClosePipes(DataPipe &pipes) {
    if (pipes.forward[1] >= 0) close(pipes.forward[1]);
    if (pipes.backward[0] >= 0) close(pipes.backward[0]);
}

// (a) through the ring: the server reads block 1. Best of `rounds`
// transfers between the same two endpoints, as in one session.
double RingToServer(Region &region, size_t total, const std::string &mode, int rounds) {
    region.Reset();
    ChannelReader reader(region.name.c_str(), 1);
    Child child;
    if (reader.Block() == nullptr ||
        !child.Start({"ring-writer", region.name, std::to_string(total), mode, std::to_string(rounds)}))
        return -1;
    double best = -1;
    uint64_t sum = 0;
    for (int round = 0; round < rounds; ++round) {
        size_t received = 0;
        Clock::time_point start = Clock::now();
        child.Go();
        while (received < total) {
            if (!reader.WaitForData(INFINITE, nullptr)) return -1;
            const unsigned char *segment;
            int32_t length;
            while (reader.Peek(&segment, &length)) {
                sum += Touch(segment, static_cast<size_t>(length));
                received += static_cast<size_t>(length);
                reader.Consume();
            }
        }
        double seconds = Seconds(start, Clock::now());
        if (best < 0 || seconds < best) best = seconds;
        if (!child.Done()) return -1;
    }
    sink = sum;
    return best;
}

// (a) and (b) through a pipe: `childWrites` picks the direction.
double PipeTransfer(size_t total, bool childWrites, int rounds) {
    Child child;
    DataPipe pipes;
    std::vector<std::string> arguments = {childWrites ? "pipe-writer" : "pipe-reader", std::to_string(total),
                                          std::to_string(rounds)};
    if (!StartWithPipes(child, pipes, arguments, childWrites)) return -1;
    std::vector<unsigned char> buffer(PipeChunk);
    std::vector<unsigned char> source = SourceBytes();
    double best = -1;
    uint64_t sum = 0;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        if (childWrites) {
            child.Go();
            for (size_t received = 0; received < total;) {
                ssize_t got = read(pipes.backward[0], buffer.data(), std::min(PipeChunk, total - received));
                if (got <= 0) return -1;
                sum += Touch(buffer.data(), static_cast<size_t>(got));
                received += static_cast<size_t>(got);
            }
        } else {
            for (size_t sent = 0; sent < total;) {
                size_t piece = std::min({total - sent, PipeChunk, SourceSize - sent % SourceSize});
                if (!WriteFully(pipes.forward[1], source.data() + sent % SourceSize, piece)) return -1;
                sent += piece;
            }
        }
        // Writing into the pipe ends before the reading: the child says when it has read everything.
        if (!childWrites && !child.Done()) return -1;
        double seconds = Seconds(start, Clock::now());
        if (best < 0 || seconds < best) best = seconds;
        if (childWrites && !child.Done()) return -1;
    }
    sink = sum;
    ClosePipes(pipes);
    return best;
}

// (b) through WriteAll: the server writes block 0 and waits until the client
// has taken it all (a last Drain, which ends with a CmdSync).
double RingToClient(Region &region, size_t total, int rounds) {
    region.Reset();
    ChannelWriter writer(region.name.c_str(), 0);
    Child child;
    if (writer.Block() == nullptr || !child.Start({"ring-reader", region.name})) return -1;
    std::vector<unsigned char> source = SourceBytes();
    double best = -1;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        for (size_t sent = 0; sent < total;) {
            size_t piece = std::min(total - sent, SourceSize - sent % SourceSize);
            if (!writer.WriteAll(source.data() + sent % SourceSize, static_cast<DWORD>(piece), INFINITE)) return -1;
            sent += piece;
        }
        if (!writer.Drain(INFINITE)) return -1;
        double seconds = Seconds(start, Clock::now());
        if (best < 0 || seconds < best) best = seconds;
    }
    writer.SendCommand(CmdAbort, 1000);
    return best;
}

// The ceiling: the same bytes copied in ring-sized pieces and read once.
double MemcpyCeiling(size_t total) {
    std::vector<unsigned char> source = SourceBytes();
    std::vector<unsigned char> ring(ChannelRingCapacity);
    uint64_t sum = 0;
    Clock::time_point start = Clock::now();
    for (size_t done = 0; done < total;) {
        size_t piece = std::min({total - done, static_cast<size_t>(ChannelRingCapacity - 1), SourceSize - done % SourceSize});
        memcpy(ring.data(), source.data() + done % SourceSize, piece);
        sum += Touch(ring.data(), piece);
        done += piece;
    }
    Clock::time_point end = Clock::now();
    sink = sum;
    return Seconds(start, end);
}

// (c) one CmdSync exchange, averaged.
double SyncRoundTrip(Region &region, int rounds) {
    region.Reset();
    ChannelWriter writer(region.name.c_str(), 0);
    Child child;
    if (writer.Block() == nullptr || !child.Start({"ring-reader", region.name})) return -1;
    for (int i = 0; i < 100; ++i) writer.SendCommand(CmdSync, INFINITE);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!writer.SendCommand(CmdSync, INFINITE)) return -1;
    Clock::time_point end = Clock::now();
    writer.SendCommand(CmdAbort, 1000);
    return Seconds(start, end) / rounds;
}

double PipeRoundTrip(int rounds) {
    Child child;
    DataPipe pipes;
    if (!StartWithPipes(child, pipes, {"ponger"}, false)) return -1;
    char byte = 'p';
    for (int i = 0; i < 100; ++i)
        if (write(pipes.forward[1], &byte, 1) != 1 || read(pipes.backward[0], &byte, 1) != 1) return -1;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (write(pipes.forward[1], &byte, 1) != 1 || read(pipes.backward[0], &byte, 1) != 1) return -1;
    Clock::time_point end = Clock::now();
    ClosePipes(pipes);
    return Seconds(start, end) / rounds;
}

// Best of `repeats`: the figure the machine can give, not its noise.
template <typename Measure>
double Best(int repeats, Measure measure) {
    double best = -1;
    for (int i = 0; i < repeats; ++i) {
        double seconds = measure();
        if (seconds < 0) return -1;
        if (best < 0 || seconds < best) best = seconds;
    }
    return best;
}

std::string SizeName(size_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

double Rate(size_t bytes, double seconds) { return bytes / seconds / 1e6; }

}  // namespace

int RunMain(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--child") == 0) {
        if (const char *cpu = getenv("NERIX_BENCH_CHILD_CPU")) PinTo(atoi(cpu));
        std::string role = argv[2];
        if (role == "ring-writer" && argc == 7)
            return ChildRingWriter(argv[3], strtoull(argv[4], nullptr, 10), argv[5], atoi(argv[6]));
        if (role == "ring-reader" && argc == 4) return ChildRingReader(argv[3]);
        if (role == "pipe-writer" && argc == 5) return ChildPipeWriter(strtoull(argv[3], nullptr, 10), atoi(argv[4]));
        if (role == "pipe-reader" && argc == 5) return ChildPipeReader(strtoull(argv[3], nullptr, 10), atoi(argv[4]));
        if (role == "ponger") return ChildPonger();
        return 2;
    }
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) quick = true;
        if (strcmp(argv[i], "--pin") == 0 && i + 1 < argc) sscanf(argv[++i], "%d,%d", &pinParent, &pinChild);
    }
    PinTo(pinParent);
    if (pinChild >= 0) setenv("NERIX_BENCH_CHILD_CPU", std::to_string(pinChild).c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    Region region;
    if (!region.Create("nerix-bench-channel-" + std::to_string(getpid()))) {
        fprintf(stderr, "cannot create the region\n");
        return 1;
    }
    std::vector<size_t> sizes = {64u << 10, 1u << 20, 16u << 20, 64u << 20};
    if (quick) sizes = {64u << 10, 1u << 20};
    // Small transfers are over in microseconds and the machine's noise is
    // larger than they are: those are repeated more often.
    auto repeatsFor = [&](size_t size) { return quick ? 2 : size <= (64u << 10) ? 40 : size <= (1u << 20) ? 15 : 4; };

    printf("(a) client to server, MB/s; ring/pipe and ring/memcpy for the two client writers\n");
    printf("%-8s %10s %10s %10s %14s   %s\n", "size", "memcpy", "pipe", "ring", "ring WriteAll", "ratios");
    for (size_t size : sizes) {
        int repeats = repeatsFor(size);
        double copy = Best(repeats, [&] { return MemcpyCeiling(size); });
        double piped = PipeTransfer(size, true, repeats);
        double ring = RingToServer(region, size, "pipelined", repeats);
        double ringAll = RingToServer(region, size, "writeall", repeats);
        printf("%-8s %10.0f %10.0f %10.0f %14.0f   %.2f / %.2f; %.2f / %.2f\n", SizeName(size).c_str(),
               Rate(size, copy), Rate(size, piped), Rate(size, ring), Rate(size, ringAll), piped / ring, copy / ring,
               piped / ringAll, copy / ringAll);
    }
    printf("\n(b) server to client through WriteAll, MB/s; ring/pipe and ring/memcpy\n");
    printf("%-8s %10s %10s %10s   %s\n", "size", "memcpy", "pipe", "ring", "ratios");
    for (size_t size : sizes) {
        int repeats = repeatsFor(size);
        double copy = Best(repeats, [&] { return MemcpyCeiling(size); });
        double piped = PipeTransfer(size, false, repeats);
        double ring = RingToClient(region, size, repeats);
        printf("%-8s %10.0f %10.0f %10.0f   %.2f / %.2f\n", SizeName(size).c_str(), Rate(size, copy),
               Rate(size, piped), Rate(size, ring), piped / ring, copy / ring);
    }
    int rounds = quick ? 2000 : 20000;
    double sync = Best(quick ? 2 : 5, [&] { return SyncRoundTrip(region, rounds); });
    double pong = Best(quick ? 2 : 5, [&] { return PipeRoundTrip(rounds); });
    printf("\n(c) round trip, microseconds: CmdSync %.2f, pipe ping-pong %.2f (CmdSync / pipe %.2f)\n", sync * 1e6,
           pong * 1e6, sync / pong);
    return 0;
}

}  // namespace Nerix::Test

int main(int argc, char **argv) { return Nerix::Test::RunMain(argc, argv); }
