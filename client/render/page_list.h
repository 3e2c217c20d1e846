// The pages asked for by a list, as gs's -sPageList and pdftoppm's -odd and
// -even give them: "1,3,5-7", "9-" (to the end), "odd", "even".
#ifndef NERIX_RENDER_PAGE_LIST_H
#define NERIX_RENDER_PAGE_LIST_H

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

}  // namespace Nerix::Render

#endif
