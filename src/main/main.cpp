// The process entry: chooses between serving a client and setup mode, and
// owns the whole server run. Whatever happens, the process ends with 0; the
// failure tune is the only sign of trouble it ever gives.
#include <windows.h>

#include "client_watch.h"
#include "fault_guard.h"
#include "gsapi.h"
#include "names.h"
#include "channel.h"
#include "settings.h"
#include "setup.h"

namespace Nerix {
namespace {

struct FailureTone {
    DWORD frequency;
    DWORD duration;
};
constexpr FailureTone FailureTune[] = {{440, 400}, {400, 400}, {360, 400}, {300, 600}};

void PlayFailureTune() {
    for (const FailureTone &tone : FailureTune) Beep(tone.frequency, tone.duration);
}

// The interpreter runs on a thread of its own, on a stack of this size: the
// main thread's stack is whatever the system or the user's limit made it
// (8 MiB on Debian, 1 MiB on Windows), and the interpreter's own nesting
// limits (a PDF's arrays nest about half a million deep before the
// interpreter calls it an error) need some 32 MiB to unwind. Twice that, so
// that what the interpreter accepts ends as its own error, never as a fault.
constexpr SIZE_T InterpreterStackSize = 64 * 1024 * 1024;

struct ServerLoop {
    ChannelReader *reader;
    GsHost *host;
    Nerix::ClientWatch *watch;
};

// Starts the interpreter, then feeds every segment of the input ring to it in
// place, and releases a segment only once the interpreter has returned from it.
void RunServerLoop(void *context) {
    ServerLoop *loop = static_cast<ServerLoop *>(context);
    if (!loop->host->Start()) return;
    for (;;) {
        loop->watch->LoopWaits(true);
        bool data = loop->reader->WaitForData(INFINITE, nullptr);
        loop->watch->LoopWaits(false);
        if (!data) break;
        const unsigned char *segment = nullptr;
        int32_t length = 0;
        while (loop->reader->Peek(&segment, &length)) {
            loop->host->Run(segment, static_cast<DWORD>(length));
            loop->reader->Consume();
        }
    }
}

// The only guarded region. An abort from the client ends the loop's wait, and
// so the loop, silently; an exception, or a processor fault inside the
// interpreter, ends it with the tune. The objects it works on live outside
// it, so a fault that abandons the loop's frames still leaves them to be
// destroyed in order; after a fault the interpreter is never called again.
void RunGuardedLoop(ChannelReader &reader, GsHost &host, Nerix::ClientWatch &watch) {
    ServerLoop loop = {&reader, &host, &watch};
    try {
        if (RunFaultGuarded(RunServerLoop, &loop) == GuardResult::Faulted) {
            host.AbandonInterpreter();
            PlayFailureTune();
        }
    } catch (...) {
        PlayFailureTune();
    }
}

struct InterpreterRun {
    ChannelReader *reader;
    ChannelWriter *writer;
    Nerix::ClientWatch *watch;
    const Settings *settings;
};

// The host's whole life, the interpreter's exit included, on the large stack.
DWORD WINAPI RunInterpreter(LPVOID context) {
    InterpreterRun *run = static_cast<InterpreterRun *>(context);
    GsHost host(*run->settings);
    host.BindOutput(run->writer, INFINITE);
    if (host.BindLibrary()) RunGuardedLoop(*run->reader, host, *run->watch);
    SetShutdownTimeout();
    return 0;
}

void RunServer(const char *regionName, const Settings &settings) {
    ChannelReader reader(regionName, ServerInputBlock);
    ChannelWriter writer(regionName, ServerOutputBlock);
    if (reader.Block() == nullptr || writer.Block() == nullptr) return;

    // The interpreter's temporary folder: the client's, or one of our own.
    Nerix::SessionFolder folder;
    if (folder.Adopt() || folder.Create()) folder.Export();
    Nerix::ClearInterpreterOverrides();
    // Destroyed after the host and before the endpoints.
    Nerix::ClientWatch watch(reader.AliveName(), folder);
    InterpreterRun run = {&reader, &writer, &watch, &settings};
    HANDLE thread = CreateThread(nullptr, InterpreterStackSize, RunInterpreter, &run,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        // Without a thread the interpreter still runs, on the stack there is.
        RunInterpreter(&run);
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

}  // namespace

// WinMain's work, inside the program's namespace.
int RunProcess(HINSTANCE instance, const char *argumentString) {
    const Settings settings = ReadSettings();

    const char *regionName = RegionNameOfArguments(argumentString);
    if (regionName == nullptr) {
        RunSetupMode(instance, argumentString, settings);
        return 0;
    }
    RunServer(regionName, settings);
    return 0;
}

}  // namespace Nerix

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR argumentString, int) {
    return Nerix::RunProcess(instance, argumentString);
}
