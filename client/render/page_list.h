// Page numbers as people write them: "3, 7-9".
#ifndef NERIX_RENDER_PAGE_LIST_H
#define NERIX_RENDER_PAGE_LIST_H

#include <cstddef>
#include <string>
#include <vector>

namespace Nerix::Render {

// The pages (ascending) with runs joined; where the text would take more
// than room bytes (with a NUL), it ends in "..." instead.
std::string PageListText(const std::vector<int> &pages, size_t room = static_cast<size_t>(-1));

}  // namespace Nerix::Render

#endif
