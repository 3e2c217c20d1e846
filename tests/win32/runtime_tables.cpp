// Threads and the process's runtime: a thread handle is waited on like an
// event, the module's file name is cut short the documented way, the C
// runtime's counted printing and case-blind comparisons, the tick count and
// Beep's range of frequencies.
#include "table.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace Nerix::Test {
namespace {

// Holds the thread back until the checks on a running thread are done. It is not set back to
// false, so ThreadHandles can see a running thread only once per process.
std::atomic<bool> Release{false};

// Writes to the caller's variable, which must outlive the thread. The write comes before the
// return, so whoever has waited for the handle may read it.
DWORD WINAPI WaitForRelease(LPVOID parameter) {
    while (!Release.load()) Pause(1);
    *static_cast<int *>(parameter) = 42;
    return 0;
}

void ThreadHandles(Report &report) {
    report.Case("a thread handle is signalled once its routine has returned");
    int result = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitForRelease, &result, 0, nullptr);
    if (!report.Check(thread != nullptr, "created, error " + std::to_string(GetLastError()))) return;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event is never set and comes first, so a wait that ends because of the thread must
    // answer index 1.
    HANDLE both[2] = {event, thread};
    report.Equal(WaitForSingleObject(thread, 50), WAIT_TIMEOUT, "running");
    report.Equal(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT, "running, with an event");
    // A thread is no event to set or reset.
    SetLastError(0);
    report.Check(!SetEvent(thread), "set refused");
    report.Equal(GetLastError(), ERROR_INVALID_HANDLE, "error");
    report.Check(!ResetEvent(thread), "reset refused");
    Release = true;
    report.Equal(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0, "returned");
    report.Equal(result, 42, "its routine ran to the end");
    report.Equal(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1, "with an event: the thread");
    // A wait does not use up a thread's signal, as it would that of an auto-reset event.
    report.Equal(WaitForSingleObject(thread, 0), WAIT_OBJECT_0, "it stays signalled");
    report.Check(CloseHandle(thread), "thread closed");
    report.Check(CloseHandle(event), "event closed");
}

// Reads the whole name first, as the measure for the cut one.
void ModuleFileName(Report &report) {
    report.Case("the module's file name, whole");
    char full[4096];
    DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), full, sizeof full);
    report.Check(length > 0, "answered");
    report.Equal(length, static_cast<long long>(std::strlen(full)), "the length without the terminator");

    report.Case("the module's file name into a short buffer: cut");
    char small[8];
    // Filled with a letter, so that a zero in the last byte can only come from the call.
    std::memset(small, 'x', sizeof small);
    SetLastError(0);
    report.Equal(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small, "the buffer's size");
    report.Equal(GetLastError(), ERROR_INSUFFICIENT_BUFFER, "error");
    // Compares 7 of the 8 bytes. The last one depends on the terminator and has a case of its own,
    // where Wine differs.
    report.Check(std::strncmp(full, small, 7) == 0, "the name's start");
    // Wine fills the whole buffer with the name, as Windows XP did; later
    // Windows puts the terminator in the last byte, and so does our layer.
    report.Case("the module's file name into a short buffer: terminated",
                "Wine leaves a name cut short unterminated, as Windows XP did");
    report.Equal(small[7], '\0', "terminated");

    report.Case("the module's file name into no buffer");
    SetLastError(0);
    report.Equal(GetModuleFileNameA(nullptr, small, 0), 0, "nothing written");
    report.Equal(GetLastError(), ERROR_INSUFFICIENT_BUFFER, "error");
}

// The buffer is refilled with '#' before each call, which shows how far the call wrote.
void CountedPrinting(Report &report) {
    char buffer[8];
    report.Case("_snprintf of what fits");
    std::memset(buffer, '#', sizeof buffer);
    report.Equal(_snprintf(buffer, 8, "%s", "abc"), 3, "its length");
    report.EqualText(buffer, "abc", "written and terminated");
    report.Case("_snprintf of what fits exactly: no terminator");
    std::memset(buffer, '#', sizeof buffer);
    // Eight characters fill the buffer and leave no room for a terminator, so the result is read
    // by its length and never as a C string.
    report.Equal(_snprintf(buffer, 8, "%s", "abcdefgh"), 8, "its length");
    report.EqualText(std::string(buffer, 8), "abcdefgh", "the whole buffer written");
    report.Case("_snprintf of too much: -1 and the buffer filled");
    std::memset(buffer, '#', sizeof buffer);
    // The number prints as the 8 digits 1234abcd; with a count of 4 the first half is written and
    // the other four bytes stay '#'.
    report.Equal(_snprintf(buffer, 4, "%08x", 0x1234abcdu), -1, "failed");
    report.EqualText(std::string(buffer, 8), "1234####", "the count written, nothing beyond");
}

void CaseBlindComparison(Report &report) {
    report.Case("_strnicmp and _stricmp fold ASCII letters only");
    report.Equal(_strnicmp("NERIX.EXE", "nerix.exe", 9), 0, "a file name in two cases");
    // The count of 3 ends the comparison before X and y, which differ.
    report.Equal(_strnicmp("abcX", "ABCy", 3), 0, "only the count compared");
    report.Check(_strnicmp("abc", "abd", 3) != 0, "a different letter");
    // The two bytes are a capital and its small letter in Latin-1, so folding by such a locale
    // would make them equal.
    report.Check(_strnicmp("\xc9", "\xe9", 1) != 0, "a byte beyond ASCII is not folded");
    report.Equal(_stricmp("Software", "SOFTWARE"), 0, "_stricmp in two cases");
    report.Check(_stricmp("a", "ab") < 0, "a prefix sorts first");
}

void TickCount(Report &report) {
    report.Case("the tick count moves with the time");
    DWORD before = GetTickCount();
    Pause(120);
    // The unsigned difference stays right when the count wraps: from 0xFFFFFFF0 to 0x68 it is 120.
    DWORD elapsed = GetTickCount() - before;
    // The lower bound is under 120 because the tick count moves in steps of several milliseconds;
    // the upper one leaves room for a busy machine.
    report.Check(elapsed >= 110, "a pause of 120 ms, took " + std::to_string(elapsed));
    report.Check(elapsed < 5000, "and not far longer, took " + std::to_string(elapsed));
}

void Beeps(Report &report) {
    // Wine's Beep takes any frequency and returns at once (docs/wine.md), so
    // these cases count on our layer only.
    report.Case("Beep refuses a frequency below 37 Hz", "Wine's Beep takes any frequency");
    SetLastError(0);
    // 36 is the highest frequency below the accepted range, so this tests the limit itself.
    report.Check(!Beep(36, 10), "refused");
    report.Equal(GetLastError(), ERROR_INVALID_PARAMETER, "error");
    report.Case("Beep lasts its duration", "Wine's Beep returns at once");
    DWORD before = GetTickCount();
    // Beep returns when the sound has ended, so the ticks around the call measure its length; 10
    // ms are allowed for the coarse count.
    report.Check(Beep(440, 150), "played");
    DWORD took = GetTickCount() - before;
    report.Check(took >= 140, "150 ms, took " + std::to_string(took));
}

}  // namespace

// The tables share no state, so their order does not matter.
void RuntimeTables(Report &report) {
    ThreadHandles(report);
    ModuleFileName(report);
    CountedPrinting(report);
    CaseBlindComparison(report);
    TickCount(report);
    Beeps(report);
}

}  // namespace Nerix::Test
