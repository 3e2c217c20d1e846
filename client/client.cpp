// The reference client. It prepares everything the server only opens (the
// region with both channel blocks, their eight events, the alive event),
// writes PostScript into block 1 and reads block 0 on a pump thread of its
// own, so that a caller blocked on a full input ring never stops the output
// from being read. It works on the blocks with the server's own endpoints;
// they only learn differently whether the other side lives: here, whether
// the server process still runs.
#include "nerix/client.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "display_messages.h"
#include "error_log.h"
#include "names.h"
#include "platform.h"
#include "prologue.h"
#include "region_builder.h"
#include "server_path.h"
#include "channel.h"
#include "session_folder.h"

namespace nerix {
namespace {

using Nerix::DeviceMessage;
using Nerix::DeviceMessageType;
using Nerix::ImageHeaderSize;
using Nerix::ImageMessage;
using Nerix::ImageMessageType;
using Nerix::PageEventMessage;
using Nerix::PageEventMessageType;
using Nerix::ChannelReader;
using Nerix::ChannelWriter;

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

// The mapping name of a message field, which need not hold a terminator.
template <size_t Size>
size_t FieldLength(const char (&field)[Size]) {
    size_t length = 0;
    while (length < Size && field[length] != '\0') ++length;
    return length;
}

template <size_t Size>
std::string FieldText(const char (&field)[Size]) {
    return std::string(field, FieldLength(field));
}

template <size_t Size>
bool FieldIs(const char (&field)[Size], const std::string &text) {
    size_t length = FieldLength(field);
    return length == text.size() && std::memcmp(field, text.data(), length) == 0;
}

}  // namespace

struct Client::State {
    ServerOptions options;
    Callbacks callbacks;
    std::string lastError;

    std::string regionName;
    Nerix::RegionBuilder region;
    Nerix::SessionFolder folder;
    bool abortAnswered = false;
    // The interpreter holds back a token that input may still continue
    // (`showpage` at the very end of a file): Close ends it with a newline.
    bool endsInsideToken = false;
    HANDLE stopPump = nullptr;  // manual reset: set once the server has ended
    ChannelWriter *input = nullptr;
    ChannelReader *output = nullptr;

    detail::ServerProcess process;
    detail::Thread pumpThread;
    detail::Thread exitThread;
    bool started = false;
    std::atomic<bool> closed{false};
    detail::Mutex closeLock;  // one Close at a time: Cancel's and the caller's

    detail::Mutex writeLock;  // one writer of block 1 at a time
    // Cancel, from any thread: a Write or Sync blocked in another thread
    // gives up at the end of its wait's slice, and every later one returns
    // false at once. Once Cancel itself holds the input it may wait on it.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> cancelHoldsInput{false};
    int syncsWaiting = 0;  // Syncs waiting for the output to be read (under lock)
    // SetDocumentName's name, for the pump to hand to the error log (under lock).
    std::string documentName;
    bool documentRenamed = false;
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
    int interpreterErrors = 0;
    InterpreterError firstError;

    // Pump thread only. Mappings are kept by name: the interpreter may ask
    // for a raster with another device value than the one its other events
    // carry, so a device value does not tell which mapping a raster replaced.
    std::map<std::string, MappedImage> images;
    // With page events, the mapping that the last size event named.
    std::string rasterName;
    detail::SessionErrorLog errorLog;  // begun by Start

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

void ReleaseImageNamed(Client::State *state, const std::string &name) {
    auto found = state->images.find(name);
    if (found == state->images.end()) return;
    ReleaseImage(found->second);
    state->images.erase(found);
}

void ReleaseImagesOfDevice(Client::State *state, uint32_t device) {
    for (auto entry = state->images.begin(); entry != state->images.end();) {
        if (entry->second.image.device != device) {
            ++entry;
            continue;
        }
        ReleaseImage(entry->second);
        entry = state->images.erase(entry);
    }
}

// The bytes a view holds from its start: what the server's mapping really
// has, whatever its message says.
uint64_t ViewSize(const void *view) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
    return info.RegionSize;
}

void OnImageMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    ImageMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    std::string name = FieldText(message.mappingName);

