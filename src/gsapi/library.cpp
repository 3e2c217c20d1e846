/*
 * Locates the interpreter library, loads it and fills the entry-point table that the host calls
 * through. Bind walks the candidate paths and stops at the first one Accept takes. Accept checks
 * the library's revision before it resolves the remaining names, and drops a rejected library
 * through Unbind, so a non-null module after Bind means a complete table.
 */
#include "library.h"

#include <cstring>

#include "bounded_text.h"
#include "path_rules.h"

namespace Nerix {

namespace {

constexpr int ExecutablePathSize = 200;
constexpr int LibraryPathSize = 300;

constexpr char PathSeparator = HostPathRules.separator;

// GetProcAddress hands out a generic function pointer; the entry's real type
// comes from the library's interface.
template <typename Entry>
void Resolve(HMODULE module, const char *exportName, Entry &entry) {
    entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, exportName)));
}

bool AllResolved(const GsEntryPoints &entry) {
    bool all = true;
// Expands once per table row, so an entry point added to the table becomes mandatory here too.
#define NERIX_GSAPI_ENTRY_PRESENT(field, type, exportName) all = all && entry.field != nullptr;
    NERIX_GSAPI_ENTRY_POINTS(NERIX_GSAPI_ENTRY_PRESENT)
#undef NERIX_GSAPI_ENTRY_PRESENT
    return all;
}

}  // namespace

bool GsLibrary::Accept(const char *libraryPath) {
    module = LoadLibraryA(libraryPath);
    if (module == nullptr) return false;

    bool accepted = false;
    Resolve(module, "gsapi_revision", entry.revision);
    if (entry.revision != nullptr) {
        gsapi_revision_t record;
        memset(&record, 0, sizeof(record));
        if (entry.revision(&record, static_cast<int>(sizeof(record))) == 0 &&
            record.revision >= GsMinimumRevision) {
            // The rest in the table's order; gsapi_revision is bound already.
#define NERIX_GSAPI_ENTRY_RESOLVE(field, type, exportName) \
    if (entry.field == nullptr) Resolve(module, exportName, entry.field);
            NERIX_GSAPI_ENTRY_POINTS(NERIX_GSAPI_ENTRY_RESOLVE)
#undef NERIX_GSAPI_ENTRY_RESOLVE
            accepted = AllResolved(entry);
        }
    }
    // Clearing the table matters as much as freeing the module: the resolve step skips fields that
    // are not null, so pointers left from a rejected library would survive into the next
    // candidate.
    if (!accepted) Unbind();
    return accepted;
}

bool GsLibrary::Bind() {
    if (module != nullptr) return true;

    char executablePath[ExecutablePathSize];
    DWORD pathLength =
        GetModuleFileNameA(GetModuleHandleA(nullptr), executablePath, static_cast<DWORD>(sizeof(executablePath)));
    // A path that does not fit returns the full buffer size, 200, so 199 characters is the longest
    // accepted.
    bool haveDirectory = pathLength > 0 && pathLength < sizeof(executablePath);
    if (haveDirectory) {
        executablePath[pathLength] = '\0';
        char *cut = strrchr(executablePath, PathSeparator);
        // The separator stays, so the file name can be appended directly: C:\srv\host.exe becomes
        // C:\srv\.
        if (cut != nullptr)
            cut[1] = '\0';
        else
            executablePath[0] = '\0';
    }

    const char *candidates[2] = {haveDirectory ? executablePath : nullptr, ""};
    for (const char *directory : candidates) {
        if (directory == nullptr) continue;
        char libraryPath[LibraryPathSize];
        CopyText(libraryPath, sizeof(libraryPath), directory);
        AppendText(libraryPath, sizeof(libraryPath), GsLibraryFileName);
        if (Accept(libraryPath)) break;
    }
    return module != nullptr;
}

void GsLibrary::Unbind() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
    entry = GsEntryPoints();
}

}  // namespace Nerix
