// File mappings: views in one process, and the same bytes seen by a second one.
#include "table_peer.h"
#include "table.h"

#include <cstring>

namespace Nerix::Test {
namespace {

// INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a file on disk, which
// starts out zero-filled. The caller owns the handle, and gets null on failure.
HANDLE PagingMapping(DWORD size, const char *name = nullptr) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

void SharedAcrossProcesses(Report &report) {
    report.Case("both processes see each other's writes");
    std::string name = UniqueName("share");
    TablePeer peer;
    if (!report.Check(peer.Started(), "peer started")) return;
    report.Equal(peer.Value("create-mapping " + name + " 65536"), 0, "peer creates");
    report.Equal(peer.Value("map 0"), 0, "peer maps");
    // Written before this process joins the mapping, so the text found here later must have come
    // through the shared object.
    report.Equal(peer.Value("write 0 from-peer"), 1, "peer writes");

    HANDLE mapping = PagingMapping(65536, name.c_str());
    report.Check(mapping != nullptr, "created here too");
    report.Equal(GetLastError(), ERROR_ALREADY_EXISTS, "the name existed");
    // A length of 0 maps everything from the offset to the end of the mapping.
    char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!report.Check(view != nullptr, "mapped here")) return;
    report.EqualText(view, "from-peer", "the peer's bytes");
    std::strcpy(view, "from-test");
    // The read command answers with the text itself and not with a value and an error, hence Ask
    // in place of Value.
    report.EqualText(peer.Ask("read 0"), "from-test", "the peer reads ours");

    report.Case("a second view in one process shares the bytes");
    // Both views start at offset 0 of the mapping, so byte 100 is the same byte in each, though
    // the addresses differ.
    char *second = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096));
    if (report.Check(second != nullptr && second != view, "a view of its own")) {
        second[100] = 'x';
        report.Equal(view[100], 'x', "seen through the first");
        report.Check(UnmapViewOfFile(second), "unmapped");
    }
    report.Check(UnmapViewOfFile(view), "unmapped");
    report.Check(CloseHandle(mapping), "closed");
}

void VirtualQueryOfViews(Report &report) {
    HANDLE mapping = PagingMapping(10000);
    // Sizes are rounded up to whole pages of 4096: 10000 bytes take three, which is 12288, and a
    // single byte takes one. Asking for 0 gives the whole mapping and so three pages as well.
    struct Case {
        SIZE_T asked;
        SIZE_T region;
    } cases[] = {{0, 12288}, {10000, 12288}, {4096, 4096}, {1, 4096}};
    for (const Case &c : cases) {
        report.Case("VirtualQuery of a view of " + std::to_string(c.asked) + " bytes of 10000");
        char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, c.asked));
        if (!report.Check(view != nullptr, "mapped")) continue;
        MEMORY_BASIC_INFORMATION facts;
        report.Equal(VirtualQuery(view, &facts, sizeof facts), sizeof facts, "answered");
        report.Check(facts.BaseAddress == view, "base");
        report.Check(facts.AllocationBase == view, "allocation base");
        report.Equal(facts.RegionSize, c.region, "whole pages");
        report.Equal(facts.State, MEM_COMMIT, "state");
        report.Equal(facts.Type, MEM_MAPPED, "type");
        report.Equal(facts.Protect, PAGE_READWRITE, "protection");

        // The last byte of the last page. With three pages it is at 12287, and VirtualQuery rounds
        // that down to the page at 8192.
        char *inside = view + c.region - 1;
        report.Equal(VirtualQuery(inside, &facts, sizeof facts), sizeof facts, "inside: answered");
        report.Check(facts.BaseAddress == view + c.region - 4096, "inside: its page");
        report.Check(facts.AllocationBase == view, "inside: the view's base");
        // The size counts from the queried page and not from the start of the view, so it is one
        // page even in a view of three.
        report.Equal(facts.RegionSize, 4096, "inside: up to the view's end");
        *inside = 1;  // the tail of the last page is usable
        report.Check(UnmapViewOfFile(view), "unmapped");
        SetLastError(0);
        // Once unmapped, the address may be free or already used for something else. The check
        // accepts both, and also a query that fails, but not a mapped view.
        SIZE_T answered = VirtualQuery(view, &facts, sizeof facts);
        report.Check(answered == 0 || facts.State == MEM_FREE || facts.Type != MEM_MAPPED,
                     "after unmapping no view is reported there");
    }
    report.Case("VirtualQuery of a read-only view");
    // The mapping itself is read-write. The protection reported has to follow the access asked for
    // by this view.
    char *readOnly = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION facts;
    report.Equal(VirtualQuery(readOnly, &facts, sizeof facts), sizeof facts, "answered");
    report.Equal(facts.Protect, PAGE_READONLY, "protection");
    report.Check(UnmapViewOfFile(readOnly), "unmapped");
    report.Check(CloseHandle(mapping), "closed");
}

