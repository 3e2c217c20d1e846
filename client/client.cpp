// The reference client. It prepares everything the server only opens (the
// region with both channel blocks, their eight events, the ".alive" event),
// writes PostScript into block 1 and reads block 0 on a pump thread of its
// own, so that a caller blocked on a full input ring never stops the output
// from being read.
#include "nerix/client.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "display_messages.h"
#include "platform.h"
#include "prologue.h"
#include "service.h"

namespace nerix {
namespace {

constexpr const char ProtocolPrefix[] = "protocol=SHMEM.0 shmem=";
constexpr int32_t ServerInputBlock = 1;   // client writes, server reads
constexpr int32_t ServerOutputBlock = 0;  // server writes, client reads
constexpr DWORD WaitSliceMs = 100;
// How long Close waits for the server to answer its abort (which it does
// once it has run everything written) and then to end, before killing it.
constexpr uint64_t ShutdownPatienceMs = 30000;

// The blocks are shared with another process: every access to a field that
// the other side writes goes through these, so the compiler neither caches
// nor reorders it; sequentially consistent, since a side raises its waiting
// flag and then looks at the other side's position.
template <typename T>
T LoadShared(const T *field) {
    return __atomic_load_n(field, __ATOMIC_SEQ_CST);
}
template <typename T>
void StoreShared(T *field, T value) {
    __atomic_store_n(field, value, __ATOMIC_SEQ_CST);
}

bool RingEmpty(const ChannelBlock *block) {
    return LoadShared(&block->readPos) == LoadShared(&block->writePos);
}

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
    HANDLE region = nullptr;
    void *regionView = nullptr;
    HANDLE events[8] = {};
    HANDLE alive = nullptr;
    HANDLE stopPump = nullptr;  // manual reset: set once the server has ended
    ServiceWriter *input = nullptr;
    ServiceReader *output = nullptr;

    platform::ServerProcess process;
    platform::Thread pumpThread;
    platform::Thread exitThread;
    bool started = false;
    bool closed = false;

    platform::Mutex writeLock;  // one writer of block 1 at a time
    mutable platform::Mutex lock;
    platform::Condition changed;
    ServerExit exit;
    bool pumpFinished = false;
    int pagesCaptured = 0;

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
        platform::ScopedLock guard(lock);
        return exit.ended;
    }
};

namespace {

std::string EventName(const std::string &region, int block, const char *role) {
    return region + ".b" + std::to_string(block) + "." + role;
}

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

// Called while the server is held inside EndPage by the filler that follows
// the tag: the raster cannot change until this segment is consumed.
void CapturePage(Client::State *state) {
    int width = 0, height = 0;
    if (std::sscanf(state->geometry.c_str(), "%d %d", &width, &height) != 2) return;
    if (!state->haveImage || width <= 0 || height <= 0) return;
    auto found = state->images.find(state->lastImageDevice);
    if (found == state->images.end()) return;
    const Image &image = found->second.image;
    int stride = PageRowStride(width);
    if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) > image.imageSize) return;

    Page page;
    {
        platform::ScopedLock guard(state->lock);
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
                state->fillerLeft = PageFillerLength;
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
            if (StopRequested(state) && RingEmpty(output->block)) break;
            continue;
        }
        const unsigned char *segment = nullptr;
        int32_t length = 0;
        while (output->Peek(&segment, &length)) {
            ProcessOutput(state, segment, static_cast<size_t>(length));
            output->Consume();
            platform::ScopedLock guard(state->lock);
            state->changed.NotifyAll();
        }
    }
    for (auto &entry : state->images) ReleaseImage(entry.second);
    state->images.clear();
    ServerExit exit;
    {
        platform::ScopedLock guard(state->lock);
        state->pumpFinished = true;
        exit = state->exit;
        state->changed.NotifyAll();
    }
    if (state->callbacks.onExit) state->callbacks.onExit(exit);
}

void RunExitWatch(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    platform::ProcessEnd end = state->process.WaitForEnd();
    {
        platform::ScopedLock guard(state->lock);
        state->exit.ended = true;
        state->exit.exited = end.exited;
        state->exit.exitCode = end.exitCode;
        state->exit.signal = end.signal;
        state->exit.endedAtMs = platform::MonotonicMilliseconds();
        state->changed.NotifyAll();
    }
    SetEvent(state->stopPump);
}

