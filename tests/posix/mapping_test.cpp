// VirtualQuery of views, and what it answers where the layer mapped nothing.
// Sharing and unmapping are in the Win32 case tables (tests/win32).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Mappings, VirtualQueryReportsTheViewRoundedToPages) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10000, nullptr);
    ASSERT_NE(mapping, nullptr);
    struct Case {
        SIZE_T asked;
        SIZE_T region;
    } cases[] = {{0, 12288}, {10000, 12288}, {4096, 4096}, {1, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, c.asked));
        ASSERT_NE(view, nullptr);
        MEMORY_BASIC_INFORMATION facts;
        ASSERT_EQ(VirtualQuery(view, &facts, sizeof facts), sizeof facts);
        EXPECT_EQ(facts.BaseAddress, view);
        EXPECT_EQ(facts.AllocationBase, view);
        EXPECT_EQ(facts.RegionSize, c.region);
        EXPECT_EQ(facts.State, static_cast<DWORD>(MEM_COMMIT));
        EXPECT_EQ(facts.Type, static_cast<DWORD>(MEM_MAPPED));
        EXPECT_EQ(facts.Protect, static_cast<DWORD>(PAGE_READWRITE));

        // An address inside the view: its page up to the view's end.
        char *inside = view + c.region - 1;
        ASSERT_EQ(VirtualQuery(inside, &facts, sizeof facts), sizeof facts);
        EXPECT_EQ(facts.BaseAddress, view + c.region - 4096);
        EXPECT_EQ(facts.AllocationBase, view);
        EXPECT_EQ(facts.RegionSize, 4096u);
        *inside = 1;  // the tail of the last page is usable, as on Windows

        EXPECT_TRUE(UnmapViewOfFile(view));
        EXPECT_EQ(VirtualQuery(view, &facts, sizeof facts), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    }
    char *readOnly = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION facts;
    ASSERT_EQ(VirtualQuery(readOnly, &facts, sizeof facts), sizeof facts);
    EXPECT_EQ(facts.Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_TRUE(UnmapViewOfFile(readOnly));
    EXPECT_TRUE(CloseHandle(mapping));
}

}  // namespace
