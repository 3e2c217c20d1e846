/*
 * Looks papers up through libpaper, by name or as the system's default, and gives their sizes in
 * whole points. Both public functions open the library for the length of the call, which Lookup
 * relies on.
 */
#include "paper_size.h"

#include <paper.h>

#include <cmath>
#include <cstdlib>

namespace Nerix::Render {

namespace {

class PaperLibrary {
public:
    PaperLibrary() { paperinit(); }
    ~PaperLibrary() { paperdone(); }
};

bool Lookup(const std::string &name, Paper *found) {
    const struct paper *info = paperinfo(name.c_str());
    if (info == nullptr) return false;
    found->name = papername(info);
    found->width = static_cast<int>(std::lround(paperpswidth(info)));
    found->height = static_cast<int>(std::lround(paperpsheight(info)));
    // A paper without a positive size counts as not found, though *found has been overwritten by
    // then.
    return found->width > 0 && found->height > 0;
}

}  // namespace

bool PaperNamed(const std::string &name, Paper *found, std::string *error) {
    PaperLibrary library;
    // A name first: libpaper has "10x14" (inches) among its names.
    if (Lookup(name, found) || PaperOfDimensions(name, found)) return true;
    if (name.find_first_of("0123456789") == 0) {
        *error = "paper '" + name + "' is not WIDTHxHEIGHT in whole points from 1 to " + std::to_string(MaxPaperPoints);
        return false;
    }
    *error = "unknown paper '" + name + "' (`paperconf -a` lists the names)";
    return false;
}

Paper SystemPaper() {
    PaperLibrary library;
    Paper chosen{"letter", 612, 792};
    char *name = systempapername();
    if (name != nullptr) {
        // A name libpaper does not know leaves chosen untouched, so letter stands. The name was
        // allocated for the caller, who frees it.
        Lookup(name, &chosen);
        std::free(name);
    }
    return chosen;
}

}  // namespace Nerix::Render
