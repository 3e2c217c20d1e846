// The table of mapped views.
#include "views.h"

#include <pthread.h>

#include <map>
#include <mutex>

namespace Nerix::Posix {
namespace {

// The views keyed by base address, with the lock that ViewTable's methods hold for each look or
// change.
struct ViewState {
    std::mutex lock;
    std::map<uintptr_t, View> views;
};

ViewState &State() {
    // Never deleted, so threads still running during static destruction can use it.
    static ViewState *state = [] {
        auto *created = new ViewState;
        // Taking the lock before a fork keeps the child from inheriting it held by a thread it
        // doesn't have; parent and child each release it.
        pthread_atfork([] { State().lock.lock(); }, [] { State().lock.unlock(); },
                       [] { State().lock.unlock(); });
        return created;
    }();
    return *state;
}

size_t RoundToPage(size_t length) {
    size_t page = ObjectPageSize();
    return (length + page - 1) / page * page;
}

}  // namespace

ViewTable &ViewTable::Instance() {
    static ViewTable table;
    return table;
}

void ViewTable::Add(View view) {
    ViewState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Copied first, because view is moved from in the next statement.
    uintptr_t base = view.base;
    state.views[base] = std::move(view);
}

bool ViewTable::RemoveContaining(uintptr_t address, View &removed) {
    ViewState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The view before the first base above the address is the only candidate. With 4096-byte
    // pages, a 5000-byte view covers offsets 0 to 8191.
    auto after = state.views.upper_bound(address);
    if (after == state.views.begin()) return false;
    auto found = std::prev(after);
    if (address - found->second.base >= RoundToPage(found->second.length)) return false;
    removed = std::move(found->second);
    state.views.erase(found);
    return true;
}

bool ViewTable::FindContaining(uintptr_t address, ViewFacts &facts) const {
    ViewState &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto after = state.views.upper_bound(address);
    if (after == state.views.begin()) return false;
    const View &view = std::prev(after)->second;
    if (address - view.base >= RoundToPage(view.length)) return false;
    // Copies the facts out, as the view may be removed once the lock is released.
    facts = ViewFacts{view.base, view.length, view.protect};
    return true;
}

}  // namespace Nerix::Posix
