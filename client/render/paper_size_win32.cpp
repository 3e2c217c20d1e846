// Paper sizes on Windows, which has no libpaper: the names and sizes of
// Debian's libpaper (the Linux tool's), so that a name means the same paper
// on both, and the system's paper from the user's locale (LOCALE_IPAPERSIZE:
// Letter, Legal, A3 or A4), US Letter where the locale names none.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "paper_size.h"

namespace Nerix::Render {

namespace {

struct NamedPaper {
    const char *name;
    int width;  // points, rounded as the Linux tool rounds libpaper's
    int height;
};

// As `paperconf -a -n -s` lists them, in its order.
const NamedPaper Papers[] = {
    {"a4", 595, 842},
    {"letter", 612, 792},
    {"note", 612, 792},
    {"legal", 612, 1008},
    {"executive", 522, 756},
    {"halfletter", 396, 612},
    {"halfexecutive", 378, 522},
    {"11x17", 792, 1224},
    {"statement", 396, 612},
    {"folio", 612, 936},
    {"quarto", 610, 780},
    {"10x14", 720, 1008},
    {"ledger", 1224, 792},
    {"tabloid", 792, 1224},
    {"a0", 2384, 3370},
    {"a1", 1684, 2384},
    {"a2", 1191, 1684},
    {"a3", 842, 1191},
    {"a5", 420, 595},
    {"a6", 298, 420},
    {"a7", 210, 298},
    {"a8", 147, 210},
    {"a9", 105, 147},
    {"a10", 74, 105},
    {"b0", 2835, 4008},
    {"b1", 2004, 2835},
    {"b2", 1417, 2004},
    {"b3", 1001, 1417},
    {"b4", 709, 1001},
    {"b5", 499, 709},
    {"b6", 354, 499},
    {"b7", 249, 354},
    {"b8", 176, 249},
    {"b9", 125, 176},
    {"b10", 88, 125},
    {"c2", 1298, 1837},
    {"c3", 918, 1298},
    {"c4", 649, 918},
    {"c5", 459, 649},
    {"c6", 323, 459},
    {"c7", 230, 323},
    {"c8", 162, 230},
    {"DL", 312, 624},
    {"Comm10", 297, 684},
    {"Monarch", 279, 540},
    {"archE", 2592, 3456},
    {"archD", 1728, 2592},
    {"archC", 1296, 1728},
    {"archB", 864, 1296},
    {"archA", 648, 864},
    {"flsa", 612, 936},
    {"flse", 612, 936},
    {"csheet", 1224, 1584},
    {"dsheet", 1584, 2448},
    {"esheet", 2448, 3168},
};

bool Lookup(const std::string &name, Paper *found) {
    for (const NamedPaper &paper : Papers) {
        if (_stricmp(paper.name, name.c_str()) != 0) continue;
        *found = Paper{paper.name, paper.width, paper.height};
        return true;
    }
    return false;
}

}  // namespace

bool PaperNamed(const std::string &name, Paper *found, std::string *error) {
    // A name first: libpaper has "10x14" (inches) among its names.
    if (Lookup(name, found) || PaperOfDimensions(name, found)) return true;
    if (name.find_first_of("0123456789") == 0) {
        *error = "paper '" + name + "' is not WIDTHxHEIGHT in whole points from 1 to " + std::to_string(MaxPaperPoints);
        return false;
    }
    *error = "unknown paper '" + name + "' (names as `paperconf -a` lists them on Linux)";
    return false;
}

Paper SystemPaper() {
    Paper chosen{"letter", 612, 792};
    char value[8] = "";
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IPAPERSIZE, value, sizeof value) == 0) return chosen;
    // The locale's values are the printer's paper numbers (DMPAPER_...).
    switch (std::atoi(value)) {
        case DMPAPER_LEGAL: Lookup("legal", &chosen); break;
        case DMPAPER_A3: Lookup("a3", &chosen); break;
        case DMPAPER_A4: Lookup("a4", &chosen); break;
        default: break;
    }
    return chosen;
}

}  // namespace Nerix::Render
