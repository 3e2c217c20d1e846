// A second process for the tests: reads one command per line on stdin, runs it
// through the layer, and answers one line "<value> <last error>" on stdout.
// Handles are kept in a list and named by their index in it.
#include <windows.h>

#include "handles.h"  // the layer's own table, to inject faults

#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<HANDLE> handles;
std::vector<char *> views;

void Answer(long long value, DWORD error) {
    std::printf("%lld %u\n", value, static_cast<unsigned>(error));
    std::fflush(stdout);
}

long long Keep(HANDLE handle) {
    DWORD error = GetLastError();
    if (!handle) {
        Answer(-1, error);
        return -1;
    }
    handles.push_back(handle);
    Answer(static_cast<long long>(handles.size() - 1), error);
    return 0;
}

// Names holding blanks travel as "hex:" and their bytes in hexadecimal.
std::string DecodeName(const std::string &word) {
    if (word.rfind("hex:", 0) != 0) return word;
    std::string name;
    for (size_t i = 4; i + 1 < word.size(); i += 2) {
        name += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
    }
    return name;
}

DWORD ParseTimeout(const std::string &text) {
    return text == "INFINITE" ? INFINITE : static_cast<DWORD>(std::stoul(text));
}

double NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Creates, opens, uses and closes `name` in a loop; counts every outcome that
// a racing creator or opener must never see.
void Hammer(const std::string &name, int rounds) {
    int faults = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string mappingName = name + ".map";
        HANDLE mapping = round % 2 == 0
                             ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  8192, mappingName.c_str())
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
    Answer(faults, 0);
}

void Run(const std::string &line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "create-event") {
        std::string name;
        int manual = 0, initial = 0;
        words >> name >> manual >> initial;
        Keep(CreateEventA(nullptr, manual, initial, name == "-" ? nullptr : name.c_str()));
    } else if (command == "open-event") {
        std::string name;
        words >> name;
        name = DecodeName(name);
        Keep(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    } else if (command == "create-mapping") {
        std::string name;
        unsigned long size = 0;
        words >> name >> size;
        Keep(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                static_cast<DWORD>(size), name.c_str()));
    } else if (command == "open-mapping") {
        std::string name;
        words >> name;
        Keep(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()));
    } else if (command == "map") {
        size_t index = 0;
        words >> index;
        char *view = static_cast<char *>(MapViewOfFile(handles.at(index), FILE_MAP_WRITE, 0, 0, 0));
        DWORD error = GetLastError();
        if (view) views.push_back(view);
        Answer(view ? static_cast<long long>(views.size() - 1) : -1, error);
    } else if (command == "unmap") {
        size_t index = 0;
        words >> index;
        Answer(UnmapViewOfFile(views.at(index)), GetLastError());
    } else if (command == "write") {
        size_t index = 0;
        std::string text;
        words >> index >> text;
        std::memcpy(views.at(index), text.c_str(), text.size() + 1);
        Answer(0, 0);
    } else if (command == "read") {
        size_t index = 0;
        words >> index;
        std::printf("%s\n", views.at(index));
        std::fflush(stdout);
    } else if (command == "set") {
        size_t index = 0;
        words >> index;
        Answer(SetEvent(handles.at(index)), GetLastError());
    } else if (command == "wait") {
        // Answers the result, then how long after the event was set (the time
        // given by the test, CLOCK_MONOTONIC ms) the wait returned.
        std::string timeout;
        std::vector<HANDLE> waited;
        words >> timeout;
        size_t index;
        while (words >> index) waited.push_back(handles.at(index));
        DWORD result = WaitForMultipleObjects(static_cast<DWORD>(waited.size()), waited.data(),
                                              FALSE, ParseTimeout(timeout));
        std::printf("%u %u %.3f\n", static_cast<unsigned>(result),
                    static_cast<unsigned>(GetLastError()), NowMs());
        std::fflush(stdout);
    } else if (command == "close") {
        size_t index = 0;
        words >> index;
        Answer(CloseHandle(handles.at(index)), GetLastError());
    } else if (command == "hammer") {
        std::string name;
        int rounds = 0;
        words >> name >> rounds;
        Hammer(name, rounds);
    } else if (command == "starve-fds") {
        // Leaves exactly one descriptor free: the next open takes it.
        int lowestFree = dup(0);
        close(lowestFree);
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
        Answer(setrlimit(RLIMIT_NOFILE, &limit), 0);
    } else if (command == "terminate-from-thread") {
        // Another thread ends the process while this one is busy for good.
        static UINT code = 0;
        words >> code;
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                TerminateProcess(GetCurrentProcess(), code);
                return 1;
            },
            nullptr, 0, nullptr);
        if (!thread) {
            Answer(-1, GetLastError());
            return;
        }
        std::atomic<unsigned> spin{0};
        for (;;) spin.fetch_add(1, std::memory_order_relaxed);
    } else if (command == "crash") {
        raise(SIGKILL);
    } else if (command == "crash-holding-lock") {
        // Dies inside the object's lock, as a process killed mid-update would.
        size_t index = 0;
        std::string kind;
        words >> index >> kind;
        auto object = Nerix::Posix::HandleTable::Instance().Find(
            handles.at(index),
            kind == "event" ? Nerix::Posix::ObjectKind::Event : Nerix::Posix::ObjectKind::Mapping,
            nullptr);
        if (!object) {
            Answer(-1, GetLastError());
            return;
        }
        pthread_mutex_lock(&object->Header()->mutex);
        raise(SIGKILL);
    } else {
        Answer(-2, 0);
    }
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "exit") break;
        Run(line);
    }
    return 0;  // the layer's exit hook gives back whatever is still held
}
