// What VirtualQuery answers where the layer maps nothing. Views, their pages
// and their sharing are in the Win32 case tables (tests/win32, group mappings).
#include <windows.h>

#include <gtest/gtest.h>

namespace {

// Windows describes any address, a free one as MEM_FREE. The layer knows its
// own views only and answers 0 with ERROR_INVALID_ADDRESS for any other
// address, one whose view was just unmapped included.
TEST(Mappings, VirtualQueryRefusesAnAddressOnceItsViewIsUnmapped) {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10000, nullptr);
    ASSERT_NE(mapping, nullptr);
    for (SIZE_T asked : {SIZE_T{0}, SIZE_T{10000}, SIZE_T{4096}, SIZE_T{1}}) {
        SCOPED_TRACE(asked);
        char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, asked));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(UnmapViewOfFile(view));
        MEMORY_BASIC_INFORMATION facts;
        EXPECT_EQ(VirtualQuery(view, &facts, sizeof facts), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    }
    EXPECT_TRUE(CloseHandle(mapping));
}

}  // namespace