// Sends a command into block 1 and waits for its answer for as long as the
// server lives. The command is signalled once: the event stays set until the
// server's wait takes it, and a second signal could make the server answer
// twice, the second answer landing on the next command.
bool SendCommandWhileServerLives(Client::State *state, int32_t command, uint64_t patienceMs = 0) {
    uint64_t deadline = patienceMs == 0 ? 0 : platform::MonotonicMilliseconds() + patienceMs;
    ServiceWriter *input = state->input;
    ChannelBlock *block = input->block;
    StoreShared(&block->command, command);
    StoreShared(&block->reply, static_cast<int32_t>(ReplyNone));
    SetEvent(input->commandEvent);
    for (;;) {
        WaitForSingleObject(input->replyEvent, WaitSliceMs);
        int32_t reply = LoadShared(&block->reply);
        if (reply != ReplyNone) return reply == ReplyDone;
        if (state->ServerEnded() || (deadline != 0 && platform::MonotonicMilliseconds() >= deadline)) {
            ResetEvent(input->commandEvent);
            return false;
        }
    }
}

// Waits until the server has emptied the input ring, in slices, giving up
// when the server has ended. The server wakes a waiting writer only when the
// ring has become empty.
bool WaitForInputRoom(Client::State *state) {
    ServiceWriter *input = state->input;
    ChannelBlock *block = input->block;
    for (;;) {
        if (RingEmpty(block)) return true;
        if (LoadShared(&block->readerWaiting) != 0) {
            StoreShared(&block->readerWaiting, static_cast<uint8_t>(0));
            SetEvent(input->dataEvent);
        }
        ResetEvent(input->spaceEvent);
        // The flag goes up before the last look: a server that empties the
        // ring after that look sees the flag and signals.
        StoreShared(&block->writerWaiting, static_cast<uint8_t>(1));
        if (!RingEmpty(block)) WaitForSingleObject(input->spaceEvent, WaitSliceMs);
        StoreShared(&block->writerWaiting, static_cast<uint8_t>(0));
        if (state->ServerEnded()) return RingEmpty(block);
    }
}

void ReleaseRegion(Client::State *state) {
    delete state->input;
    state->input = nullptr;
    delete state->output;
    state->output = nullptr;
    if (state->regionView != nullptr) UnmapViewOfFile(state->regionView);
    state->regionView = nullptr;
    if (state->region != nullptr) CloseHandle(state->region);
    state->region = nullptr;
    for (HANDLE &event : state->events) {
        if (event != nullptr) CloseHandle(event);
        event = nullptr;
    }
    if (state->alive != nullptr) CloseHandle(state->alive);
    state->alive = nullptr;
    if (state->stopPump != nullptr) CloseHandle(state->stopPump);
    state->stopPump = nullptr;
}

std::string UniqueRegionName() {
    static platform::Mutex counterLock;
    static unsigned counter = 0;
    unsigned number;
    {
        platform::ScopedLock guard(counterLock);
        number = counter++;
    }
    char name[64];
    std::snprintf(name, sizeof name, "nerix-client-%ld-%u-%08llx", platform::CurrentProcessId(), number,
                  static_cast<unsigned long long>(platform::RandomBits() & 0xffffffffull));
    return name;
}

bool PrepareRegion(Client::State *state) {
    const std::string &name = state->regionName;
    state->region = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(ChannelRegionSize), name.c_str());
    if (state->region == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        state->lastError = "cannot create the shared region " + name;
        return false;
    }
    state->regionView = MapViewOfFile(state->region, FILE_MAP_WRITE, 0, 0, 0);
    if (state->regionView == nullptr) {
        state->lastError = "cannot map the shared region " + name;
        return false;
    }
    ChannelBlock *blocks = static_cast<ChannelBlock *>(state->regionView);
    std::memset(blocks, 0, ChannelRegionSize);

    const char *roles[4] = {"space", "data", "command", "reply"};
    for (int index = 0; index < 2; ++index) {
        ChannelBlock &block = blocks[index];
        char *names[4] = {block.spaceEventName, block.dataEventName, block.commandEventName, block.replyEventName};
        for (int role = 0; role < 4; ++role) {
            std::string eventName = EventName(name, index, roles[role]);
            HANDLE event = CreateEventA(nullptr, FALSE, FALSE, eventName.c_str());
            state->events[index * 4 + role] = event;
            if (event == nullptr) {
                state->lastError = "cannot create the event " + eventName;
                return false;
            }
            std::snprintf(names[role], ChannelEventNameSize, "%s", eventName.c_str());
        }
        int32_t ringSize = index == ServerInputBlock ? state->options.inputRingSize : state->options.outputRingSize;
        block.ringSize = ringSize;
    }
    std::string aliveName = name + ".alive";
    state->alive = CreateEventA(nullptr, FALSE, FALSE, aliveName.c_str());
    if (state->alive == nullptr) {
        state->lastError = "cannot create the event " + aliveName;
        return false;
    }
    state->stopPump = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (state->stopPump == nullptr) {
        state->lastError = "cannot create the pump's stop event";
        return false;
    }

    state->input = new ServiceWriter(name.c_str(), ServerInputBlock);
    state->output = new ServiceReader(name.c_str(), ServerOutputBlock);
    if (state->input->block == nullptr || state->output->block == nullptr) {
        state->lastError = "cannot attach to the shared region " + name;
        return false;
    }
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
    if (options.inputRingSize < 2 || options.inputRingSize > ChannelRingCapacity || options.outputRingSize < 2 ||
        options.outputRingSize > ChannelRingCapacity) {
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
    if (options.capturePages) state->pageToken = NewPageToken(platform::RandomBits());

    if (!PrepareRegion(state.get())) {
        ReleaseRegion(state.get());
        return false;
    }
    state->exit.startedAtMs = platform::MonotonicMilliseconds();
    if (!state->process.Launch(options.serverPath, ProtocolPrefix + state->regionName, options.environment,
                               &state->lastError)) {
        ReleaseRegion(state.get());
        return false;
    }
    state->started = true;
    state->exitThread.Start(RunExitWatch, state.get());
    state->pumpThread.Start(RunPump, state.get());

    std::string prologue = SessionPrologue(options, state->pageToken);
    if (!prologue.empty() && !Write(prologue.data(), prologue.size())) {
        state->lastError = "the server ended before it took the session's prologue";
        Close();
        return false;
    }
    return true;
}

