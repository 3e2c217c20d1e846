// Bad input to every call: a Win32 error code, never a crash.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

TEST(BadInput, EveryCallAnswersWithAnErrorCode) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    std::string name = "nxt" + std::to_string(getpid()) + "-bad";
    HANDLE namedEvent = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    HANDLE waitOnly = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    HANDLE modifyOnly = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
    HANDLE namedMapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_TRUE(mapping && event && namedEvent && waitOnly && modifyOnly && namedMapping &&
                readOnly);
    HANDLE sixtyFive[65];
    for (HANDLE &handle : sixtyFive) handle = event;
    MEMORY_BASIC_INFORMATION facts;
    HANDLE forged = reinterpret_cast<HANDLE>(0x123457);

    struct Case {
        const char *title;
        std::function<bool()> fails;  // true when the call reported failure
        DWORD error;
    } cases[] = {
        {"mapping over a file handle",
         [&] { return !CreateFileMappingA(event, nullptr, PAGE_READWRITE, 0, 4096, nullptr); },
         ERROR_INVALID_HANDLE},
        {"mapping of size zero",
         [&] {
             return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0,
                                        nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"mapping with unknown protection",
         [&] {
             return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x1234, 0, 4096, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"mapping of a huge size",
         [&] {
             return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0xffffffff,
                                        0xffffffff, nullptr);
         },
         ERROR_NOT_ENOUGH_MEMORY},
        {"mapping larger than /dev/shm",
         [&] {
             return !CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x4000, 0,
                                        nullptr);
         },
         ERROR_NOT_ENOUGH_MEMORY},
        {"open mapping without a name",
         [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"open mapping with no rights",
         [&] { return !OpenFileMappingA(0, FALSE, name.c_str()); }, ERROR_INVALID_PARAMETER},
        {"open mapping with unknown rights",
         [&] { return !OpenFileMappingA(0x80000000, FALSE, name.c_str()); },
         ERROR_INVALID_PARAMETER},
        {"open mapping that does not exist",
         [&] { return !OpenFileMappingA(FILE_MAP_WRITE, FALSE, (name + "-none").c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"view of null", [&] { return !MapViewOfFile(nullptr, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"view of an event", [&] { return !MapViewOfFile(event, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"view of a forged handle", [&] { return !MapViewOfFile(forged, FILE_MAP_WRITE, 0, 0, 0); },
         ERROR_INVALID_HANDLE},
        {"view past the end", [&] { return !MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4097); },
         ERROR_ACCESS_DENIED},
        {"view at an offset",
         [&] { return !MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 4096, 0); }, ERROR_NOT_SUPPORTED},
        {"view with unknown access", [&] { return !MapViewOfFile(mapping, 0x40, 0, 0, 0); },
         ERROR_INVALID_PARAMETER},
        {"writable view of a read-only handle",
         [&] { return !MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0); }, ERROR_ACCESS_DENIED},
        {"query into null", [&] { return VirtualQuery(&facts, nullptr, sizeof facts) == 0; },
         ERROR_INVALID_PARAMETER},
        {"query into a short buffer", [&] { return VirtualQuery(&facts, &facts, 8) == 0; },
         ERROR_INVALID_PARAMETER},
        {"open event without a name",
         [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, nullptr); }, ERROR_INVALID_PARAMETER},
        {"open event with an empty name", [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, ""); },
         ERROR_INVALID_NAME},
        {"open event with unknown rights",
         [&] { return !OpenEventA(0x80000000, FALSE, name.c_str()); }, ERROR_INVALID_PARAMETER},
        {"open event that does not exist",
         [&] { return !OpenEventA(EVENT_ALL_ACCESS, FALSE, (name + "-none").c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"set null", [&] { return !SetEvent(nullptr); }, ERROR_INVALID_HANDLE},
        {"set a mapping", [&] { return !SetEvent(mapping); }, ERROR_INVALID_HANDLE},
        {"set a closed handle", [&] { return !SetEvent(closed); }, ERROR_INVALID_HANDLE},
        {"set through a wait-only handle", [&] { return !SetEvent(waitOnly); },
         ERROR_ACCESS_DENIED},
        {"reset a forged handle", [&] { return !ResetEvent(forged); }, ERROR_INVALID_HANDLE},
        {"reset through a wait-only handle", [&] { return !ResetEvent(waitOnly); },
         ERROR_ACCESS_DENIED},
        {"wait through a modify-only handle",
         [&] { return WaitForSingleObject(modifyOnly, 0) == WAIT_FAILED; }, ERROR_ACCESS_DENIED},
        {"wait on no handles",
         [&] { return WaitForMultipleObjects(0, &event, FALSE, 0) == WAIT_FAILED; },
         ERROR_INVALID_PARAMETER},
        {"wait on 65 handles",
         [&] { return WaitForMultipleObjects(65, sixtyFive, FALSE, 0) == WAIT_FAILED; },
         ERROR_INVALID_PARAMETER},
        {"wait on a null array",
         [&] { return WaitForMultipleObjects(2, nullptr, FALSE, 0) == WAIT_FAILED; },
         ERROR_INVALID_PARAMETER},
        {"wait for all",
         [&] { return WaitForMultipleObjects(1, &event, TRUE, 0) == WAIT_FAILED; },
         ERROR_NOT_SUPPORTED},
        {"close null", [&] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
        {"close twice", [&] { return !CloseHandle(closed); }, ERROR_INVALID_HANDLE},
        {"close INVALID_HANDLE_VALUE", [&] { return !CloseHandle(INVALID_HANDLE_VALUE); },
         ERROR_INVALID_HANDLE},
        {"close a forged handle", [&] { return !CloseHandle(forged); }, ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        SetLastError(0xdead);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetEvent(event);
    EXPECT_EQ(WaitForMultipleObjects(64, sixtyFive, FALSE, 0), WAIT_OBJECT_0);  // 64 is allowed
    for (HANDLE handle : {mapping, event, namedEvent, waitOnly, modifyOnly, namedMapping, readOnly})
        EXPECT_TRUE(CloseHandle(handle));
}

TEST(Handles, AreSmallMultiplesOfFourAndNeverComeBackAfterAClose) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uintptr_t value = reinterpret_cast<uintptr_t>(first);
    EXPECT_EQ(value % 4, 0u);
    EXPECT_GT(value, 0u);
    EXPECT_LE(value, 0xffffffffu);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE next = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(next, first);  // the stale value does not name the new event
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(next);
}

}  // namespace
