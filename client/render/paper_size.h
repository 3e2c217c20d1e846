// Paper sizes by name, and the system's paper, through libpaper: the library
// Debian's interpreter asks for its default (PAPERSIZE, then the file named
// by PAPERCONF, then /etc/papersize).
#ifndef NERIX_RENDER_PAPER_SIZE_H
#define NERIX_RENDER_PAPER_SIZE_H

#include <string>

namespace Nerix::Render {

struct Paper {
    std::string name;
    int width = 0;   // points, rounded as the interpreter's own table has them
    int height = 0;
};

// The largest side a paper given as WIDTHxHEIGHT may have: 200 inches.
constexpr long MaxPaperPoints = 14400;

// A paper by libpaper's name, else as WIDTHxHEIGHT in whole points.
bool PaperNamed(const std::string &name, Paper *found, std::string *error);
// WIDTHxHEIGHT in whole points, each side from 1 to MaxPaperPoints.
bool PaperOfDimensions(const std::string &text, Paper *found);
// The system's paper; US Letter when the system names none.
Paper SystemPaper();

}  // namespace Nerix::Render

#endif
