// File mappings: sharing across processes, views, VirtualQuery.
#include "peer_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Mappings, BothProcessesSeeEachOthersWrites) {
    std::string name = UniqueName("share");
    PeerProcess peer;
    ASSERT_EQ(peer.Value("create-mapping " + name + " 65536"), 0);
    ASSERT_EQ(peer.Value("map 0"), 0);
    ASSERT_EQ(peer.Value("write 0 from-peer"), 0);

    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                        name.c_str());
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "from-peer");
    std::strcpy(view, "from-test");
    EXPECT_EQ(peer.Ask("read 0"), "from-test");

    // A second view in the same process shares the same bytes.
    char *second = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, view);
    second[65535 % 4096] = 'x';
    EXPECT_EQ(view[65535 % 4096], 'x');
    EXPECT_TRUE(UnmapViewOfFile(second));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(mapping));
}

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

TEST(Mappings, UnmappingWhatIsNotAViewFails) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    int onTheStack = 0;
    const void *notViews[] = {nullptr, &onTheStack, view + 1, view + 4096};
    for (const void *address : notViews) {
        SetLastError(0);
        EXPECT_FALSE(UnmapViewOfFile(address));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    }
    view[8191] = 1;  // still mapped after the refusals
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    CloseHandle(mapping);
}

TEST(Mappings, AnUnnamedMappingIsFreshAndPrivate) {
    HANDLE first =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    HANDLE second =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    char *a = static_cast<char *>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
    char *b = static_cast<char *>(MapViewOfFile(second, FILE_MAP_WRITE, 0, 0, 0));
    a[0] = 'a';
    EXPECT_EQ(b[0], 0);
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace
