// The second process: one command per line on standard input, one answer per
// line "<value> <last error>" on standard output. Handles and views are kept
// in lists and named by their index there.
//
//   create-event NAME MANUAL INITIAL   open-event NAME    set I    close I
//   create-mapping NAME SIZE           open-mapping NAME  map I    unmap V
//   write V TEXT    read V (answers the text)    wait TIMEOUT|INFINITE I...
#include "table.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace Nerix::Test {
namespace {

class Peer {
public:
    void Run(const std::string &line);

private:
    void Answer(long long value, DWORD error) {
        std::printf("%lld %lu\n", value, static_cast<unsigned long>(error));
        std::fflush(stdout);
    }
    void Keep(HANDLE handle) {
        DWORD error = GetLastError();
        if (!handle) return Answer(-1, error);
        handles_.push_back(handle);
        Answer(static_cast<long long>(handles_.size() - 1), error);
    }
    HANDLE Handle(size_t index) const { return index < handles_.size() ? handles_[index] : nullptr; }
    char *View(size_t index) const { return index < views_.size() ? views_[index] : nullptr; }

    std::vector<HANDLE> handles_;
    std::vector<char *> views_;
};

void Peer::Run(const std::string &line) {
    std::istringstream words(line);
    std::string command, name, text;
    size_t index = 0;
    words >> command;
    if (command == "create-event") {
        int manual = 0, initial = 0;
        words >> name >> manual >> initial;
        Keep(CreateEventA(nullptr, manual, initial, name == "-" ? nullptr : name.c_str()));
    } else if (command == "open-event") {
        words >> name;
        Keep(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    } else if (command == "create-mapping") {
        unsigned long size = 0;
        words >> name >> size;
        Keep(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                name.c_str()));
    } else if (command == "open-mapping") {
        words >> name;
        Keep(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()));
    } else if (command == "map") {
        words >> index;
        char *view = static_cast<char *>(MapViewOfFile(Handle(index), FILE_MAP_WRITE, 0, 0, 0));
        DWORD error = GetLastError();
        if (view) views_.push_back(view);
        Answer(view ? static_cast<long long>(views_.size() - 1) : -1, error);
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
        Answer(result, GetLastError());
    } else if (command == "close") {
        words >> index;
        Answer(CloseHandle(Handle(index)), GetLastError());
    } else {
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
        peer.Run(text);
    }
    return 0;
}

}  // namespace Nerix::Test