    MappedImage mapped;
    // A kept raster handed out again (ServerOptions::keepRasters) comes under
    // the name this client has mapped already: the view it holds is the
    // mapping's whole, and a new one would only fault its pages in again.
    auto held = state->images.find(name);
    if (held != state->images.end()) {
        mapped = held->second;
        state->images.erase(held);
    } else {
        mapped.mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (mapped.mapping != nullptr) mapped.view = MapViewOfFile(mapped.mapping, FILE_MAP_READ, 0, 0, 0);
    }
    // An image that claims more memory than its mapping holds would send
    // whoever reads it, the pages captured from it included, past the
    // mapping's end.
    if (mapped.view == nullptr ||
        ViewSize(mapped.view) < static_cast<uint64_t>(ImageHeaderSize) + message.imageSize) {
        ReleaseImage(mapped);
        return;
    }
    mapped.image.mappingName = name;
    mapped.image.imageSize = message.imageSize;
    mapped.image.device = message.device;
    mapped.image.memory = static_cast<const unsigned char *>(mapped.view) + ImageHeaderSize;

    // Without page events the protocol's own rule holds: the newest mapping
    // of a device is its raster. With them, the size events say which
    // mapping a raster replaced (OnPageEvent).
    if (!state->options.capturePages) ReleaseImagesOfDevice(state, message.device);
    state->images[name] = mapped;
    if (state->callbacks.onImage) state->callbacks.onImage(mapped.image);
}

void OnErrorMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (!state->options.reportErrors) return;
    Nerix::ErrorMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    InterpreterError error;
    error.code = message.code;
    error.name.assign(message.errorName, strnlen(message.errorName, sizeof message.errorName));
    error.command.assign(message.command, strnlen(message.command, sizeof message.command));
    {
        detail::ScopedLock guard(state->lock);
        if (state->interpreterErrors++ == 0) state->firstError = error;
    }
    if (state->callbacks.onError) state->callbacks.onError(error);
}

void OnDeviceMessage(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    DeviceMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    if (state->callbacks.onDevice) state->callbacks.onDevice(message.device, message.opened != 0);
    if (message.opened == 0) {
        ReleaseImagesOfDevice(state, message.device);
        // The raster's own device value may differ from the device's: once
        // the device has closed, its raster is gone as well.
        if (!state->rasterName.empty()) ReleaseImageNamed(state, state->rasterName);
        state->rasterName.clear();
    }
}

// The raster that a page event describes, or null when it does not lie
// whole inside the mapping it names or is not in the client's format. The
// mapping is nearly always the one the last size event named.
const unsigned char *PageRaster(Client::State *state, const PageEventMessage &message) {
    if (message.format != detail::PageDisplayFormat || message.width <= 0 || message.height <= 0) return nullptr;
    if (int64_t{message.raster} < int64_t{message.width} * 3) return nullptr;
    const Image *image = nullptr;
    if (FieldIs(message.mappingName, state->rasterName)) {
        auto found = state->images.find(state->rasterName);
        if (found != state->images.end()) image = &found->second.image;
    } else {
        auto found = state->images.find(FieldText(message.mappingName));
        if (found != state->images.end()) image = &found->second.image;
    }
    if (image == nullptr) return nullptr;
    uint64_t end = uint64_t{message.imageOffset} + uint64_t(message.raster) * uint64_t(message.height);
    if (end > image->imageSize) return nullptr;
    return image->memory + message.imageOffset;
}

// Pump thread only.
void ReportFailure(Client::State *state, FailureKind kind, int page, const std::string &detail) {
    {
        detail::ScopedLock guard(state->lock);
        ++state->failures;
    }
    if (state->callbacks.onFailure) state->callbacks.onFailure(Failure{kind, page, detail});
}

// Runs while the server waits for the answer: the interpreter cannot touch
// the raster until this handler has returned.
void OnPageEvent(void *messageArea, void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (!state->options.capturePages) return;
    PageEventMessage message;
    std::memcpy(&message, messageArea, sizeof message);
    if (message.event == Nerix::PageEventSize) {
        // The device draws into this mapping from now on; the raster it drew
        // into before is freed on the server's side already.
        std::string name = FieldText(message.mappingName);
        if (!state->rasterName.empty() && state->rasterName != name) ReleaseImageNamed(state, state->rasterName);
        state->rasterName = name;
        return;
    }
    if (message.event != Nerix::PageEventPage) return;
    int ended = 0;
    {
        detail::ScopedLock guard(state->lock);
        ended = ++state->pagesEnded;
    }
    if (message.width <= 0 || message.height <= 0) {
        ReportFailure(state, FailureKind::EmptyPage, ended,
                      "the page is " + std::to_string(message.width) + " x " + std::to_string(message.height) +
                          " pixels");
        return;
    }
    const unsigned char *raster = PageRaster(state, message);
    if (raster == nullptr) {
        ReportFailure(state, FailureKind::PageLost, ended,
                      "no raster for a page of " + std::to_string(message.width) + " x " +
                          std::to_string(message.height) + " pixels: the interpreter found no memory for it");
        return;
    }
    Page page;
    {
        detail::ScopedLock guard(state->lock);
        page.number = ++state->pagesCaptured;
    }
    page.width = message.width;
    page.height = message.height;
    page.stride = message.raster;
    page.rgb = raster;
    if (state->callbacks.onPage) state->callbacks.onPage(page);
}

