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

struct ServerLoop {
    ChannelReader *reader;
    GsHost *host;
    Nerix::ClientWatch *watch;
};

// Feeds every segment of the input ring to the interpreter in place, and
// releases a segment only once the interpreter has returned from it.
void RunServerLoop(void *context) {
    ServerLoop *loop = static_cast<ServerLoop *>(context);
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
// interpreter, ends it with the tune. The objects it works on live outside it, so a fault that abandons
// the loop's frames still leaves them to be destroyed in order.
void RunGuardedLoop(ChannelReader &reader, GsHost &host, Nerix::ClientWatch &watch) {
    ServerLoop loop = {&reader, &host, &watch};
    try {
        if (RunFaultGuarded(RunServerLoop, &loop) == GuardResult::Faulted) PlayFailureTune();
    } catch (...) {
        PlayFailureTune();
    }
}

void RunServer(const char *regionName, const Settings &settings) {
    ChannelReader reader(regionName, ServerInputBlock);
    ChannelWriter writer(regionName, ServerOutputBlock);
    if (reader.block == nullptr || writer.block == nullptr) return;

    // The interpreter's temporary folder: the client's, or one of our own.
    Nerix::SessionFolder folder;
    if (folder.Adopt() || folder.Create()) folder.Export();
    Nerix::ClearInterpreterOverrides();
    // Destroyed after the host and before the endpoints.
    Nerix::ClientWatch watch(reader.aliveName, folder);
    GsHost host(settings);
    if (host.BindLibrary() && host.BindOutput(&writer, INFINITE) && host.Start()) RunGuardedLoop(reader, host, watch);
    SetShutdownTimeout();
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
