// Handles, names and the lifetime of named objects: an object lives while some
// process holds a handle to it or, for a mapping, a view of it.
#include "peer_commands.h"
#include "table_peer.h"
#include "table.h"

#include <cstdint>
#include <vector>

namespace Nerix::Test {
namespace {

// The ways a peer can give up its last handle. The enum is scoped, so its CloseHandle doesn't hide
// the function of that name.
enum class Ending { CloseHandle, NormalExit, Kill, Terminate };

// Tells whether a name can be opened right now. The handle is closed again before returning, since
// keeping it would make this process a holder and keep the name alive.
bool OpenByName(bool mapping, const std::string &name, DWORD &error) {
    HANDLE handle = mapping ? OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str())
                            : OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    // Taken before CloseHandle, which may change the last error. The value has meaning for the
    // callers when the open failed.
    error = GetLastError();
    if (handle) CloseHandle(handle);
    return handle != nullptr;
}

void LastHolderGone(Report &report) {
    struct Case {
        const char *title;
        bool mapping;
        Ending ending;
    } cases[] = {
        {"event, handle closed", false, Ending::CloseHandle},
        {"event, holder exits", false, Ending::NormalExit},
        {"event, holder killed", false, Ending::Kill},
        {"event, holder terminates itself", false, Ending::Terminate},
        {"mapping, handle closed", true, Ending::CloseHandle},
        {"mapping, holder exits", true, Ending::NormalExit},
        {"mapping, holder killed", true, Ending::Kill},
        {"mapping, holder terminates itself", true, Ending::Terminate},
    };
    // Each row gets a new name and a new peer, so the peer's first handle is number 0 and nothing
    // is left over from a process that has ended.
    for (const Case &c : cases) {
        report.Case(std::string("last holder gone, the name is gone: ") + c.title);
        std::string name = UniqueName("life");
        TablePeer peer;
        if (!report.Check(peer.Started(), "peer started")) return;
        report.Equal(peer.Value(c.mapping ? "create-mapping " + name + " 4096" : "create-event " + name + " 1 0"),
                     0, "peer creates");
        DWORD error = 0;
        // The view is never unmapped by command. In the row where the handle is closed, the peer
        // lives on with its view, and the name must be gone all the same.
        if (c.mapping) report.Equal(peer.Value("map 0"), 0, "peer maps");
        // Without this check, the later one for a missing name would also pass for an object that
        // could never be opened.
        report.Check(OpenByName(c.mapping, name, error), "opened here while the peer holds it");
        switch (c.ending) {
        case Ending::CloseHandle: report.Equal(peer.Value("close 0"), 1, "peer closes"); break;
        // Here, as in the two cases below, no close is sent first: the handle is still open when
        // the process ends, and its end must release it.
        case Ending::NormalExit: peer.Finish(); break;
        case Ending::Kill: peer.Kill(); break;
        case Ending::Terminate:
            // TerminateProcess from another thread, the main one busy for good.
            peer.Send("terminate-from-thread 7");
            report.Equal(peer.ExitCode(10000), 7, "ended at once with the code given");
            break;
        }
        report.Check(!OpenByName(c.mapping, name, error), "gone");
        // Tells a name that no longer exists from one that is there but refuses to be opened.
        report.Equal(error, ERROR_FILE_NOT_FOUND, "error");
    }
}

// The name goes with the last handle; a view keeps only the memory it maps.
void TheNameGoesWithTheLastHandle(Report &report) {
    report.Case("a mapping's name goes with its last handle, its views stay");
    std::string name = UniqueName("view");
    TablePeer peer;
    if (!report.Check(peer.Started(), "peer started")) return;
    report.Equal(peer.Value("create-mapping " + name + " 4096"), 0, "peer creates");
    report.Equal(peer.Value("map 0"), 0, "peer maps");
    // The peer copies the terminating zero too, so the view can be compared as a string below.
    report.Equal(peer.Value("write 0 kept"), 1, "peer writes");

    // Opened before the peer closes its handle, so that there is no moment without a holder.
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
    if (!report.Check(mapping != nullptr, "opened by name")) return;
    char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!report.Check(view != nullptr, "mapped")) return;
    report.Equal(peer.Value("close 0"), 1, "peer closes its handle");
    DWORD error = 0;
    report.Check(OpenByName(true, name, error), "still named while a handle is open here");
    // This was the last handle in either process. From here on the two views alone keep the
    // memory.
    report.Check(CloseHandle(mapping), "closed here");
    report.Check(!OpenByName(true, name, error), "no name with both views still mapped");
    report.Equal(error, ERROR_FILE_NOT_FOUND, "error");
    report.EqualText(view, "kept", "the view here keeps the bytes");
    // Neither side has a handle or a name any more, so the new bytes can arrive only through the
    // shared pages.
    report.Equal(peer.Value("write 0 later"), 1, "peer writes through its view");
    report.EqualText(view, "later", "both views still share them");
    report.Check(UnmapViewOfFile(view), "unmapped here");
    report.Equal(peer.Value("unmap 0"), 1, "peer unmaps");
}

