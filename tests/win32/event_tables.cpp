// Events and waits: in one process, and a second process setting or taking them.
#include "table_peer.h"
#include "table.h"

#include <atomic>

namespace Nerix::Test {
namespace {

// Owns up to three unnamed events of one reset kind, all created unset, and closes them when it
// goes out of scope. Copying is deleted because two copies would close the same handles. The count
// must not pass 3, the size of the array.
class Events {
public:
    Events(int count, BOOL manual) : count_(count) {
        for (int i = 0; i < count_; ++i) handles_[i] = CreateEventA(nullptr, manual, FALSE, nullptr);
    }
    ~Events() {
        for (int i = 0; i < count_; ++i) CloseHandle(handles_[i]);
    }
    Events(const Events &) = delete;
    Events &operator=(const Events &) = delete;
    HANDLE operator[](int i) const { return handles_[i]; }
    // The handles lie side by side as WaitForMultipleObjects wants them, so a result of
    // WAIT_OBJECT_0 + i means the event that operator[] gives for i.
    const HANDLE *All() const { return handles_; }

private:
    int count_;
    HANDLE handles_[3] = {};
};

void ResetKinds(Report &report) {
    // Both kinds go through the same calls; the second wait after the sets is where their expected
    // results part.
    for (BOOL manual : {TRUE, FALSE}) {
        report.Case(manual ? "manual reset" : "auto reset");
        HANDLE event = CreateEventA(nullptr, manual, FALSE, nullptr);
        report.Check(event != nullptr, "created");
        report.Equal(WaitForSingleObject(event, 0), WAIT_TIMEOUT, "not set at first");
        report.Check(SetEvent(event), "set while nobody waits");
        // An event is a flag and not a counter, so this set adds nothing to the one before it.
        report.Check(SetEvent(event), "set twice");
        report.Equal(WaitForSingleObject(event, 0), WAIT_OBJECT_0, "the remembered signal");
        report.Equal(WaitForSingleObject(event, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT,
                     "a second wait: set twice is one signal, which an auto event gives once");
        // The auto event was already unset by the first successful wait, and resetting it again
        // must still succeed.
        report.Check(ResetEvent(event), "reset");
        report.Equal(WaitForSingleObject(event, 0), WAIT_TIMEOUT, "after the reset");
        report.Check(CloseHandle(event), "closed");
    }
    report.Case("created set");
    HANDLE initiallySet = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    report.Equal(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0, "first wait");
    report.Equal(WaitForSingleObject(initiallySet, 0), WAIT_TIMEOUT, "second wait");
    CloseHandle(initiallySet);
}

// The manual events are set from the highest index down, so the expected answer moves from 2 to 1
// to 0. A wait that favoured the event set first would still answer 2 at the second step.
void LowestIndexWins(Report &report) {
    report.Case("manual events: the lowest signalled index");
    Events manual(3, TRUE);
    SetEvent(manual[2]);
    report.Equal(WaitForMultipleObjects(3, manual.All(), FALSE, 0), WAIT_OBJECT_0 + 2, "2 set");
    SetEvent(manual[1]);
    report.Equal(WaitForMultipleObjects(3, manual.All(), FALSE, 0), WAIT_OBJECT_0 + 1, "1 and 2 set");
    SetEvent(manual[0]);
    // INFINITE must return at once here, since the events are already set.
    report.Equal(WaitForMultipleObjects(3, manual.All(), FALSE, INFINITE), WAIT_OBJECT_0, "all set");

    report.Case("auto events: only the winner is taken");
    Events autos(3, FALSE);
    SetEvent(autos[1]);
    SetEvent(autos[2]);
    // Returning index 1 clears event 1 alone. Event 2 stays set for the second wait, and the third
    // finds nothing left. A wait that cleared all it saw would time out one call too early.
    report.Equal(WaitForMultipleObjects(3, autos.All(), FALSE, 0), WAIT_OBJECT_0 + 1, "first wait");
    report.Equal(WaitForMultipleObjects(3, autos.All(), FALSE, 0), WAIT_OBJECT_0 + 2, "second wait");
    report.Equal(WaitForMultipleObjects(3, autos.All(), FALSE, 0), WAIT_TIMEOUT, "third wait");
}

void TimeOuts(Report &report) {
    // GetTickCount moves in steps of up to 16 ms on Windows.
    const DWORD tick = 16;
    Events events(3, FALSE);
    for (DWORD count : {1u, 3u}) {
        report.Case("time-outs waiting on " + std::to_string(count));
        DWORD start = GetTickCount();
        report.Equal(WaitForMultipleObjects(count, events.All(), FALSE, 0), WAIT_TIMEOUT, "no wait");
        // The subtraction is unsigned, so it stays right when the tick count wraps: from
        // 0xfffffff0 to 0x10 gives 32.
        report.Check(GetTickCount() - start < 500, "a zero time-out returns at once");
        start = GetTickCount();
        report.Equal(WaitForMultipleObjects(count, events.All(), FALSE, 250), WAIT_TIMEOUT, "250 ms");
        DWORD waited = GetTickCount() - start;
        // One tick of slack covers a coarse clock: a measured 234 passes, as 234 + 16 is 250,
        // while 233 fails.
        report.Check(waited + tick >= 250, "waited the time-out, took " + std::to_string(waited));
        report.Check(waited < 5000, "and not far longer, took " + std::to_string(waited));
    }
}

// Shared by WithoutEnd and the thread it starts. It lives on WithoutEnd's stack, so the thread has
// to be done with it before that function returns.
struct ThreadWait {
    HANDLE event;
    // Atomic because the test reads it while the thread may be writing it. The result needs no
    // such care, as it is read after the wait for the thread's end.
    std::atomic<bool> returned{false};
    // Differs from WAIT_OBJECT_0, so a result the thread never wrote can't pass the check.
    DWORD result = 1234;
};

DWORD WINAPI WaitWithoutEnd(LPVOID parameter) {
    ThreadWait &wait = *static_cast<ThreadWait *>(parameter);
    wait.result = WaitForSingleObject(wait.event, INFINITE);
    wait.returned = true;
    return 0;
}

void WithoutEnd(Report &report) {
    report.Case("an INFINITE wait on another thread runs until a set here ends it");
    ThreadWait wait;
    wait.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitWithoutEnd, &wait, 0, nullptr);
    if (!report.Check(thread != nullptr, "thread started")) return;
    // Gives the thread time to reach its wait. A slow start does no harm, since the auto event
    // remembers a set that comes first.
    Pause(300);
    report.Check(!wait.returned, "still waiting");
    report.Check(SetEvent(wait.event), "set");
    // A thread handle becomes signalled when the thread ends. The limit turns a lost wake-up into
    // a failed check instead of a test that hangs.
    report.Equal(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0, "the thread returned");
    report.Equal(wait.result, WAIT_OBJECT_0, "its wait");
    report.Equal(WaitForSingleObject(wait.event, 0), WAIT_TIMEOUT, "it took the auto event");
    CloseHandle(thread);
    CloseHandle(wait.event);
}

void AcrossProcesses(Report &report) {
    // The event set is the last one waited on. With two, event 0 stays unset and the peer must
    // answer index 1, which shows that it was woken by the right event.
    for (int count : {1, 2}) {
        report.Case("a set here wakes a peer sleeping on " + std::to_string(count) + " events");
        std::string name = UniqueName("wake");
        HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, (name + ".0").c_str()),
                            CreateEventA(nullptr, FALSE, FALSE, (name + ".1").c_str())};
        TablePeer peer;
        if (!report.Check(peer.Started(), "peer started")) return;
        // The peer answers with the handle's place in its own list, and the wait command below
        // names the events by these numbers.
        report.Equal(peer.Value("open-event " + name + ".0"), 0, "peer opens event 0");
        report.Equal(peer.Value("open-event " + name + ".1"), 1, "peer opens event 1");
        // The peer can't answer before the set below, so the command is just sent here and its
        // answer is read afterwards.
        peer.Send(count == 1 ? "wait INFINITE 0" : "wait INFINITE 0 1");
        Pause(200);  // most likely asleep by now; a set before the wait is remembered anyway
        HANDLE target = events[count - 1];
        report.Check(SetEvent(target), "set");
        report.Equal(peer.ReadValue(), WAIT_OBJECT_0 + count - 1, "the peer's wait");
        report.Equal(WaitForSingleObject(target, 0), WAIT_TIMEOUT, "the peer took the auto event");
        for (HANDLE event : events) CloseHandle(event);
    }

