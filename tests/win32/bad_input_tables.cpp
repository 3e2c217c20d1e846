// What Windows answers to bad input to every call, to the current process's
// pseudo-handle, and to handles opened with fewer rights.
#include "table.h"

#include <functional>

namespace Nerix::Test {
namespace {

// Makes one set of good handles, handles with a single right and values that are no handle at all,
// then runs a table of calls that must each fail with a given error. The bodies of the table
// capture these locals by reference, so they are valid only while this function runs. It gives up
// after the set-up if an object is missing, and ends with the one call at the limit that must
// succeed.
void BadCalls(Report &report) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    // Manual reset and not set at first. No case of the table sets it, so it cannot satisfy the
    // endless waits that pair it with a bad handle.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string name = UniqueName("bad");
    HANDLE namedEvent = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    // This handle and the next open the same event as namedEvent with one right each. Through
    // waitOnly a wait is allowed but setting and resetting are not; through modifyOnly it is the
    // other way round.
    HANDLE waitOnly = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    HANDLE modifyOnly = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    // Needs a name different from the event's: one name cannot stand for both an event and a
    // mapping, as the cases further down check.
    std::string mappingName = name + ".map";
    HANDLE namedMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mappingName.c_str());
    HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, mappingName.c_str());
    // Made last: Windows hands a closed handle's value to the next object made.
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The variable keeps its old value, which then names no object. The cases for a closed handle
    // and for closing twice rest on that.
    CloseHandle(closed);
    report.Case("set-up");
    // A null among these would change the answers expected below: setting through a null waitOnly
    // would give ERROR_INVALID_HANDLE where the table expects ERROR_ACCESS_DENIED.
    if (!report.Check(mapping && event && namedEvent && waitOnly && modifyOnly && namedMapping && readOnly,
                      "objects made"))
        return;
    // The same event 65 times, one more than MAXIMUM_WAIT_OBJECTS allows. The array serves both
    // sides of the limit: the table passes all 65 and expects a refusal, the check after the table
    // passes the first 64.
    HANDLE sixtyFive[65];
    for (HANDLE &handle : sixtyFive) handle = event;
    MEMORY_BASIC_INFORMATION facts;
    // A value that no call returned. It is a multiple of four, as real handle values are, so its
    // form alone does not give it away.
    HANDLE forged = reinterpret_cast<HANDLE>(0x123454);
    int onTheStack = 0;
    // The address of a live variable, so the memory behind it is readable, yet it is still no
    // handle of this process.
    HANDLE pointer = reinterpret_cast<HANDLE>(&onTheStack);
    // Built from the unique name but never created. It serves as the name that is not found, and
    // below as the folder that does not exist.
    std::string missing = name + "-none";
    std::string tooLong(300, 'x');  // beyond MAX_PATH, which the ANSI calls convert at most
    // A backslash separates folders of objects; this one names no folder.
    std::string inNoFolder = missing + "\\x";

    // The call sits in a function so that it runs in the loop, after the last error has been
    // reset, and not while the table is built. The functions hide how each call reports failure: a
    // null handle or view, FALSE, WAIT_FAILED, or a length of 0 from VirtualQuery.
    struct Case {
        const char *title;
        std::function<bool()> fails;  // true when the call reported failure
        DWORD error;
        const char *wineFault = nullptr;  // why Wine answers otherwise (docs/wine.md)
    } cases[] = {
        {"mapping over an event handle",
         [&] { return !CreateFileMappingA(event, nullptr, PAGE_READWRITE, 0, 4096, nullptr); },
         ERROR_INVALID_HANDLE},
        {"mapping of size zero",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"mapping with unknown protection",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x1234, 0, 4096, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"mapping of a huge size",
         [&] {
             // Closed if made, or a later case's closed handle would name it.
             HANDLE made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0xffffffff,
                                              0xffffffff, nullptr);
             // Runs only when the call succeeded, so on the expected failure it cannot replace the
             // error that the loop reads.
             if (made) CloseHandle(made);
             return made == nullptr;
         },
         ERROR_NOT_ENOUGH_MEMORY, "Wine makes a mapping of the largest size"},
        {"mapping of 64 TiB",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x4000, 0, nullptr); },
         ERROR_NOT_ENOUGH_MEMORY},
        {"open mapping without a name", [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"open mapping with an empty name", [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, ""); },
         ERROR_INVALID_HANDLE},
        {"open mapping that does not exist", [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, missing.c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"event with a name of 300 characters", [&] { return !CreateEventA(nullptr, TRUE, FALSE, tooLong.c_str()); },
         ERROR_FILENAME_EXCED_RANGE},
        {"mapping with a name of 300 characters",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, tooLong.c_str()); },
         ERROR_FILENAME_EXCED_RANGE},
        {"open event with a name of 300 characters",
         [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, tooLong.c_str()); }, ERROR_FILENAME_EXCED_RANGE},
        {"open mapping with a name of 300 characters",
         [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, tooLong.c_str()); }, ERROR_FILENAME_EXCED_RANGE},
        {"event in a folder that does not exist",
         [&] { return !CreateEventA(nullptr, TRUE, FALSE, inNoFolder.c_str()); }, ERROR_PATH_NOT_FOUND},
        {"mapping in a folder that does not exist",
         [&] {
             return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, inNoFolder.c_str());
         },
         ERROR_PATH_NOT_FOUND},
        {"open event in a folder that does not exist",
         [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, inNoFolder.c_str()); }, ERROR_PATH_NOT_FOUND},
        {"open mapping in a folder that does not exist",
         [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, inNoFolder.c_str()); }, ERROR_PATH_NOT_FOUND},
        // Events and mappings share one namespace.
        {"mapping under an event's name",
         [&] { return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()); },
         ERROR_INVALID_HANDLE},
        {"open an event as a mapping", [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()); },
         ERROR_INVALID_HANDLE},
        {"event under a mapping's name", [&] { return !CreateEventA(nullptr, TRUE, FALSE, mappingName.c_str()); },
         ERROR_INVALID_HANDLE},
        {"open a mapping as an event", [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, mappingName.c_str()); },
         ERROR_INVALID_HANDLE},
        {"view of null", [&] { return !MapViewOfFile(nullptr, FILE_MAP_WRITE, 0, 0, 0); }, ERROR_INVALID_HANDLE},
        {"view of an event", [&] { return !MapViewOfFile(event, FILE_MAP_WRITE, 0, 0, 0); }, ERROR_INVALID_HANDLE},
        {"view of a forged handle", [&] { return !MapViewOfFile(forged, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"view past the end", [&] { return !MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4097); },
         ERROR_ACCESS_DENIED},
        {"writable view of a read-only handle", [&] { return !MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_ACCESS_DENIED},
        {"query into null", [&] { return VirtualQuery(&facts, nullptr, sizeof facts) == 0; }, ERROR_NOACCESS},
        {"query into a short buffer", [&] { return VirtualQuery(&facts, &facts, 8) == 0; }, ERROR_BAD_LENGTH},
        {"open event without a name", [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, nullptr); },
         ERROR_INVALID_PARAMETER},
        // The empty name is the folder of named objects itself, of another type.
        {"open event with an empty name", [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, ""); },
         ERROR_INVALID_HANDLE},
        {"open event that does not exist", [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, missing.c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"set null", [&] { return !SetEvent(nullptr); }, ERROR_INVALID_HANDLE},
        {"set a mapping", [&] { return !SetEvent(mapping); }, ERROR_INVALID_HANDLE},
        {"set a closed handle", [&] { return !SetEvent(closed); }, ERROR_INVALID_HANDLE},
        {"set INVALID_HANDLE_VALUE", [&] { return !SetEvent(INVALID_HANDLE_VALUE); }, ERROR_INVALID_HANDLE},
        {"set through a wait-only handle", [&] { return !SetEvent(waitOnly); }, ERROR_ACCESS_DENIED},
        {"reset a forged handle", [&] { return !ResetEvent(forged); }, ERROR_INVALID_HANDLE},
        {"reset through a wait-only handle", [&] { return !ResetEvent(waitOnly); }, ERROR_ACCESS_DENIED},
        {"wait through a modify-only handle", [&] { return WaitForSingleObject(modifyOnly, 0) == WAIT_FAILED; },
         ERROR_ACCESS_DENIED},
        {"wait on null", [&] { return WaitForSingleObject(nullptr, INFINITE) == WAIT_FAILED; }, ERROR_INVALID_HANDLE},
        {"wait on a closed handle", [&] { return WaitForSingleObject(closed, INFINITE) == WAIT_FAILED; },
         ERROR_INVALID_HANDLE},
        // A mapping's handle has no right to wait, which is checked first.
        {"wait on a mapping", [&] { return WaitForSingleObject(mapping, INFINITE) == WAIT_FAILED; },
         ERROR_ACCESS_DENIED},
        {"wait on a forged handle", [&] { return WaitForSingleObject(forged, INFINITE) == WAIT_FAILED; },
         ERROR_INVALID_HANDLE},
        {"wait on a pointer", [&] { return WaitForSingleObject(pointer, INFINITE) == WAIT_FAILED; },
         ERROR_INVALID_HANDLE},
        {"wait on a good and a closed handle",
         [&] {
             // The bad handle stands second, behind a good one that is not set. The whole array is
             // checked before any waiting starts, so the call fails at once in spite of INFINITE.
             HANDLE both[2] = {event, closed};
             return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_FAILED;
         },
         ERROR_INVALID_HANDLE},
        {"wait on a good and a null handle",
         [&] {
             HANDLE both[2] = {event, nullptr};
             return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_FAILED;
         },
         ERROR_INVALID_HANDLE},
        {"wait on a good handle and a pointer",
         [&] {
             HANDLE both[2] = {event, pointer};
             return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_FAILED;
         },
         ERROR_INVALID_HANDLE},
        {"wait on a mapping and a closed handle: the first fault counts",
         [&] {
             // The order matters here: the mapping at index 0 lacks the right to wait and gives
             // ERROR_ACCESS_DENIED, while the closed handle at index 1 would give
             // ERROR_INVALID_HANDLE. Swapped, the expected error would be the other one.
             HANDLE both[2] = {mapping, closed};
             return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_FAILED;
         },
         ERROR_ACCESS_DENIED},
        {"wait on a good and a forged handle",
         [&] {
             HANDLE both[2] = {event, forged};
             return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_FAILED;
         },
         ERROR_INVALID_HANDLE},
        {"wait on no handles", [&] { return WaitForMultipleObjects(0, &event, FALSE, 0) == WAIT_FAILED; },
         ERROR_INVALID_PARAMETER},
        {"wait on 65 handles", [&] { return WaitForMultipleObjects(65, sixtyFive, FALSE, 0) == WAIT_FAILED; },
         ERROR_INVALID_PARAMETER},
        {"terminate a forged handle", [&] { return !TerminateProcess(forged, 1); }, ERROR_INVALID_HANDLE},
        {"terminate an event", [&] { return !TerminateProcess(event, 1); }, ERROR_INVALID_HANDLE},
        {"close null", [&] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
        {"close twice", [&] { return !CloseHandle(closed); }, ERROR_INVALID_HANDLE},
        {"close a forged handle", [&] { return !CloseHandle(forged); }, ERROR_INVALID_HANDLE},
    };
    // Since each call is expected to fail, the cases leave the shared handles as they found them
    // and none builds on the result of another.
    for (const Case &c : cases) {
        report.Case(c.title, c.wineFault);
        // A marker that differs from the errors in the table. Many neighbouring cases expect the
        // same error, so without it a call that failed without setting an error could pass on the
        // one left by the case before.
        SetLastError(0xdead);
        DWORD start = GetTickCount();
        report.Check(c.fails(), "fails");
        report.Equal(GetLastError(), c.error, "error");
        // The unsigned difference stays right when the tick count wraps: from 0xfffffff0 to 0x10
        // it is 0x20, which is 32 ms. The limit is wide enough for a slow machine, yet shows a
        // call that waited before it failed.
        report.Check(GetTickCount() - start < 5000, "at once");
    }
    report.Case("64 handles are allowed");
    // Manual reset keeps the event set, so all 64 entries are ready and the wait returns the
    // lowest index, 0, as WAIT_OBJECT_0.
    SetEvent(event);
    report.Equal(WaitForMultipleObjects(64, sixtyFive, FALSE, 0), WAIT_OBJECT_0, "wait");
    // The closed handle is left out, as it was closed during the set-up. The named event goes away
    // only with the last of its three handles.
    for (HANDLE handle : {mapping, event, namedEvent, waitOnly, modifyOnly, namedMapping, readOnly})
        CloseHandle(handle);
}

