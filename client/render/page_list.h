// Lists of pages: those asked for, as gs's -sPageList and pdftoppm's -odd and
// -even give them ("1,3,5-7", "9-" to the end, "odd", "even"), and those told
// to people ("3, 7-9").
#ifndef NERIX_RENDER_PAGE_LIST_H
#define NERIX_RENDER_PAGE_LIST_H

#include <cstddef>
#include <string>
#include <vector>

namespace Nerix::Render {

class PageList {
public:
    // False, with what is wrong in *error, for a list that names no page.
    bool Parse(const std::string &text, std::string *error);

    bool Contains(int page) const;
    // The first page it can hold, and the last (0: no last one).
    int First() const;
    int Last() const;

private:
    struct Range {
        int first;
        int last;  // 0: to the end
    };
    std::vector<Range> ranges;
    int parity = -1;  // 1 odd pages only, 0 even ones; -1 either
};

// The pages (ascending) with runs joined: "3, 7-9"; where the text would
// take more than room bytes (with a NUL), it ends in "..." instead.
std::string PageListText(const std::vector<int> &pages, size_t room = static_cast<size_t>(-1));

// "pages 132-397 were not drawn: page not found (131 pages written)": the
// interpreter's reason as it gave it for the first of them ("   **** Error:
// page not found."), without its lead and full stop.
std::string MissingPagesText(const std::vector<int> &pages, const std::string &reason, int pagesWritten);

}  // namespace Nerix::Render

#endif
