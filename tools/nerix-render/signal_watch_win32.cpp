// The console's Ctrl+C, Ctrl+Break and close events for nerix-render on
// Windows, taken by a console control handler. Traps worked around:
// - Windows runs the handler on a thread of its own, and ends the process
//   as soon as the handler returns for a close, log-off or shut-down event:
//   for those the handler calls back and then waits (at most 4 s, within the
//   5 s Windows gives) until the run has ended and removed its files.
// - There are no signals to block: the server is a GUI program with no
//   console, so the console's Ctrl+C never reaches it, and the run ends it.
// The numbers reported are the POSIX tool's (SIGINT for Ctrl+C and
// Ctrl+Break, SIGHUP for the console going away), so the exit statuses match.
#include <windows.h>

#include "signal_watch.h"

namespace Nerix::RenderTool {

namespace {

constexpr int Interrupt = 2;  // SIGINT
constexpr int HangUp = 1;     // SIGHUP
constexpr DWORD CloseWaitMs = 4000;

SignalWatch *Watching = nullptr;
HANDLE RunEnded = nullptr;

}  // namespace

BOOL WINAPI SignalWatch::OnConsoleEvent(DWORD event) {
    SignalWatch *watch = Watching;
    if (watch == nullptr) return FALSE;
    bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    int signal = closing ? HangUp : Interrupt;
    if (watch->taken.exchange(signal) == 0 && watch->callback) watch->callback(signal);
    if (closing && RunEnded != nullptr) WaitForSingleObject(RunEnded, CloseWaitMs);
    return TRUE;
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::BlockInThisThread() {}

void SignalWatch::Start(std::function<void(int signal)> onSignal) {
    callback = std::move(onSignal);
    RunEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Watching = this;
    SetConsoleCtrlHandler(&SignalWatch::OnConsoleEvent, TRUE);
}

void SignalWatch::Stop() {
    if (stopping.exchange(true)) return;
    if (Watching != this) return;
    // A handler already running keeps its pointer: it only reads `taken` and
    // the callback, which live until this object does.
    SetConsoleCtrlHandler(&SignalWatch::OnConsoleEvent, FALSE);
    if (RunEnded != nullptr) SetEvent(RunEnded);
}

}  // namespace Nerix::RenderTool
