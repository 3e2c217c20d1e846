// The views this process has mapped, by base address, so that UnmapViewOfFile
// and VirtualQuery know each view's length and a view keeps its object alive.
#ifndef NERIX_POSIX_VIEWS_H
#define NERIX_POSIX_VIEWS_H

#include "handles.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace nerix_posix {

struct View {
    uintptr_t base = 0;
    size_t length = 0;  // as mapped: the size asked for, or the whole payload
    DWORD protect = 0;  // PAGE_READWRITE, PAGE_READONLY or PAGE_WRITECOPY
    HeldObject held;
};

struct ViewFacts {
    uintptr_t base;
    size_t length;
    DWORD protect;
};

class ViewTable {
public:
    static ViewTable &Instance();

    void Add(View view);
    // Takes the view that starts exactly at `base` out of the table.
    bool Remove(uintptr_t base, View &removed);
    // The view whose pages hold `address`.
    bool FindContaining(uintptr_t address, ViewFacts &facts) const;
    void ReleaseAllAtExit();

private:
    ViewTable() = default;
};

}  // namespace nerix_posix

#endif
