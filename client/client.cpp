// The reference client. It prepares everything the server only opens (the
// region with both channel blocks, their eight events, the alive event),
// writes PostScript into block 1 and reads block 0 on a pump thread of its
// own, so that a caller blocked on a full input ring never stops the output
// from being read. It works on the blocks with the server's own endpoints;
// they only learn differently whether the other side lives: here, whether
// the server process still runs.
#include "nerix/client.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "display_messages.h"
#include "names.h"
#include "platform.h"
#include "prologue.h"
#include "region_builder.h"
#include "service.h"
#include "session_folder.h"

namespace nerix {
namespace {

using Nerix::DeviceMessage;
using Nerix::DeviceMessageType;
using Nerix::ImageHeaderSize;
using Nerix::ImageMessage;
using Nerix::ImageMessageType;
using Nerix::ServiceReader;
using Nerix::ServiceWriter;

// The endpoints ask after every slice whether the server still runs; the
// answer costs a lock, so they ask often and notice an ended server quickly.
constexpr DWORD WaitSliceMs = 100;
// How long a killed server may take to be reaped.
constexpr uint32_t KilledServerEndMs = 10000;

struct MappedImage {
    HANDLE mapping = nullptr;
    void *view = nullptr;
    Image image;
};

// Splits the server's output into the user's text and the page tags that
// the client's own EndPage procedure prints.
enum class ParseState { Text, Geometry, Filler };

}  // namespace

struct Client::State {
    ServerOptions options;
    Callbacks callbacks;
    std::string lastError;

    std::string regionName;
    Nerix::RegionBuilder region;
    Nerix::SessionFolder folder;
    bool abortAnswered = false;
    HANDLE stopPump = nullptr;  // manual reset: set once the server has ended
    ServiceWriter *input = nullptr;
    ServiceReader *output = nullptr;

    detail::ServerProcess process;
    detail::Thread pumpThread;
    detail::Thread exitThread;
    bool started = false;
    bool closed = false;

    detail::Mutex writeLock;  // one writer of block 1 at a time
    mutable detail::Mutex lock;
    detail::Condition changed;
    ServerExit exit;
    bool pumpFinished = false;
    int pagesCaptured = 0;
    int pagesEnded = 0;
    int failures = 0;
    // Abort, Cancel, Close or DropAlive asked the server to end.
    bool endRequested = false;
    // The server ended before anybody asked it to.
    bool endedUnasked = false;

    // Pump thread only.
    std::map<uint32_t, MappedImage> images;  // by device
    uint32_t lastImageDevice = 0;
    bool haveImage = false;
    std::string pageToken;
    ParseState parse = ParseState::Text;
    size_t tokenMatched = 0;
    std::string geometry;
    size_t fillerLeft = 0;
    std::string textRun;

    bool ServerEnded() const {
        detail::ScopedLock guard(lock);
        return exit.ended;
    }
};

namespace {

void ReleaseImage(MappedImage &mapped) {
    if (mapped.view != nullptr) UnmapViewOfFile(mapped.view);
    if (mapped.mapping != nullptr) CloseHandle(mapped.mapping);
    mapped.view = nullptr;
    mapped.mapping = nullptr;
}

void OnImageMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    ImageMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    char name[sizeof message.mappingName + 1];
    std::memcpy(name, message.mappingName, sizeof message.mappingName);
    name[sizeof message.mappingName] = '\0';

    MappedImage mapped;
    mapped.mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapped.mapping != nullptr) mapped.view = MapViewOfFile(mapped.mapping, FILE_MAP_READ, 0, 0, 0);
    if (mapped.view == nullptr) {
        ReleaseImage(mapped);
        return;
    }
    mapped.image.mappingName = name;
    mapped.image.imageSize = message.imageSize;
    mapped.image.device = message.device;
    mapped.image.memory = static_cast<const unsigned char *>(mapped.view) + ImageHeaderSize;

    // A device asks for new memory when its page changes size and frees the
    // old one without telling: the newest mapping of a device is its raster.
    auto previous = state->images.find(message.device);
    if (previous != state->images.end()) {
        ReleaseImage(previous->second);
        state->images.erase(previous);
    }
    state->images[message.device] = mapped;
    state->lastImageDevice = message.device;
    state->haveImage = true;
    if (state->callbacks.onImage) state->callbacks.onImage(mapped.image);
}

void OnDeviceMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    DeviceMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    if (state->callbacks.onDevice) state->callbacks.onDevice(message.device, message.opened != 0);
    if (message.opened == 0) {
        auto found = state->images.find(message.device);
        if (found != state->images.end()) {
            ReleaseImage(found->second);
            state->images.erase(found);
        }
        if (state->lastImageDevice == message.device) state->haveImage = false;
    }
}