// Uses the value as a handle in waits, alone and beside an event, then closes it and waits again
// to see that it still means the same.
void CurrentProcessHandle(Report &report) {
    // INVALID_HANDLE_VALUE is what GetCurrentProcess returns: a process, which
    // cannot end while it waits, and a pseudo-handle, which closing leaves alone.
    report.Case("INVALID_HANDLE_VALUE is the current process");
    DWORD start = GetTickCount();
    report.Equal(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_TIMEOUT, "wait, no time-out");
    report.Equal(WaitForSingleObject(INVALID_HANDLE_VALUE, 100), WAIT_TIMEOUT, "wait, 100 ms");
    // The tick count moves in steps of up to about 16 ms, so a full wait can measure one step
    // short. A measured 94 ms passes as 110, while 80 ms fails as 96.
    report.Check(GetTickCount() - start + 16 >= 100, "waited the time-out");
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE both[2] = {INVALID_HANDLE_VALUE, event};
    // The process at index 0 is not signalled, so the set event at index 1 ends the wait and the
    // result is WAIT_OBJECT_0 + 1.
    report.Equal(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0 + 1, "beside an event that is set");
    report.Check(CloseHandle(INVALID_HANDLE_VALUE), "closed");
    report.Equal(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_TIMEOUT, "still there after the close");
    report.Check(SetEvent(event), "another handle works after it");
    CloseHandle(event);
}