    report.Case("a set in the peer ends a wait here");
    std::string name = UniqueName("back");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    // A new peer starts with an empty list, so its first handle is number 0 again.
    TablePeer peer;
    report.Equal(peer.Value("open-event " + name), 0, "peer opens");
    report.Equal(WaitForSingleObject(event, 0), WAIT_TIMEOUT, "not set yet");
    report.Equal(peer.Value("set 0"), 1, "peer sets");
    report.Equal(WaitForSingleObject(event, 10000), WAIT_OBJECT_0, "the wait here");
    CloseHandle(event);
}

void OneOfSeveralProcesses(Report &report) {
    report.Case("an auto event wakes exactly one of three waiting processes");
    std::string name = UniqueName("one");
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    TablePeer peers[3];
    // All started before any wait begins, so that no wait runs out while a slow
    // machine starts the next peer.
    for (TablePeer &peer : peers) report.Equal(peer.Value("open-event " + name), 0, "peer opens");
    // A finite time-out lets the two losers answer as well; with INFINITE they would sleep on
    // after the one signal is gone.
    for (TablePeer &peer : peers) peer.Send("wait 3000 0");
    Pause(300);
    SetEvent(event);
    int woken = 0, timedOut = 0;
    for (TablePeer &peer : peers) {
        long long result = peer.ReadValue();
        // Each comparison adds 0 or 1. An answer that is neither a wake-up nor a time-out counts
        // in neither sum, so the totals of 1 and 2 would not both hold.
        woken += result == WAIT_OBJECT_0;
        timedOut += result == WAIT_TIMEOUT;
    }
    report.Equal(woken, 1, "woken");
    report.Equal(timedOut, 2, "timed out");
    report.Equal(WaitForSingleObject(event, 0), WAIT_TIMEOUT, "the signal was taken");
    CloseHandle(event);
}

}  // namespace

void EventTables(Report &report) {
    ResetKinds(report);
    LowestIndexWins(report);
    TimeOuts(report);
    WithoutEnd(report);
    AcrossProcesses(report);
    OneOfSeveralProcesses(report);
}

}  // namespace Nerix::Test