void FlushText(Client::State *state) {
    if (!state->textRun.empty() && state->callbacks.onText)
        state->callbacks.onText(state->textRun.data(), state->textRun.size());
    state->textRun.clear();
}

// Pump thread only.
void ReportFailure(Client::State *state, FailureKind kind, int page, const std::string &detail) {
    {
        detail::ScopedLock guard(state->lock);
        ++state->failures;
    }
    if (state->callbacks.onFailure) state->callbacks.onFailure(Failure{kind, page, detail});
}

// Called while the server is held inside EndPage by the filler that follows
// the tag: the raster cannot change until this segment is consumed.
void CapturePage(Client::State *state) {
    int ended = 0;
    {
        detail::ScopedLock guard(state->lock);
        ended = ++state->pagesEnded;
    }
    int width = 0, height = 0;
    if (std::sscanf(state->geometry.c_str(), "%d %d", &width, &height) != 2) {
        ReportFailure(state, FailureKind::PageLost, ended, "the page's size could not be read");
        return;
    }
    if (width <= 0 || height <= 0) {
        ReportFailure(state, FailureKind::EmptyPage, ended,
                      "the page is " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    auto found = state->haveImage ? state->images.find(state->lastImageDevice) : state->images.end();
    if (found == state->images.end()) {
        ReportFailure(state, FailureKind::PageLost, ended,
                      "no raster for a page of " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels: the interpreter found no memory for it");
        return;
    }
    const Image &image = found->second.image;
    int stride = detail::PageRowStride(width);
    if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > image.imageSize) {
        ReportFailure(state, FailureKind::PageLost, ended, "the raster is smaller than the page");
        return;
    }

    Page page;
    {
        detail::ScopedLock guard(state->lock);
        page.number = ++state->pagesCaptured;
    }
    page.width = width;
    page.height = height;
    page.stride = stride;
    page.rgb = image.memory;
    if (state->callbacks.onPage) state->callbacks.onPage(page);
}

void ProcessOutput(Client::State *state, const unsigned char *bytes, size_t length) {
    const std::string &token = state->pageToken;
    for (size_t i = 0; i < length; ++i) {
        unsigned char byte = bytes[i];
        switch (state->parse) {
            case ParseState::Text:
                if (token.empty()) {
                    state->textRun.push_back(static_cast<char>(byte));
                    break;
                }
                if (byte == static_cast<unsigned char>(token[state->tokenMatched])) {
                    if (++state->tokenMatched == token.size()) {
                        state->tokenMatched = 0;
                        state->geometry.clear();
                        state->parse = ParseState::Geometry;
                    }
                    break;
                }
                // The token's first byte occurs only at its start, so a
                // mismatch gives back the bytes held so far as plain text.
                state->textRun.append(token, 0, state->tokenMatched);
                if (state->tokenMatched != 0 && byte == static_cast<unsigned char>(token[0])) {
                    state->tokenMatched = 1;
                    break;
                }
                state->tokenMatched = 0;
                state->textRun.push_back(static_cast<char>(byte));
                break;
            case ParseState::Geometry:
                if (byte != '\n') {
                    if (state->geometry.size() < 64) state->geometry.push_back(static_cast<char>(byte));
                    break;
                }
                FlushText(state);
                CapturePage(state);
                state->fillerLeft = detail::PageFillerLength;
                state->parse = ParseState::Filler;
                break;
            case ParseState::Filler:
                if (--state->fillerLeft == 0) state->parse = ParseState::Text;
                break;
        }
    }
    FlushText(state);
}

bool StopRequested(Client::State *state) { return WaitForSingleObject(state->stopPump, 0) == WAIT_OBJECT_0; }

void RunPump(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    ServiceReader *output = state->output;
    for (;;) {
        if (!output->WaitForData(INFINITE, state->stopPump)) {
            if (StopRequested(state) && output->RingEmpty()) break;
            continue;
        }
        const unsigned char *segment = nullptr;
        int32_t length = 0;
        while (output->Peek(&segment, &length)) {
            ProcessOutput(state, segment, static_cast<size_t>(length));
            output->Consume();
            detail::ScopedLock guard(state->lock);
            state->changed.NotifyAll();
        }
    }
    for (auto &entry : state->images) ReleaseImage(entry.second);
    state->images.clear();
    bool unasked;
    ServerExit end;
    {
        detail::ScopedLock guard(state->lock);
        unasked = state->endedUnasked;
        end = state->exit;
    }
    if (unasked) {
        ReportFailure(state, FailureKind::ServerEnded, 0,
                      end.exited ? "the server ended with exit code " + std::to_string(end.exitCode)
                                 : "the server was ended by signal " + std::to_string(end.signal));
    }
    ServerExit exit;
    {
        detail::ScopedLock guard(state->lock);
        state->pumpFinished = true;
        exit = state->exit;
        state->changed.NotifyAll();
    }
    if (state->callbacks.onExit) state->callbacks.onExit(exit);
}

void RunExitWatch(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    detail::ProcessEnd end = state->process.WaitForEnd();
    {
        detail::ScopedLock guard(state->lock);
        state->exit.ended = true;
        state->exit.exited = end.exited;
        state->exit.exitCode = end.exitCode;
        state->exit.signal = end.signal;
        state->exit.endedAtMs = detail::MonotonicMilliseconds();
        state->endedUnasked = !state->endRequested;
        state->changed.NotifyAll();
    }
    SetEvent(state->stopPump);
}

void RequestEnd(Client::State *state) {
    detail::ScopedLock guard(state->lock);
    state->endRequested = true;
}

bool ServerStillRuns(void *context) { return !static_cast<Client::State *>(context)->ServerEnded(); }

void ReleaseRegion(Client::State *state) {
    delete state->input;
    state->input = nullptr;
    delete state->output;
    state->output = nullptr;
    state->region.Release();
    if (state->stopPump != nullptr) CloseHandle(state->stopPump);
    state->stopPump = nullptr;
}

std::string UniqueRegionName() {
    static detail::Mutex counterLock;
    static unsigned counter = 0;
    unsigned number;
    {
        detail::ScopedLock guard(counterLock);
        number = counter++;
    }
    char name[64];
    std::snprintf(name, sizeof name, "nerix-client-%ld-%u-%08llx", detail::CurrentProcessId(), number,
                  static_cast<unsigned long long>(detail::RandomBits() & 0xffffffffull));
    return name;
}

// The caller's entries, then the session folder's, which replace any of
// the caller's under the same names.
std::vector<std::string> ServerEnvironment(const std::vector<std::string> &requested,
                                           const Nerix::SessionFolder &folder) {
    const std::vector<std::string> own = folder.EnvironmentEntries();
    std::vector<std::string> entries;
    for (const std::string &entry : requested) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string &mine : own) replaced = replaced || mine.compare(0, name.size(), name) == 0;
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), own.begin(), own.end());
    return entries;
}