// Opens one mapping and one event again by name, with different rights each time, and tries what
// each handle then allows. The two handles made first stay open throughout, because a named object
// vanishes with its last handle.
void OpeningRights(Report &report) {
    std::string name = UniqueName("rights");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    // Set from the start and manual reset, so a successful wait does not use it up and no case
    // depends on the one before. The suffix keeps its name apart from the mapping's.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, (name + ".event").c_str());
    // Generic rights are translated into the object type's own rights on opening. That is why
    // GENERIC_READ lets a mapping be read but lets an event be neither waited on nor set.
    const DWORD genericRead = 0x80000000, genericWrite = 0x40000000, genericAll = 0x10000000;
    struct Case {
        const char *title;
        DWORD rights;
        // The rights do not include one another: a handle opened with FILE_MAP_WRITE alone gives a
        // write view but is refused a read view.
        bool mapsRead, mapsWrite;
    } mappingCases[] = {
        {"no rights", 0, false, false},
        {"FILE_MAP_READ", FILE_MAP_READ, true, false},
        {"FILE_MAP_WRITE", FILE_MAP_WRITE, false, true},
        {"GENERIC_READ", genericRead, true, false},
        {"GENERIC_WRITE", genericWrite, false, true},
        {"GENERIC_ALL", genericAll, true, true},
    };
    for (const Case &c : mappingCases) {
        report.Case(std::string("a mapping opened with ") + c.title);
        // Opening with no rights still succeeds; the refusal comes only when the handle is used.
        HANDLE opened = OpenFileMappingA(c.rights, FALSE, name.c_str());
        if (!report.Check(opened != nullptr, "opened")) continue;
        struct View {
            DWORD access;
            bool allowed;
        } views[] = {{FILE_MAP_READ, c.mapsRead}, {FILE_MAP_WRITE, c.mapsWrite}};
        for (const View &v : views) {
            // In the case without rights both views are refused in a row, so the error of the
            // first must not count for the second.
            SetLastError(0);
            // Offset 0 and size 0 map the whole 4096 bytes, so only the rights can decide the
            // outcome.
            void *view = MapViewOfFile(opened, v.access, 0, 0, 0);
            std::string what = v.access == FILE_MAP_READ ? "read view" : "write view";
            report.Check((view != nullptr) == v.allowed, what + (v.allowed ? " allowed" : " refused"));
            if (!v.allowed) report.Equal(GetLastError(), ERROR_ACCESS_DENIED, what + " error");
            if (view) UnmapViewOfFile(view);
        }
        CloseHandle(opened);
    }
    struct EventCase {
        const char *title;
        DWORD rights;
        bool waits, sets;
    } eventCases[] = {
        {"no rights", 0, false, false},
        {"SYNCHRONIZE", SYNCHRONIZE, true, false},
        {"GENERIC_READ", genericRead, false, false},
        {"GENERIC_WRITE", genericWrite, false, true},
        {"GENERIC_ALL", genericAll, true, true},
    };
    for (const EventCase &c : eventCases) {
        report.Case(std::string("an event opened with ") + c.title);
        HANDLE opened = OpenEventA(c.rights, FALSE, (name + ".event").c_str());
        if (!report.Check(opened != nullptr, "opened")) continue;
        SetLastError(0);
        // The event is always set here, so a zero time-out is enough, and a failed wait can only
        // come from the missing right.
        report.Equal(WaitForSingleObject(opened, 0), c.waits ? WAIT_OBJECT_0 : WAIT_FAILED, "wait");
        if (!c.waits) report.Equal(GetLastError(), ERROR_ACCESS_DENIED, "wait error");
        // A refused wait leaves ERROR_ACCESS_DENIED behind, the very error that a refused SetEvent
        // is checked for next.
        SetLastError(0);
        // Setting an event that is already set succeeds and changes nothing, so this tests the
        // right alone and leaves the next case's wait as it was.
        report.Check(SetEvent(opened) == (c.sets ? TRUE : FALSE), c.sets ? "set allowed" : "set refused");
        if (!c.sets) report.Equal(GetLastError(), ERROR_ACCESS_DENIED, "set error");
        CloseHandle(opened);
    }
    CloseHandle(mapping);
    CloseHandle(event);
}

}  // namespace

// The entry point of these tables. Each part makes its own objects under unique names and shares
// only the report, so none needs another to have run first.
void BadInputTables(Report &report) {
    BadCalls(report);
    CurrentProcessHandle(report);
    OpeningRights(report);
}

}  // namespace Nerix::Test
