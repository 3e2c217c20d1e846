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

// "pages 132-397 were not drawn: page not found (131 pages written)": the
// interpreter's reason as it gave it for the first of them ("   **** Error:
// page not found."), without its lead and full stop.
std::string MissingPagesText(const std::vector<int> &pages, const std::string &reason, int pagesWritten);

}  // namespace Nerix::Render

#endif
