// The second process: one command per line on standard input, one answer per
// line "<value> <last error>" on standard output. Handles and views are kept
// in lists and named by their index there. A name holding blanks travels as
// "hex:" and its bytes in hexadecimal.
//
//   create-event NAME MANUAL INITIAL   open-event NAME    set I    close I
//   create-mapping NAME SIZE           open-mapping NAME  map I    unmap V
//   write V TEXT    read V (answers the text)
//   wait TIMEOUT|INFINITE I...  (answers the result, the last error and the
//                                steady clock's milliseconds when it returned)
//   hammer NAME ROUNDS  (creates, opens, uses and closes NAME; answers the faults)
//   terminate-from-thread CODE  (another thread ends the process with CODE while
//                                this one is busy for good; no answer)
//   exit
// and those of peer_commands_<platform>.cpp.
#include "peer_commands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "table.h"

namespace Nerix::Test {

void AnswerPeer(long long value, DWORD error) {
    std::printf("%lld %lu\n", value, static_cast<unsigned long>(error));
    std::fflush(stdout);
}

namespace {

std::string DecodeName(const std::string &word) {
    if (word.rfind("hex:", 0) != 0) return word;
    std::string name;
    for (size_t i = 4; i + 1 < word.size(); i += 2) name += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
    return name;
}

// On the clock the tests read too (CLOCK_MONOTONIC on Linux).
double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Creates, opens, uses and closes `name` in a loop; counts every outcome that
// a racing creator or opener must never see.
void Hammer(const std::string &name, int rounds) {
    int faults = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string mappingName = name + ".map";
        HANDLE mapping = round % 2 == 0 ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192,
                                                             mappingName.c_str())
                                        : OpenFileMappingA(FILE_MAP_WRITE, FALSE, mappingName.c_str());
        DWORD error = GetLastError();
        if (!mapping) {
            if (round % 2 == 0 || error != ERROR_FILE_NOT_FOUND) ++faults;
        } else {
            if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) ++faults;
            char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
            MEMORY_BASIC_INFORMATION facts;
            if (!view || VirtualQuery(view, &facts, sizeof facts) == 0 || facts.RegionSize != 8192) {
                ++faults;
            } else {
                view[round % 8192] = 1;
                UnmapViewOfFile(view);
            }
            if (!CloseHandle(mapping)) ++faults;
        }
        std::string eventName = name + ".event";
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        if (!event) {
            ++faults;
            continue;
        }
        if (!SetEvent(event) || WaitForSingleObject(event, 0) != WAIT_OBJECT_0) ++faults;
        if (!CloseHandle(event)) ++faults;
    }
    AnswerPeer(faults, 0);
}

UINT TerminationCode = 0;

DWORD WINAPI TerminateThisProcess(LPVOID) {
    TerminateProcess(GetCurrentProcess(), TerminationCode);
    return 1;
}

// The way a server ends when its client is gone while the interpreter runs:
// from a thread of its own, with the main thread busy for good, so that only
// the call can have ended the process.
void TerminateFromThread(UINT code) {
    TerminationCode = code;
    HANDLE thread = CreateThread(nullptr, 0, TerminateThisProcess, nullptr, 0, nullptr);
    if (!thread) return AnswerPeer(-1, GetLastError());
    std::atomic<unsigned> spin{0};
    for (;;) spin.fetch_add(1, std::memory_order_relaxed);
}

class Peer {
public:
    void Run(const std::string &line);

private:
    void Answer(long long value, DWORD error) { AnswerPeer(value, error); }
    void Keep(HANDLE handle) {
        DWORD error = GetLastError();
        if (!handle) return Answer(-1, error);
        objects_.handles.push_back(handle);
        Answer(static_cast<long long>(objects_.handles.size() - 1), error);
    }
    HANDLE Handle(size_t index) const { return objects_.Handle(index); }
    char *View(size_t index) const { return objects_.View(index); }

    PeerObjects objects_;
};

void Peer::Run(const std::string &line) {
    std::istringstream words(line);
    std::string command, name, text;
    size_t index = 0;
    words >> command;
    if (command == "create-event") {
        int manual = 0, initial = 0;
        words >> name >> manual >> initial;
        name = DecodeName(name);
        Keep(CreateEventA(nullptr, manual, initial, name == "-" ? nullptr : name.c_str()));
    } else if (command == "open-event") {
        words >> name;
        name = DecodeName(name);
        Keep(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    } else if (command == "create-mapping") {
        unsigned long size = 0;
        words >> name >> size;
        name = DecodeName(name);
        Keep(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                name.c_str()));
    } else if (command == "open-mapping") {
        words >> name;
        name = DecodeName(name);
        Keep(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()));
    } else if (command == "map") {
        words >> index;
        char *view = static_cast<char *>(MapViewOfFile(Handle(index), FILE_MAP_WRITE, 0, 0, 0));
        DWORD error = GetLastError();
        if (view) objects_.views.push_back(view);
        Answer(view ? static_cast<long long>(objects_.views.size() - 1) : -1, error);
    } else if (command == "unmap") {
        words >> index;
        Answer(UnmapViewOfFile(View(index)), GetLastError());
    } else if (command == "write") {
        words >> index >> text;
        if (char *view = View(index)) std::memcpy(view, text.c_str(), text.size() + 1);
        Answer(View(index) != nullptr, 0);
    } else if (command == "read") {
        words >> index;
        std::printf("%s\n", View(index) ? View(index) : "<no view>");
        std::fflush(stdout);
    } else if (command == "set") {
        words >> index;
        Answer(SetEvent(Handle(index)), GetLastError());
    } else if (command == "wait") {
        std::string timeout;
        std::vector<HANDLE> waited;
        words >> timeout;
        while (words >> index) waited.push_back(Handle(index));
        DWORD result = WaitForMultipleObjects(static_cast<DWORD>(waited.size()), waited.data(), FALSE,
                                              timeout == "INFINITE" ? INFINITE : std::stoul(timeout));
        DWORD error = GetLastError();
        std::printf("%lu %lu %.3f\n", static_cast<unsigned long>(result), static_cast<unsigned long>(error), NowMs());
        std::fflush(stdout);
    } else if (command == "close") {
        words >> index;
        Answer(CloseHandle(Handle(index)), GetLastError());
    } else if (command == "hammer") {
        int rounds = 0;
        words >> name >> rounds;
        Hammer(name, rounds);
    } else if (command == "terminate-from-thread") {
        UINT code = 0;
        words >> code;
        TerminateFromThread(code);
    } else if (!RunPlatformPeerCommand(command, words, objects_)) {
        Answer(-2, 0);
    }
}

}  // namespace

int RunPeer() {
    Peer peer;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text == "exit") break;
        peer.Run(text);
    }
    return 0;
}

}  // namespace Nerix::Test