void CreatingALiveName(Report &report) {
    report.Case("creating a live name joins the object");
    std::string name = UniqueName("join");
    TablePeer holder;
    if (!report.Check(holder.Started(), "peer started")) return;
    report.Equal(holder.Value("create-event " + name + " 1 1"), 0, "peer creates a manual event, set");
    // Asks for an auto event that is unset, the opposite of the peer's on both counts. For an
    // existing object these arguments are ignored, which the two waits below show.
    HANDLE joined = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    report.Check(joined != nullptr, "created here");
    report.Equal(GetLastError(), ERROR_ALREADY_EXISTS, "error");
    report.Equal(WaitForSingleObject(joined, 0), WAIT_OBJECT_0, "the creator's state");
    // An auto event would have been cleared by the wait before and would time out here.
    report.Equal(WaitForSingleObject(joined, 0), WAIT_OBJECT_0, "and its kind: manual");
    // Must come before the kill below: a handle left open here would keep the old object and its
    // name alive.
    report.Check(CloseHandle(joined), "closed");

    report.Case("creating a name whose holder was killed starts fresh");
    holder.Kill();
    HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    report.Check(fresh != nullptr, "created");
    report.Equal(GetLastError(), ERROR_SUCCESS, "error");
    // The old event was set and manual. A time-out shows that none of its state came back with the
    // name.
    report.Equal(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT, "its own state");
    CloseHandle(fresh);
}

// Names are compared byte for byte, and any byte but the backslash may be in
// one: each of these is an object of its own, which another process finds by
// the same name. "Local\" names the folder that plain names are in.
void NamesAsTheyAre(Report &report) {
    report.Case("names hold any byte but the backslash, compared byte for byte");
    const std::string tag = UniqueName("name");
    // All share the tag and differ in what follows, so that folding case, decoding %41 or tidying
    // a path would show. The padded names come to 259 characters: a tag of 20 gets 238 times n and
    // one digit.
    const std::string names[] = {
        tag + "../x", tag + "/a/b", tag + "%41", tag + "A", tag + "a", tag + " \t\xff",
        // The longest names, alike but for their last byte.
        tag + std::string(258 - tag.size(), 'n') + "1", tag + std::string(258 - tag.size(), 'n') + "2",
        tag + std::string(259 - tag.size(), '%'),
    };
    TablePeer peer;
    if (!report.Check(peer.Started(), "peer started")) return;
    std::vector<HANDLE> made;
    for (const std::string &name : names) {
        // Some names hold a tab or a byte outside ASCII, so the report shows a printable form.
        const std::string shown = " [" + Printable(name) + "]";
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        report.Check(event != nullptr, "created" + shown);
        // The earlier events are all still open, so a name taken for one of them would give
        // ERROR_ALREADY_EXISTS.
        report.Equal(GetLastError(), ERROR_SUCCESS, "a name of its own" + shown);
        if (event) made.push_back(event);
        // The peer splits its commands at blanks, so the name goes over in a form that survives
        // that. Both sides add handles in the same order, which makes the third name number 2 in
        // both lists.
        report.Equal(peer.Value("open-event " + PeerNameWord(name)), static_cast<long long>(made.size()) - 1,
                     "the peer opens it" + shown);
    }
    report.Equal(peer.Value("set " + std::to_string(made.size() - 1)), 1, "the peer sets the last");
    report.Equal(WaitForSingleObject(made.back(), 0), WAIT_OBJECT_0, "set here: one object");
    report.Equal(WaitForSingleObject(made.front(), 0), WAIT_TIMEOUT, "and no other");
    for (HANDLE event : made) CloseHandle(event);

    report.Case("a name with the prefix Local\\ is the plain name");
    const std::string local = UniqueName("local");
    HANDLE prefixed = CreateEventA(nullptr, TRUE, FALSE, ("Local\\" + local).c_str());
    report.Check(prefixed != nullptr, "created with the prefix");
    // Closing the handles above left the vector's size as it was, and the peer still holds its
    // nine as numbers 0 to 8. The next one it opens is therefore number 9.
    report.Equal(peer.Value("open-event " + local), static_cast<long long>(made.size()), "the peer opens the plain name");
    HANDLE plain = CreateEventA(nullptr, TRUE, FALSE, local.c_str());
    report.Equal(GetLastError(), ERROR_ALREADY_EXISTS, "created plain here: the same object");
    CloseHandle(plain);
    CloseHandle(prefixed);
}