bool Client::Write(const void *data, size_t length) {
    if (!state->started || state->closed) return false;
    platform::ScopedLock guard(state->writeLock);
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    while (length > 0) {
        if (state->ServerEnded()) return false;
        DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
        state->input->Write(bytes, &piece);
        bytes += piece;
        length -= piece;
        if (length > 0 && !WaitForInputRoom(state.get())) return false;
    }
    return true;
}

bool Client::Sync() {
    if (!state->started || state->closed) return false;
    {
        platform::ScopedLock guard(state->writeLock);
        // Answered only once the server waits for input again, that is after
        // it has run everything in the ring.
        if (!SendCommandWhileServerLives(state.get(), CmdSync)) return false;
    }
    platform::ScopedLock guard(state->lock);
    while (!RingEmpty(state->output->block) && !state->exit.ended) state->changed.Wait(state->lock, 50);
    return !state->exit.ended;
}

bool Client::Abort() {
    if (!state->started || state->closed) return false;
    platform::ScopedLock guard(state->writeLock);
    return SendCommandWhileServerLives(state.get(), CmdAbort);
}

bool Client::WaitForExit(uint32_t timeoutMs) {
    if (!state->started) return false;
    uint64_t deadline = platform::MonotonicMilliseconds() + timeoutMs;
    platform::ScopedLock guard(state->lock);
    while (!state->exit.ended) {
        uint64_t now = platform::MonotonicMilliseconds();
        if (now >= deadline) return false;
        uint64_t left = deadline - now;
        state->changed.Wait(state->lock, left > 100 ? 100 : static_cast<uint32_t>(left));
    }
    return true;
}

void Client::Close() {
    if (!state->started || state->closed) return;
    if (!state->ServerEnded()) {
        platform::ScopedLock guard(state->writeLock);
        SendCommandWhileServerLives(state.get(), CmdAbort, ShutdownPatienceMs);
    }
    if (!WaitForExit(static_cast<uint32_t>(ShutdownPatienceMs))) {
        state->process.Kill();
        WaitForExit(static_cast<uint32_t>(ShutdownPatienceMs));
    }
    state->exitThread.Join();
    state->pumpThread.Join();
    state->closed = true;
    ReleaseRegion(state.get());
}

void Client::DropAlive() {
    if (state->alive != nullptr) CloseHandle(state->alive);
    state->alive = nullptr;
}

bool Client::Running() const {
    platform::ScopedLock guard(state->lock);
    return state->started && !state->exit.ended;
}

ServerExit Client::ExitStatus() const {
    platform::ScopedLock guard(state->lock);
    return state->exit;
}

std::string Client::RegionName() const { return state->regionName; }

long Client::ServerProcessId() const { return state->started ? state->process.Id() : -1; }

int Client::PagesCaptured() const {
    platform::ScopedLock guard(state->lock);
    return state->pagesCaptured;
}

std::string Client::LastError() const { return state->lastError; }

uint64_t MonotonicMilliseconds() { return platform::MonotonicMilliseconds(); }

}  // namespace nerix
