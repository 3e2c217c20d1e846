// The interpreter library, loaded at run time and bound by entry-point name,
// never linked.
//
// Traps:
// - The library is looked for beside the running executable first and then
//   by its bare file name, which leaves the choice to the platform's search.
//   A rejected candidate is released before the next one is tried, so that
//   only the accepted library stays loaded.
// - The executable's path comes in a buffer of fixed size. A path that did
//   not fit names no trustworthy folder (a truncated path could name another
//   one), so only the platform's search is tried then.
#ifndef NERIX_GSAPI_LIBRARY_H
#define NERIX_GSAPI_LIBRARY_H

#include <windows.h>

#include "entry_points.h"

namespace Nerix {

// The file name of the interpreter library. Each program that hosts the
// interpreter links one definition: the server's names the platform's
// library, a test's may name one that exists nowhere.
extern const char GsLibraryFileName[];

class GsLibrary {
public:
    GsLibrary() = default;
    GsLibrary(const GsLibrary &) = delete;
    GsLibrary &operator=(const GsLibrary &) = delete;

    // True when a library is bound afterwards, also when one was bound before.
    bool Bind();
    // Releases the library; every entry point becomes null again.
    void Unbind();
    bool IsBound() const { return module != nullptr; }

    HMODULE module = nullptr;
    GsEntryPoints entry;

private:
    bool Accept(const char *libraryPath);
};

}  // namespace Nerix

#endif
