// A small program that binds the interpreter library the way the server does
// and reports what it found. Tests copy it into a folder beside a fake library
// so that "beside the running executable" names that folder.
//
// Output, one line: bound=0|1 product=NAME revision=N again=0|1 asked=N
//   again: a second BindLibrary returned true with the same module
//   asked: how often the fake's gsapi_revision ran (-1 for a real library)
// then "loaded PATH" for each file of the library's name mapped while the
// host is bound, and "mapped PATH" for each one still mapped after the host
// was destroyed.
#include <cstdio>

#include "gsapi.h"
#include "mapped_libraries.h"

int main() {
    {
        Nerix::GsHost host;
        bool bound = host.BindLibrary();
        const char *product = "-";
        long revisionNumber = 0;
        bool again = false;
        int asked = -1;
        if (bound) {
            gsapi_revision_t record = {};
            host.Library().entry.revision(&record, static_cast<int>(sizeof(record)));
            product = record.product;
            revisionNumber = record.revision;
            HMODULE first = host.Library().module;
            again = host.BindLibrary() && host.Library().module == first;
            typedef int (*CallCount)(void);
            CallCount count = reinterpret_cast<CallCount>(
                reinterpret_cast<void (*)()>(GetProcAddress(host.Library().module, "fakegs_revision_calls")));
            // The probe's own call above is the one beyond BindLibrary's.
            if (count != nullptr) asked = count() - 1;
        }
        std::printf("bound=%d product=%s revision=%ld again=%d asked=%d\n", bound ? 1 : 0, product,
                    revisionNumber, again ? 1 : 0, asked);
        for (const std::string &path : Nerix::Test::MappedLibraries(Nerix::GsLibraryFileName))
            std::printf("loaded %s\n", path.c_str());
    }
    for (const std::string &path : Nerix::Test::MappedLibraries(Nerix::GsLibraryFileName))
        std::printf("mapped %s\n", path.c_str());
    return 0;
}
