// Threads: the forms of CreateThread the subset takes, and the stack it gives.
// TerminateProcess is in the Win32 case tables (tests/win32, groups handles
// and bad-input) and, for the files it leaves, in object_lifetime_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <pthread.h>

namespace Nerix::Test {
namespace {

DWORD WINAPI MeasureStack(LPVOID parameter) {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    *static_cast<size_t *>(parameter) = size;
    return 0;
}

// A thread handle waited on like an event is in the Win32 case tables
// (tests/win32, group runtime). These cases are the subset's own: the forms of
// the call it refuses, and the stack it gives.
TEST(Threads, OnlyTheCallsPlainFormIsTaken) {
    DWORD id = 0;
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, MeasureStack, nullptr, 0, &id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The server runs the interpreter on a stack it chose: the size asked for is
// the thread's, with either flag, and flags beyond the reservation are refused.
TEST(Threads, AThreadGetsTheStackSizeItAsksFor) {
    constexpr SIZE_T Asked = 64 * 1024 * 1024;
    for (DWORD flags : {DWORD{0}, DWORD{STACK_SIZE_PARAM_IS_A_RESERVATION}}) {
        size_t size = 0;
        HANDLE thread = CreateThread(nullptr, Asked, MeasureStack, &size, flags, nullptr);
        ASSERT_NE(thread, nullptr) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_GE(size, Asked);
    }
    EXPECT_EQ(CreateThread(nullptr, Asked, MeasureStack, nullptr, 0x4 /* CREATE_SUSPENDED */, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace Nerix::Test