// Slot 0 carries the extensions the client asks for, told apart by the
// message's second integer: page events and error messages.
void OnExtensionMessage(void *messageArea, void *context) {
    int32_t event = 0;
    std::memcpy(&event, static_cast<const unsigned char *>(messageArea) + sizeof(int32_t), sizeof event);
    if (event == Nerix::ErrorMessageEvent) OnErrorMessage(messageArea, context);
    else OnPageEvent(messageArea, context);
}

void ProcessOutput(Client::State *state, const unsigned char *bytes, size_t length) {
    const char *text = reinterpret_cast<const char *>(bytes);
    {
        // The log is the pump's: a new name waits here until its text comes.
        detail::ScopedLock guard(state->lock);
        if (state->documentRenamed) {
            state->errorLog.Rename(state->documentName);
            state->documentRenamed = false;
        }
    }
    // A log that cannot be written must not end the session.
    state->errorLog.Take(text, length);
    if (length != 0 && state->callbacks.onText) state->callbacks.onText(text, length);
}

bool StopRequested(Client::State *state) { return WaitForSingleObject(state->stopPump, 0) == WAIT_OBJECT_0; }

void RunPump(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    ChannelReader *output = state->output;
    for (;;) {
        // A wait that ends on a CmdAbort from the server (which never has one
        // to send) has answered it; the pump ignores it and reads on, as it
        // does after answering a command nobody defined.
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
    state->errorLog.End();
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

// The input's waits also end for a Cancel from another thread.
bool InputWaitGoesOn(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (state->cancelRequested && !state->cancelHoldsInput) return false;
    return !state->ServerEnded();
}

// A Write or Sync that failed says why: cancelled, or how the server ended.
bool Failed(Client::State *state) {
    detail::ScopedLock guard(state->lock);
    if (state->cancelRequested) state->lastError = "cancelled";
    else if (state->exit.ended && !state->exit.exited)
        state->lastError = "the server died (signal " + std::to_string(state->exit.signal) + ")";
    else if (state->exit.ended)
        state->lastError = "the server ended with exit code " + std::to_string(state->exit.exitCode);
    else state->lastError = "the server did not take the input";
    return false;
}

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

    state->input = new ChannelWriter(name.c_str(), Nerix::ServerInputBlock);
    state->output = new ChannelReader(name.c_str(), Nerix::ServerOutputBlock);
    if (state->input->Block() == nullptr || state->output->Block() == nullptr) {
        state->lastError = "cannot attach to the shared region " + name;
        return false;
    }
    state->input->WatchPeer(InputWaitGoesOn, state, WaitSliceMs);
    state->output->WatchPeer(ServerStillRuns, state, WaitSliceMs);
    state->output->SetHandler(ImageMessageType, OnImageMessage, state);
    state->output->SetHandler(DeviceMessageType, OnDeviceMessage, state);
    state->output->SetHandler(PageEventMessageType, OnExtensionMessage, state);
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
    if (options.serverPath.empty()) {
        detail::ServerSearch search = detail::SearchServer(detail::CurrentServerSearchPlaces());
        if (search.found.empty()) {
            state->lastError = "no server given and none found (looked for";
            for (const std::string &candidate : search.looked) state->lastError += " " + candidate;
            state->lastError += search.looked.empty() ? " nothing)" : ")";
            return false;
        }
        state->options.serverPath = search.found;
    }
    state->callbacks = std::move(callbacks);
    state->regionName = UniqueRegionName();
    // Page events are asked for in the server's environment, and only for
    // capture: without them the server sends exactly the protocol's
    // messages, whatever the client's own environment holds.
    // Error messages likewise, only when asked for.
    std::vector<std::string> &environment = state->options.environment;
    auto setVariable = [&environment](const std::string &name, const char *value) {
        std::string assignment = name + "=";
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string &entry) { return entry.rfind(assignment, 0) == 0; }),
                          environment.end());
        environment.push_back(assignment + value);
    };
    setVariable(Nerix::PageEventsVariable, options.capturePages ? Nerix::PageEventsRequested : "0");
    setVariable(Nerix::ErrorMessagesVariable, options.reportErrors ? "1" : "0");
    setVariable(Nerix::KeptRastersVariable, options.keepRasters ? "1" : "0");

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
    if (!state->process.Launch(state->options.serverPath, Nerix::ArgumentPrefix + state->regionName,
                               ServerEnvironment(environment, state->folder), options.memoryLimitBytes,
                               &state->lastError)) {
        ReleaseRegion(state.get());
        state->folder.Remove();
        return false;
    }
    state->started = true;
    state->errorLog.Begin(options.documentName);
    state->exitThread.Start(RunExitWatch, state.get());
    state->pumpThread.Start(RunPump, state.get());

    std::string prologue = detail::SessionPrologue(options);
    if (!prologue.empty() && !Write(prologue.data(), prologue.size())) {
        state->lastError = "the server ended before it took the session's prologue";
        Close();
        return false;
    }
    return true;
}

