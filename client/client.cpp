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
#include <cstdio>
#include <string>
#include <vector>

#include "block_access.h"
#include "client_state.h"
#include "display_messages.h"
#include "mapping_guard.h"
#include "names.h"
#include "prologue.h"
#include "server_path.h"

namespace nerix {
namespace {

using Nerix::DeviceMessageType;
using Nerix::ImageMessageType;
using Nerix::PageEventMessageType;
using Nerix::ChannelReader;
using Nerix::ChannelWriter;
using detail::OnDeviceMessage;
using detail::OnExtensionMessage;
using detail::OnImageMessage;
using detail::PrepareRegion;
using detail::ProcessOutput;
using detail::ReleaseImage;
using detail::ReleaseRegion;
using detail::ReportFailure;
using detail::RunPump;

// The endpoints ask after every slice whether the server still runs; the
// answer costs a lock, so they ask often and notice an ended server quickly.
constexpr DWORD WaitSliceMs = 100;
// How long a killed server may take to be reaped.
constexpr uint32_t KilledServerEndMs = 10000;

bool StopRequested(Client::State *state) { return WaitForSingleObject(state->stopPump, 0) == WAIT_OBJECT_0; }

std::string RingText(const Nerix::RingSnapshot &ring) {
    return "read position " + std::to_string(ring.readPos) + ", write position " + std::to_string(ring.writePos) +
           ", ring of " + std::to_string(ring.ringSize) + " bytes";
}

// What the server has broken of the region, from any thread; empty while it
// keeps the rules. A ring out of range can never be emptied nor filled: a
// pump that waited for it to empty would wait for ever.
std::string RegionProblem(Client::State *state) {
    // Read first: a region that has shrunk shows it once it has been touched.
    Nerix::RingSnapshot output = Nerix::TakeSnapshot(state->output->Block());
    Nerix::RingSnapshot input = Nerix::TakeSnapshot(state->input->Block());
    if (detail::AnyViewShrank() &&
        (detail::ViewShrank(state->output->View()) || detail::ViewShrank(state->input->View())))
        return "the server shrank the shared region " + state->regionName + " under the client";
    if (!output.Valid()) return "the server left the output ring out of range (" + RingText(output) + ")";
    if (!input.Valid()) return "the server left the input ring out of range (" + RingText(input) + ")";
    return std::string();
}

// The region's problem or a raster's, on the pump thread, which keeps the
// rasters.
std::string ChannelProblem(Client::State *state) {
    std::string problem = RegionProblem(state);
    if (!problem.empty() || !detail::AnyViewShrank()) return problem;
    if (state->shrunkRaster.empty()) {
        for (auto &entry : state->images)
            if (detail::ViewShrank(entry.second.view)) state->shrunkRaster = entry.first;
    }
    if (!state->shrunkRaster.empty())
        return "the server shrank the raster " + state->shrunkRaster + " it had announced, under the client";
    return std::string();
}

// Records the first problem found, from any thread, and wakes the pump,
// which ends the session for it. A Sync or Write that comes after fails.
void NoteBrokenChannel(Client::State *state, const std::string &problem) {
    {
        detail::ScopedLock guard(state->lock);
        if (state->brokenChannel.empty()) state->brokenChannel = problem;
        state->channelBroken = true;
        state->changed.NotifyAll();
    }
    SetEvent(state->stopPump);
}

// Pump thread: whether the server has broken the channel by now.
bool ChannelBroken(Client::State *state) {
    if (state->channelBroken) return true;
    std::string problem = ChannelProblem(state);
    if (problem.empty()) return false;
    NoteBrokenChannel(state, problem);
    return true;
}

// Nothing the server sends can be trusted any more: the session ends here, as
// the server's failure, and its process with it.
void EndBrokenSession(Client::State *state) {
    std::string problem;
    {
        detail::ScopedLock guard(state->lock);
        problem = state->brokenChannel;
        state->lastError = problem;
        // Its end is this failure, not another one.
        state->endRequested = true;
    }
    ReportFailure(state, FailureKind::ServerEnded, 0, problem + "; the session was ended");
    state->process.Kill();
    const uint64_t deadline = detail::MonotonicMilliseconds() + KilledServerEndMs;
    detail::ScopedLock guard(state->lock);
    while (!state->exit.ended && detail::MonotonicMilliseconds() < deadline) state->changed.Wait(state->lock, 100);
}

// A message's handler runs inside the reader's wait, which would end only at
// its next slice: the pump looks at the channel again after each message.
template <Nerix::MessageFunction Handler>
void HandleThenLook(void *messageArea, void *context) {
    Handler(messageArea, context);
    ChannelBroken(static_cast<Client::State *>(context));
}

}  // namespace

namespace detail {

void RunPump(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    ChannelReader *output = state->output;
    for (;;) {
        if (ChannelBroken(state)) {
            EndBrokenSession(state);
            break;
        }
        // A wait that ends on a CmdAbort from the server (which never has one
        // to send) has answered it; the pump ignores it and reads on, as it
        // does after answering a command nobody defined.
        if (!output->WaitForData(INFINITE, state->stopPump)) {
            // A broken channel also sets the stop event: the top of the loop ends it.
            if (!state->channelBroken && StopRequested(state) && output->RingEmpty()) break;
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
    // Views that pages still hold stay until their holds end.
    state->ringViews.clear();
    state->errorLog.End();
    bool unasked;
    ServerExit end;
    {
        detail::ScopedLock guard(state->lock);
        unasked = state->endedUnasked && state->brokenChannel.empty();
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

}  // namespace detail

namespace {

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

// A server that broke the channel counts as gone: the pump's wait ends, and
// the pump ends the session.
bool ServerStillRuns(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    return !state->ServerEnded() && !ChannelBroken(state);
}

// The input's waits also end for a Cancel from another thread.
bool InputWaitGoesOn(void *context) {
    Client::State *state = static_cast<Client::State *>(context);
    if (state->cancelRequested && !state->cancelHoldsInput) return false;
    if (state->ServerEnded() || state->channelBroken) return false;
    std::string problem = RegionProblem(state);
    if (problem.empty()) return true;
    NoteBrokenChannel(state, problem);
    return false;
}

// A Write or Sync that failed says why: cancelled, or how the server ended.
bool Failed(Client::State *state) {
    detail::ScopedLock guard(state->lock);
    std::string problem;
    if (!state->cancelRequested) problem = state->brokenChannel.empty() ? RegionProblem(state) : state->brokenChannel;
    if (state->cancelRequested) state->lastError = "cancelled";
    else if (!problem.empty()) state->lastError = problem;
    else if (state->exit.ended && !state->exit.exited)
        state->lastError = "the server died (signal " + std::to_string(state->exit.signal) + ")";
    else if (state->exit.ended)
        state->lastError = "the server ended with exit code " + std::to_string(state->exit.exitCode);
    else state->lastError = "the server did not take the input";
    return false;
}

}  // namespace

namespace detail {

void ReleaseRegion(Client::State *state) {
    delete state->input;
    state->input = nullptr;
    delete state->output;
    state->output = nullptr;
    state->region.Release();
    if (state->stopPump != nullptr) CloseHandle(state->stopPump);
    state->stopPump = nullptr;
}

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

bool PrepareRegion(Client::State *state) {
    const std::string &name = state->regionName;
    if (!state->region.Create(name.c_str(), state->options.inputRingSize, state->options.outputRingSize)) {
        state->lastError = state->region.Problem() + detail::SharedObjectsPlace();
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
    state->output->SetHandler(ImageMessageType, HandleThenLook<OnImageMessage>, state);
    state->output->SetHandler(DeviceMessageType, HandleThenLook<OnDeviceMessage>, state);
    state->output->SetHandler(PageEventMessageType, HandleThenLook<OnExtensionMessage>, state);
    return true;
}

}  // namespace detail

Client::State::State() = default;

Client::Client() : state(new State) {}

Client::~Client() {
    Close();
    RemoveSessionFolder();
}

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
    if (!detail::GuardServerMappings()) {
        state->lastError = "cannot guard the shared memory against a server that shrinks it";
        return false;
    }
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
    static_assert(LargestRasterRing == Nerix::RasterRingLargest, "the ring's bound is the server's");
    bool ring = options.capturePages && options.rasterRing >= 2 && options.rasterRing <= Nerix::RasterRingLargest;
    setVariable(Nerix::RasterRingVariable, ring ? std::to_string(options.rasterRing).c_str() : "0");
    bool bands = options.capturePages && options.bandBytes > 0;
    setVariable(Nerix::BandBytesVariable, bands ? std::to_string(options.bandBytes).c_str() : "0");
    setVariable(Nerix::BandBuffersVariable, std::to_string(options.bandBuffers).c_str());
    setVariable(Nerix::BandBufferBytesVariable, std::to_string(options.bandBufferBytes).c_str());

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
        if (state->ServerEnded() || state->channelBroken) return Failed(state.get());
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
        while (!state->cancelRequested && !state->exit.ended && !state->channelBroken && !state->output->RingEmpty())
            state->changed.Wait(state->lock, 50);
        ended = state->exit.ended || state->cancelRequested || state->channelBroken;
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

bool Client::RemoveSessionFolder() {
    if (state->started && !state->closed) return false;
    return state->folder.Remove();
}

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