bool PrepareRegion(Client::State *state) {
    const std::string &name = state->regionName;
    if (!state->region.Create(name.c_str(), state->options.inputRingSize, state->options.outputRingSize)) {
        state->lastError = state->region.Problem();
        return false;
    }
    state->stopPump = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (state->stopPump == nullptr) {
        state->lastError = "cannot create the pump's stop event";
        return false;
    }

    state->input = new ServiceWriter(name.c_str(), Nerix::ServerInputBlock);
    state->output = new ServiceReader(name.c_str(), Nerix::ServerOutputBlock);
    if (state->input->block == nullptr || state->output->block == nullptr) {
        state->lastError = "cannot attach to the shared region " + name;
        return false;
    }
    state->input->WatchPeer(ServerStillRuns, state, WaitSliceMs);
    state->output->WatchPeer(ServerStillRuns, state, WaitSliceMs);
    state->output->SetHandler(ImageMessageType, OnImageMessage, state);
    state->output->SetHandler(DeviceMessageType, OnDeviceMessage, state);
    return true;
}

}  // namespace

Client::Client() : state(new State) {}

Client::~Client() { Close(); }

bool Client::Start(const ServerOptions &options, Callbacks callbacks) {
    if (state->started) {
        state->lastError = "the client has already started a server";
        return false;
    }
    if (options.inputRingSize < 2 || options.inputRingSize > Nerix::ChannelRingCapacity || options.outputRingSize < 2 ||
        options.outputRingSize > Nerix::ChannelRingCapacity) {
        state->lastError = "ring sizes must lie between 2 and 16384";
        return false;
    }
    if (options.capturePages && (options.resolution <= 0 || options.resolution > 10000)) {
        state->lastError = "the resolution must lie between 1 and 10000";
        return false;
    }
    state->options = options;
    state->callbacks = std::move(callbacks);
    state->regionName = UniqueRegionName();
    if (options.capturePages) state->pageToken = detail::NewPageToken(detail::RandomBits());

    if (!PrepareRegion(state.get())) {
        ReleaseRegion(state.get());
        return false;
    }
    if (!state->folder.Create()) {
        state->lastError = "cannot make the session's folder in the temporary folder";
        ReleaseRegion(state.get());
        return false;
    }
    state->exit.startedAtMs = detail::MonotonicMilliseconds();
    if (!state->process.Launch(options.serverPath, Nerix::ArgumentPrefix + state->regionName,
                               ServerEnvironment(options.environment, state->folder), options.memoryLimitBytes,
                               &state->lastError)) {
        ReleaseRegion(state.get());
        state->folder.Remove();
        return false;
    }
    state->started = true;
    state->exitThread.Start(RunExitWatch, state.get());
    state->pumpThread.Start(RunPump, state.get());

    std::string prologue = detail::SessionPrologue(options, state->pageToken);
    if (!prologue.empty() && !Write(prologue.data(), prologue.size())) {
        state->lastError = "the server ended before it took the session's prologue";
        Close();
        return false;
    }
    return true;
}