namespace {
// PostScript's white-space characters: a token before one of them is complete.
bool IsPostScriptWhiteSpace(unsigned char byte) {
    return byte == 0 || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' || byte == ' ';
}
}  // namespace

bool Client::Write(const void *data, size_t length) {
    if (state->cancelRequested) return Failed(state.get());
    if (!state->started || state->closed) return false;
    detail::ScopedLock guard(state->writeLock);
    // A Cancel that came meanwhile may have closed the session.
    if (state->cancelRequested) return Failed(state.get());
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (length > 0) {
        if (state->ServerEnded()) return Failed(state.get());
        DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        state->input->Write(bytes, &piece);
        bytes += piece;
        length -= piece;
        if (piece > 0) state->endsInsideToken = !IsPostScriptWhiteSpace(bytes[-1]);
        if (length > 0 && !state->input->WaitUntilEmpty(INFINITE)) return Failed(state.get());
    }
    return true;
}

bool Client::Sync() {
    if (state->cancelRequested) return Failed(state.get());
    if (!state->started || state->closed) return false;
    {
        detail::ScopedLock guard(state->writeLock);
        if (state->cancelRequested) return Failed(state.get());
        // Answered only once the server waits for input again, that is after
        // it has run everything in the ring.
        if (!state->input->SendCommand(Nerix::CmdSync, INFINITE)) return Failed(state.get());
    }
    bool ended = false;
    {
        // Counted, so that a Cancel's Close does not release the output
        // ring under this wait.
        detail::ScopedLock guard(state->lock);
        ++state->syncsWaiting;
        while (!state->cancelRequested && !state->exit.ended && !state->output->RingEmpty())
            state->changed.Wait(state->lock, 50);
        ended = state->exit.ended || state->cancelRequested;
        --state->syncsWaiting;
        state->changed.NotifyAll();
    }
    return ended ? Failed(state.get()) : true;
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
    state->cancelRequested = true;
    {
        // A Write or Sync of another thread lets go of the input within a slice.
        detail::ScopedLock guard(state->writeLock);
        state->cancelHoldsInput = true;
    }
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
    detail::ScopedLock closing(state->closeLock);
    if (state->closed) return;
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
        if (state->endsInsideToken) {
            DWORD newline = 1;
            state->input->Write("\n", &newline);
            if (newline == 0 && state->input->WaitUntilEmpty(left())) state->input->Write("\n", &newline);
            state->endsInsideToken = false;
        }
        state->abortAnswered = state->input->SendCommand(Nerix::CmdAbort, left());
    }
    if (!WaitForExit(left())) {
        state->process.Kill();
        WaitForExit(KilledServerEndMs);
    }
    state->exitThread.Join();
    state->pumpThread.Join();
    {
        detail::ScopedLock guard(state->lock);
        while (state->syncsWaiting > 0) state->changed.Wait(state->lock, 50);
    }
    state->closed = true;
    ReleaseRegion(state.get());
    state->folder.Remove();
}

void Client::SetDocumentName(const std::string &name) {
    detail::ScopedLock guard(state->lock);
    state->documentName = name;
    state->documentRenamed = true;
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

int Client::InterpreterErrors() const {
    detail::ScopedLock guard(state->lock);
    return state->interpreterErrors;
}

InterpreterError Client::FirstInterpreterError() const {
    detail::ScopedLock guard(state->lock);
    return state->firstError;
}

std::string Client::LastError() const {
    detail::ScopedLock guard(state->lock);
    return state->lastError;
}

std::string FindServer() { return detail::SearchServer(detail::CurrentServerSearchPlaces()).found; }

uint64_t MonotonicMilliseconds() { return detail::MonotonicMilliseconds(); }

}  // namespace nerix
