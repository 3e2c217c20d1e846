// A paper given as WIDTHxHEIGHT, the same on every platform.
#include <cstdlib>

#include "paper_size.h"

namespace Nerix::Render {

// WIDTHxHEIGHT in whole points, as gs's -dDEVICEWIDTHPOINTS and
// -dDEVICEHEIGHTPOINTS take them.
bool PaperOfDimensions(const std::string &text, Paper *found) {
    size_t cross = text.find('x');
    if (cross == std::string::npos || cross == 0 || cross + 1 == text.size()) return false;
    long sizes[2];
    const std::string parts[2] = {text.substr(0, cross), text.substr(cross + 1)};
    for (int index = 0; index < 2; ++index) {
        if (parts[index].find_first_not_of("0123456789") != std::string::npos || parts[index].size() > 6) return false;
        sizes[index] = std::strtol(parts[index].c_str(), nullptr, 10);
        if (sizes[index] < 1 || sizes[index] > MaxPaperPoints) return false;
    }
    found->name = text;
    found->width = static_cast<int>(sizes[0]);
    found->height = static_cast<int>(sizes[1]);
    return true;
}

}  // namespace Nerix::Render