bool Client::Write(const void *data, size_t length) {
    if (!state->started || state->closed) return false;
    detail::ScopedLock guard(state->writeLock);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (length > 0) {
        if (state->ServerEnded()) return false;
        DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        state->input->Write(bytes, &piece);
        bytes += piece;
        length -= piece;
        if (length > 0 && !state->input->WaitUntilEmpty(INFINITE)) return false;
    }
    return true;
}

bool Client::Sync() {
    if (!state->started || state->closed) return false;
    {
        detail::ScopedLock guard(state->writeLock);
        // Answered only once the server waits for input again, that is after
        // it has run everything in the ring.
        if (!state->input->SendCommand(Nerix::CmdSync, INFINITE)) return false;
    }
    detail::ScopedLock guard(state->lock);
    while (!state->output->RingEmpty() && !state->exit.ended) state->changed.Wait(state->lock, 50);
    return !state->exit.ended;
}

bool Client::Abort() {
    if (!state->started || state->closed) return false;
    detail::ScopedLock guard(state->writeLock);
    if (state->abortAnswered) return true;
    RequestEnd(state.get());
    state->abortAnswered = state->input->SendCommand(Nerix::CmdAbort, AbortAnswerMs);
    return state->abortAnswered;
}

bool Client::Cancel() {
    if (!state->started || state->closed) return false;
    RequestEnd(state.get());
    bool endedOnItsOwn = !state->ServerEnded() && Abort() && WaitForExit(AbortAnswerMs);
    if (!state->ServerEnded()) {
        state->process.Kill();
        WaitForExit(KilledServerEndMs);
    }
    Close();
    return endedOnItsOwn;
}

bool Client::WaitForExit(uint32_t timeoutMs) {
    if (!state->started) return false;
    uint64_t deadline = detail::MonotonicMilliseconds() + timeoutMs;
    detail::ScopedLock guard(state->lock);
    while (!state->exit.ended) {
        uint64_t now = detail::MonotonicMilliseconds();
        if (now >= deadline) return false;
        uint64_t left = deadline - now;
        state->changed.Wait(state->lock, left > 100 ? 100 : static_cast<uint32_t>(left));
    }
    return true;
}

void Client::Close() {
    if (!state->started || state->closed) return;
    RequestEnd(state.get());
    const uint64_t deadline = detail::MonotonicMilliseconds() + state->options.closeTimeoutMs;
    auto left = [deadline] {
        uint64_t now = detail::MonotonicMilliseconds();
        return now >= deadline ? uint32_t{0} : static_cast<uint32_t>(deadline - now);
    };
    // An abort already answered is not sent again: the ending server would
    // never answer a second one.
    if (!state->ServerEnded() && !state->abortAnswered) {
        detail::ScopedLock guard(state->writeLock);
        state->abortAnswered = state->input->SendCommand(Nerix::CmdAbort, left());
    }
    if (!WaitForExit(left())) {
        state->process.Kill();
        WaitForExit(KilledServerEndMs);
    }
    state->exitThread.Join();
    state->pumpThread.Join();
    state->closed = true;
    ReleaseRegion(state.get());
    state->folder.Remove();
}

void Client::DropAlive() {
    RequestEnd(state.get());
    state->region.DropAlive();
}

bool Client::Running() const {
    detail::ScopedLock guard(state->lock);
    return state->started && !state->exit.ended;
}

ServerExit Client::ExitStatus() const {
    detail::ScopedLock guard(state->lock);
    return state->exit;
}

std::string Client::RegionName() const { return state->regionName; }

std::string Client::SessionFolderPath() const { return state->folder.Path(); }

long Client::ServerProcessId() const { return state->started ? state->process.Id() : -1; }

int Client::Failures() const {
    detail::ScopedLock guard(state->lock);
    return state->failures;
}

int Client::PagesCaptured() const {
    detail::ScopedLock guard(state->lock);
    return state->pagesCaptured;
}

std::string Client::LastError() const { return state->lastError; }

uint64_t MonotonicMilliseconds() { return detail::MonotonicMilliseconds(); }

}  // namespace nerix
