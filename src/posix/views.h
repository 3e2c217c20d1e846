// The views this process has mapped, by base address, so that UnmapViewOfFile
// and VirtualQuery know each view's length. A view holds no reference to its
// object: the mapped memory outlives the object file's name by itself.
#ifndef NERIX_POSIX_VIEWS_H
#define NERIX_POSIX_VIEWS_H

#include "handles.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace Nerix::Posix {

struct View {
    uintptr_t base = 0;
    size_t length = 0;  // as mapped: the size asked for, or the whole payload
    DWORD protect = 0;  // PAGE_READWRITE, PAGE_READONLY or PAGE_WRITECOPY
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
    // Takes the view whose pages hold `address` out of the table.
    bool RemoveContaining(uintptr_t address, View &removed);
    // The view whose pages hold `address`.
    bool FindContaining(uintptr_t address, ViewFacts &facts) const;

private:
    ViewTable() = default;
};

}  // namespace Nerix::Posix

#endif
