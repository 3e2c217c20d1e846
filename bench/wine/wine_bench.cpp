// Under Wine: the server's CmdSync round trip and the throughput of its input
// channel, beside a Win32 anonymous pipe between two processes doing the same.
//
//   wine_bench.exe WINDOWS_BIN_DIR [samples]
//
// The channel side starts nerix.exe (with the fake interpreter library from
// the test doubles beside it) as a real client would; the pipe side starts a
// second copy of this program as the peer. Prints the median of the samples.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_region.h"

namespace {

const int RoundTrips = 2000;
const DWORD ThroughputBytes = 32 * 1024 * 1024;
const DWORD PipeChunk = 16384;

double Now() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string WindowsPath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    if (!path.empty() && path[0] == '\\')
        path = "Z:" + path;
    return path;
}

// A second copy of this program: echoes one byte per round trip, then drains
// the throughput bytes and answers with one byte at the end.
int PipePeer(HANDLE in, HANDLE out) {
    char byte;
    DWORD n;
    for (int i = 0; i < RoundTrips; ++i) {
        if (!ReadFile(in, &byte, 1, &n, nullptr) || n != 1)
            return 1;
        WriteFile(out, &byte, 1, &n, nullptr);
    }
    std::vector<char> buffer(PipeChunk);
    DWORD total = 0;
    while (total < ThroughputBytes) {
        if (!ReadFile(in, buffer.data(), PipeChunk, &n, nullptr) || n == 0)
            return 1;
        total += n;
    }
    WriteFile(out, &byte, 1, &n, nullptr);
    return 0;
}

bool PipeSample(double *roundTripUs, double *megabytesPerSecond) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE toPeerRead, toPeerWrite, fromPeerRead, fromPeerWrite;
    if (!CreatePipe(&toPeerRead, &toPeerWrite, &inherit, PipeChunk) ||
        !CreatePipe(&fromPeerRead, &fromPeerWrite, &inherit, PipeChunk))
        return false;
    SetHandleInformation(toPeerWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromPeerRead, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string line = "\"" + std::string(self) + "\" --pipe-peer " +
                       std::to_string(reinterpret_cast<uintptr_t>(toPeerRead)) + " " +
                       std::to_string(reinterpret_cast<uintptr_t>(fromPeerWrite));
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(self, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(toPeerRead);
    CloseHandle(fromPeerWrite);
    char byte = 'x';
    DWORD n;
    double start = Now();
    for (int i = 0; i < RoundTrips; ++i) {
        WriteFile(toPeerWrite, &byte, 1, &n, nullptr);
        ReadFile(fromPeerRead, &byte, 1, &n, nullptr);
    }
    *roundTripUs = (Now() - start) / RoundTrips * 1e6;
    std::vector<char> data(PipeChunk, 'p');
    start = Now();
    for (DWORD sent = 0; sent < ThroughputBytes; sent += PipeChunk)
        WriteFile(toPeerWrite, data.data(), PipeChunk, &n, nullptr);
    bool ok = ReadFile(fromPeerRead, &byte, 1, &n, nullptr) && n == 1;
    *megabytesPerSecond = ThroughputBytes / (Now() - start) / 1e6;
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(toPeerWrite);
    CloseHandle(fromPeerRead);
    return ok;
}

bool ChannelSample(const std::string &exe, int sample, double *roundTripUs, double *megabytesPerSecond) {
    Nerix::Test::ClientRegion region("bench-" + std::to_string(sample));
    if (!region.ok() || !region.Start(exe))
        return false;
    // Wait until the server idles in its reader's wait.
    if (!region.Send("@stdout ready\n", 10000) || !region.WaitForText("ready\n", 30000))
        return false;
    double start = Now();
    for (int i = 0; i < RoundTrips; ++i)
        if (region.SendCommand(1, 10000) != 1)
            return false;
    *roundTripUs = (Now() - start) / RoundTrips * 1e6;
    // Lines the fake interpreter reads and ignores, sent in ring-sized pieces.
    std::string line(1023, 'n');
    line += '\n';
    std::string piece;
    while (piece.size() < 1024 * 1024)
        piece += line;
    start = Now();
    for (DWORD sent = 0; sent < ThroughputBytes; sent += piece.size())
        if (!region.Send(piece, 60000))
            return false;
    // Answered only once the server has run everything and waits again.
    if (region.SendCommand(1, 60000) != 1)
        return false;
    *megabytesPerSecond = ThroughputBytes / (Now() - start) / 1e6;
    region.CloseAlive();
    region.WaitForExit(20000);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--pipe-peer")
        return PipePeer(reinterpret_cast<HANDLE>(strtoul(argv[2], nullptr, 10)),
                        reinterpret_cast<HANDLE>(strtoul(argv[3], nullptr, 10)));
    if (argc < 2) {
        fprintf(stderr, "usage: wine_bench WINDOWS_BIN_DIR [samples]\n");
        return 2;
    }
    std::string bin = WindowsPath(argv[1]);
    int samples = argc > 2 ? atoi(argv[2]) : 5;
    // The server with the fake library beside it, in a folder of its own.
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    std::string dir = std::string(cwd) + "\\bench-server";
    CreateDirectoryA(dir.c_str(), nullptr);
    std::string exe = dir + "\\nerix.exe";
    if (!CopyFileA((bin + "\\nerix.exe").c_str(), exe.c_str(), FALSE) ||
        !CopyFileA((bin + "\\fakegs\\scripted\\gsdll32.dll").c_str(), (dir + "\\gsdll32.dll").c_str(), FALSE)) {
        fprintf(stderr, "cannot lay out the server from %s\n", bin.c_str());
        return 1;
    }
    SetEnvironmentVariableA("NERIX_FAKEGS_LOG", nullptr);
    std::vector<double> channelTrip, channelRate, pipeTrip, pipeRate;
    for (int s = 0; s < samples; ++s) {
        double trip = 0, rate = 0;
        if (!ChannelSample(exe, s, &trip, &rate)) {
            fprintf(stderr, "channel sample %d failed\n", s);
            return 1;
        }
        channelTrip.push_back(trip);
        channelRate.push_back(rate);
        if (!PipeSample(&trip, &rate)) {
            fprintf(stderr, "pipe sample %d failed\n", s);
            return 1;
        }
        pipeTrip.push_back(trip);
        pipeRate.push_back(rate);
    }
    printf("samples %d, %d round trips and %lu MB each\n", samples, RoundTrips,
           static_cast<unsigned long>(ThroughputBytes / (1024 * 1024)));
    printf("CmdSync round trip      %8.1f us   pipe round trip  %8.1f us\n", Median(channelTrip), Median(pipeTrip));
    printf("channel input           %8.1f MB/s pipe throughput  %8.1f MB/s\n", Median(channelRate), Median(pipeRate));
    return 0;
}
