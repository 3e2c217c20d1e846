#include "page_list.h"

namespace Nerix::Render {

std::string PageListText(const std::vector<int> &pages, size_t room) {
    std::string text;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        std::string range = std::to_string(pages[i]) + (j > i ? "-" + std::to_string(pages[j]) : "");
        if (room != static_cast<size_t>(-1) && text.size() + range.size() + 2 + 3 >= room) return text + "...";
        text += (text.empty() ? "" : ", ") + range;
        i = j + 1;
    }
    return text;
}

}  // namespace Nerix::Render