// A process that opens a name just as another creates or drops it gets the
// whole object or none: never one half made or half gone.
void RacingCreatorsAndOpeners(Report &report) {
    report.Case("six processes creating, opening and closing one name at once");
    const std::string name = UniqueName("hammer");
    TablePeer peers[6];
    // All peers must be up before the first gets its command, or the early ones could be done
    // before the late ones begin.
    for (TablePeer &peer : peers) {
        if (!report.Check(peer.Started(), "peer started")) return;
    }
    // Sent to all before any answer is read, so that the loops overlap. Even rounds create the
    // mapping and odd ones open it; finding no such name is a fault in an even round but not in an
    // odd one.
    for (TablePeer &peer : peers) peer.Send("hammer " + name + " 600");
    for (TablePeer &peer : peers) report.Equal(peer.ReadValue(), 0, "what a peer saw amiss");
    DWORD error = 0;
    // The peers are still running here, but each round closes what it opened, so no handle should
    // be left to hold the name.
    report.Check(!OpenByName(true, name + ".map", error), "the mapping's name is gone with them");
    report.Check(!OpenByName(false, name + ".event", error), "the event's too");
    // Both probes write to the same variable, so this is the error of the event's.
    report.Equal(error, ERROR_FILE_NOT_FOUND, "error");
}

void HandleValues(Report &report) {
    report.Case("handles are multiples of four, and a closed one is refused");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uintptr_t value = reinterpret_cast<uintptr_t>(event);
    report.Check(value != 0 && value % 4 == 0, "value " + std::to_string(value));
    // Windows keeps handles to 32 significant bits, so that 32-bit and 64-bit processes can pass
    // them to each other.
    report.Check(value <= 0xffffffffu, "fits in 32 bits");
    report.Check(CloseHandle(event), "closed");
    SetLastError(0);
    // No handle may be created between the close and these calls: it could get the same value, and
    // the stale handle would then name a live object.
    report.Check(!SetEvent(event), "set after the close");
    report.Equal(GetLastError(), ERROR_INVALID_HANDLE, "error");
    report.Check(!CloseHandle(event), "closed again");
    report.Equal(GetLastError(), ERROR_INVALID_HANDLE, "error");
}

}  // namespace

// Each function makes its own objects and peers, so none relies on what an earlier one left
// behind.
void HandleTables(Report &report) {
    LastHolderGone(report);
    TheNameGoesWithTheLastHandle(report);
    CreatingALiveName(report);
    NamesAsTheyAre(report);
    RacingCreatorsAndOpeners(report);
    HandleValues(report);
}

}  // namespace Nerix::Test