void UnmappingWhatIsNoView(Report &report) {
    HANDLE mapping = PagingMapping(8192);
    char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    // Its address is valid, committed memory that belongs to no view, unlike null, which is no
    // memory at all.
    int onTheStack = 0;
    struct Case {
        const char *title;
        const void *address;
    } cases[] = {{"null", nullptr}, {"the stack", &onTheStack}};
    for (const Case &c : cases) {
        report.Case(std::string("unmapping ") + c.title);
        // Cleared so that the error checked below can't be left over from an earlier call.
        SetLastError(0);
        report.Check(!UnmapViewOfFile(c.address), "refused");
        report.Equal(GetLastError(), ERROR_INVALID_ADDRESS, "error");
    }
    report.Case("unmapping twice");
    // The last byte of the two pages. Had a refused call unmapped the view after all, this write
    // would crash.
    view[8191] = 1;  // still mapped after the refusals
    report.Check(UnmapViewOfFile(view), "first");
    // Nothing is mapped between the two calls, as a new view might land on the same address and
    // make the second one succeed.
    report.Check(!UnmapViewOfFile(view), "second refused");
    report.Equal(GetLastError(), ERROR_INVALID_ADDRESS, "error");
    CloseHandle(mapping);
}

void UnmappingInsideAView(Report &report) {
    // The base address names the view, but any address inside it does as well.
    HANDLE mapping = PagingMapping(8192);
    // Offset 1 is not on a page boundary. Offset 4096 is, but it starts the view's second page and
    // not the view.
    for (size_t offset : {1u, 4096u}) {
        report.Case("unmapping at offset " + std::to_string(offset) + " of a view");
        char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        SetLastError(0);
        report.Check(UnmapViewOfFile(view + offset), "unmapped");
        // Refusing the base shows that the whole view went, and not just the part from the offset
        // on.
        report.Check(!UnmapViewOfFile(view), "the view is gone");
        report.Equal(GetLastError(), ERROR_INVALID_ADDRESS, "error");
    }
    CloseHandle(mapping);
}

void UnnamedMappings(Report &report) {
    report.Case("unnamed mappings, with no name or an empty one, are fresh and private");
    HANDLE first = PagingMapping(4096);
    HANDLE second = PagingMapping(4096, "");
    report.Check(first && second, "created");
    // Speaks for the second creation, the last call to set the error.
    report.Equal(GetLastError(), ERROR_SUCCESS, "no name existed");
    char *a = static_cast<char *>(MapViewOfFile(first, FILE_MAP_WRITE, 0, 0, 0));
    char *b = static_cast<char *>(MapViewOfFile(second, FILE_MAP_WRITE, 0, 0, 0));
    if (report.Check(a && b, "mapped")) {
        // The OR is 0 only if both bytes are.
        report.Equal(a[0] | b[0], 0, "zero-filled");
        a[0] = 'a';
        // With shared memory the letter just written through the other view would show up here.
        report.Equal(b[0], 0, "not shared");
    }
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace

// Only the first of these starts a second process; the others work on views within this one.
void MappingTables(Report &report) {
    SharedAcrossProcesses(report);
    VirtualQueryOfViews(report);
    UnmappingWhatIsNoView(report);
    UnmappingInsideAView(report);
    UnnamedMappings(report);
}

}  // namespace Nerix::Test
