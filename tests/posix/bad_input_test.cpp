// Bad input the subset answers in its own way, and handle values that never
// come back.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// What Windows answers is in the Win32 case tables (tests/win32). These cases
// are the subset's own: calls it refuses that Windows would carry out, and
// input under which Windows would fault instead of answering.
TEST(BadInput, WhatTheSubsetRefuses) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(mapping && event);

    struct Case {
        const char *title;
        std::function<bool()> fails;  // true when the call reported failure
        DWORD error;
    } cases[] = {
        {"view at an offset",
         [&] { return !MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 4096, 0); }, ERROR_NOT_SUPPORTED},
        {"view with unknown access", [&] { return !MapViewOfFile(mapping, 0x40, 0, 0, 0); },
         ERROR_INVALID_PARAMETER},
        {"open mapping with unknown rights",
         [&] { return !OpenFileMappingA(0x00400000, FALSE, "nxt-none"); }, ERROR_INVALID_PARAMETER},
        {"wait on a null array",
         [&] { return WaitForMultipleObjects(2, nullptr, FALSE, 0) == WAIT_FAILED; },
         ERROR_INVALID_PARAMETER},
        {"wait for all",
         [&] { return WaitForMultipleObjects(1, &event, TRUE, 0) == WAIT_FAILED; },
         ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        SetLastError(0xdead);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(event));
}

// What a handle's value looks like, and that a closed one is refused, is in the
// Win32 case tables (tests/win32, group handles). Windows hands a closed value
// to the next object made; the layer never does, so that a stale handle can
// never reach another object.
TEST(Handles, AClosedValueNeverComesBack) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    HANDLE next = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(next, first);  // the stale value does not name the new event
    EXPECT_FALSE(SetEvent(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(next);
}

}  // namespace
